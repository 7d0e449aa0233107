#pragma once

// The small markup of labels and text controls with "show html" on:
//   {a VALUE}text{/a}     a link; VALUE travels with the "link" notification ({a}text{/a} has
//                         an empty value)
//   {c #RRGGBB}text{/c}   coloured text (#AARRGGBB gives the alpha too)
//   a line break is a plain "\n"
// Escapes: "{{" stands for "{" and "{}" for "}", both in text and inside a tag's value (a single
// "}" ends a value); "}}" is read as "}" too, for markup written by hand. EscapeMarkup
// writes every brace as "{{" or "{}", so text that comes from other people can be placed
// between tags and never becomes a link or a colour by itself, nor runs into the "}" of the
// tag before it. Anything else that starts with "{" and is not one of the four tags is shown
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

struct ParsedMarkup {
  std::string plain;                  // the text as shown
  std::vector<MarkupLink> links;      // in text order
  std::vector<MarkupColour> colours;  // in order of their opening tags; inner ones come later
};

// Reads markup. Tags that are never closed run to the end of the text; a closing tag without
// its opening tag, a link inside a link and a colour that does not read are shown as written.
ParsedMarkup ParseMarkup(std::string_view text);

// Makes any text inert: ParseMarkup(EscapeMarkup(t)).plain == t, with no links and no colours;
// "{a " + EscapeMarkup(v) + "}" + EscapeMarkup(t) + "{/a}" reads back as exactly v and t.
std::string EscapeMarkup(std::string_view text);

}  // namespace DuiLib
