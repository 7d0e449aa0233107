#pragma once

// Message texts as the message view shows them. A text from the service holds tokens (links,
// mentions, channel references, commands in square brackets; bold text; colour samples) and
// emoji short names (":smile:"). Tokens of the first four kinds become links of the layer's
// markup whose value names the kind and the target:
//   {a x=|link|https://example.com|}{u}shown text{/u}{/a}
// A web link whose shown text is not its own target is named "labelled" instead of "link":
// a click on it asks before it opens. Each kind has a look of its own, so a web link that
// reads "@name" or "#channel" still looks like a web link.
// Everything else of the text is escaped, so what people write is shown as written and never
// becomes markup of its own. Text is UTF-8 throughout (the layer's "wide" strings are UTF-8).
// UI thread only.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "gui/shell/shown_text.h"

namespace ombrelwnd {

// How much of one text a message shows (kMaxShownTextCharacters, and no more than
// kMaxShownTextBytes): whole, for any text the program lets anyone send; a text from the
// service can be of any size, and laying out megabytes would stall the window. Longer texts are
// cut (never inside a character) and end in "…"; the message itself stays whole in the cache.
// Not yet breakable: the markup functions below break what they lay out.
std::string CapShownText(const std::string& text);

// Kinds of link, as their value names them.
enum LinkKind : int {
  kLinkWeb = 0,
  kLinkUser = 1,
  kLinkChannel = 2,
  kLinkCommand = 3,
  kLinkOther = 6,
};

// The markup of a message text; `display` (when not null) receives the text as it reads on
// screen (each link token replaced by its shown text, no markup), for measuring.
// Capped as `field` shows it (a name or title loses its hidden controls first).
std::string FormatMessageMarkup(const std::string& text, std::string* display = nullptr,
                                ShownField field = ShownField::kText);

// A web link to `url` showing `text` as written (no token processing, hidden controls
// removed, capped and breakable as `field` shows it); plain text when there is no url. `made_here`:
// the program built the address itself (the file box's, the team's pages), so a click opens it
// without asking even though it shows a name; a name that reads as another address still asks.
std::string LinkMarkup(const std::string& url, const std::string& text, bool made_here = false,
                       ShownField field = ShownField::kText);

// The markup of a link of `kind` to `target` showing `text` (all three as they are, escaped
// here). A web link whose text, apart from hidden controls, is not its target is labelled
// unless `made_here` and the text does not read as a web address.
std::string KindLinkMarkup(int kind, const std::string& target, const std::string& text,
                           bool made_here = false);

// The kind of a link from its value ("x=|link|https://example.com|") and, through `target`
// when not null, its target ("" when it has none); `labelled` (when not null) tells a web link
// that shows other text. A value of another form is kLinkOther.
int ParseLinkValue(const std::string& link_value, std::string* target, bool* labelled = nullptr);

// What the pointer resting on a link shows: a web link's whole target (hidden controls
// written out) and, when the address reads as another host than it reaches (text and an "@"
// before the host, a host not written in plain ASCII), that host in its ASCII form on a line
// of its own; "" for other kinds.
std::string LinkToolTip(const std::string& link_value);

// Acts on the link the user clicked in a message: `link_value` is that link's own value, as
// the text control that sent "link" gives it (CTextUI::GetLinkContent(msg.wParam)). Web links
// open in the browser through the layer's safe opener (http and https only, and the program's
// own files); a labelled one, and one whose address reads as another host than it reaches,
// only after a message box that shows the host it reaches (ASCII form) and the whole target
// was answered OK; other kinds and empty targets do nothing. True when something was opened.
bool OpenMessageLink(const std::string& link_value);

// The markup of a text message: FormatMessageMarkup's, with each emoji short name the tables
// know shown as that emoji where it stands. It is a character of the text (asked for in emoji
// presentation), so the colour emoji font draws it at the text's size and it wraps with the
// words around it. Names inside a link's target or shown text stay text, and so does any other
// ":word:" (a time such as 10:30:00).
std::string FormatTextWithEmoji(const std::string& text, std::string* display = nullptr);

}  // namespace ombrelwnd
