#pragma once

// The small markup of labels and text controls with "show html" on:
//   {a VALUE}text{/a}     a link; VALUE travels with the "link" notification ({a}text{/a} has
//                         an empty value)
//   {c #RRGGBB}text{/c}   coloured text (#AARRGGBB gives the alpha too); inside a link it
//                         takes the place of the link's colour
//   {u}text{/u}           underlined text
//   a line break is a plain "\n"
// Escapes: "{{" stands for "{" and "{}" for "}", both in text and inside a tag's value (a single
// "}" ends a value); "}}" is read as "}" too, for markup written by hand. EscapeMarkup
// writes every brace as "{{" or "{}", so text that comes from other people can be placed
// between tags and never becomes a link or a colour by itself, nor runs into the "}" of the
// tag before it. Anything else that starts with "{" and is not one of the six tags is shown
// as written. Text is UTF-8; offsets are byte offsets into the plain text.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "gui/platform/win_types.h"

namespace DuiLib {

struct MarkupLink {
  size_t begin = 0;  // [begin, end) in the plain text
  size_t end = 0;
  std::string value;
};

struct MarkupColour {
  size_t begin = 0;
  size_t end = 0;
  DWORD colour = 0;  // 0xAARRGGBB
};

struct MarkupSpan {
  size_t begin = 0;
  size_t end = 0;
};

struct ParsedMarkup {
  std::string plain;                  // the text as shown
  std::vector<MarkupLink> links;      // in text order
  std::vector<MarkupColour> colours;  // in order of their opening tags; inner ones come later
  std::vector<MarkupSpan> underlines;
};

// Reads markup. Tags that are never closed run to the end of the text; a closing tag without
// its opening tag, a link inside a link and a colour that does not read are shown as written.
ParsedMarkup ParseMarkup(std::string_view text);

// Makes any text inert: ParseMarkup(EscapeMarkup(t)).plain == t, with no links and no colours;
// "{a " + EscapeMarkup(v) + "}" + EscapeMarkup(t) + "{/a}" reads back as exactly v and t.
std::string EscapeMarkup(std::string_view text);

// The text without the characters that change how the text around them reads while showing
// nothing themselves: bidi controls (U+061C, U+200E, U+200F, U+202A-U+202E, U+2066-U+2069) and
// zero-width characters (U+180E, U+200B-U+200D, U+2060-U+2064, U+FEFF). For names, file names,
// titles and link texts that other people chose, so that "invoice<U+202E>fdp.exe" reads as
// written and not as "invoiceexe.pdf". A joiner (U+200C, U+200D) that joins something stays:
// one inside a grapheme cluster (the U+200D of a joined emoji such as a woman technologist) and
// one between letters of a script whose shapes it chooses (Arabic, Devanagari, ...).
std::string StripHiddenControls(std::string_view text);
// The code point whose UTF-8 starts at `at` (a lead byte of valid or repaired UTF-8).
char32_t CodePointAt(std::string_view text, size_t at);
// Whether the code point is one of the characters above, joiners included: whether a joiner
// joins something depends on the text around it, which only StripHiddenControls looks at. For
// showing every hidden character of an address, where no joiner belongs.
bool IsHiddenControl(char32_t code);

// The text cut to at most `max_bytes` bytes plus a closing "…" when it is longer; only between
// grapheme clusters (a letter keeps its accents, a flag or a joined emoji stays whole), so the
// cut text is as valid UTF-8 as the whole and says no other thing than it did.
std::string CapText(std::string_view text, size_t max_bytes);

// Text laid out breaks a word longer than a line between characters, at a cost that grows with
// the square of the word's length. This gives every run without a space (a pasted key, a flood
// of one letter) an invisible break opportunity (U+200B) every few dozen characters, only
// between grapheme clusters (never inside a flag's pair, a letter with its vowel sign or
// accent, or a joined emoji).
std::string BreakLongRuns(std::string_view text);

}  // namespace DuiLib
