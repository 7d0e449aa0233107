#pragma once

// What the windows lay out of a text that came from the network: a name, a title, a file's
// extension or people's words can be of any size, and laying out a long one stalls the window
// that shows it (a word of 200 KB takes the text layout most of a minute). Each place shows at
// most its cap, cut between characters with "…", and every long run without a space gets
// invisible break opportunities, so that wrapping what is left costs little. The full text
// stays as the core keeps and stores it; only what is shown is cut.

#include <cstddef>
#include <string>
#include <string_view>

namespace ombrelwnd {

// Where a text is shown; each place has the cap that fits it.
enum class ShownField {
  kExtension,  // a file's extension, shown as its kind ("PDF")
  kName,       // a person's, channel's, team's or file's name
  kTitle,      // a title, a mail's subject or sender, a field's title
  kLine,       // a few words of people's: an attachment's pretext, a field's value, a summary
  kText,       // what people write: message texts, comments, an attachment's text
};

constexpr size_t kMaxShownExtensionBytes = 16;
constexpr size_t kMaxShownNameBytes = 256;
constexpr size_t kMaxShownTitleBytes = 1024;
constexpr size_t kMaxShownLineBytes = 1024;
// People's words show at most 10,000 characters (code points) and at most 4 bytes of UTF-8 for
// each, whichever cut comes first: whatever anyone may send (ChatManager::kMaxTextCharacters)
// shows whole, and a longer text, which comes only from elsewhere (the service, other
// programs), lays out no more characters than that, however few bytes each takes.
constexpr size_t kMaxShownTextCharacters = 10000;
constexpr size_t kMaxShownTextBytes = 4 * kMaxShownTextCharacters;

// The most bytes `field` shows; people's words (kText) are cut at kMaxShownTextCharacters
// first when those take fewer.
size_t ShownCap(ShownField field);
// People's words keep their bidi controls and zero-width characters (a joined emoji needs its
// joiner); names, titles and extensions do not.
bool KeepsHiddenControls(ShownField field);

// The text as `field` lays it out: at most its cap (plus the "…" of a cut, made between
// characters as the reader sees them), breakable. Names, titles and extensions lose their bidi
// controls and the zero-width characters that join nothing too, so that
// "invoice<U+202E>fdp.exe" reads as written, and show on one line: their line breaks and other
// control characters become spaces. People's words (kLine, kText) keep all of theirs. The
// result is plain text: a control that shows markup still needs EscapeMarkup around it.
std::string ShownText(std::string_view text, ShownField field);
// ShownText without its invisible breaks, for a caller that breaks the text in pieces itself.
std::string ShownUnbroken(std::string_view text, ShownField field);

}  // namespace ombrelwnd
