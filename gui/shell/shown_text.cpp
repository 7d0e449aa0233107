#include "gui/shell/shown_text.h"

#include <algorithm>

#include "gui/platform/markup.h"

namespace ombrelwnd {

namespace {

// How far past its cap a name is read before it is cut: the cut looks at the clusters around
// it, and whether a joiner stays depends on the characters beside it.
constexpr size_t kCutReadAhead = 256;

// Each control character, C0 and C1, and each line or paragraph separator as one space: a
// name's line breaks would otherwise draw lines of their own ("鲍勃  09:00" under a file name
// reads as a message of its own).
std::string OneLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const unsigned char next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    if (c < 0x20 || c == 0x7F) {
      out.push_back(' ');
    } else if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {
      out.push_back(' ');  // U+0080-U+009F, the next line character U+0085 among them
      ++i;
    } else if (text.compare(i, 3, "\u2028") == 0 || text.compare(i, 3, "\u2029") == 0) {
      out.push_back(' ');
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The most bytes of people's words that are shown: those of their first
// kMaxShownTextCharacters code points, or kMaxShownTextBytes when these take more or the text
// has no more characters (then only broken UTF-8 can be longer). Reads no further than that.
size_t TextCut(std::string_view text) {
  const size_t read = std::min(text.size(), kMaxShownTextBytes);
  size_t characters = 0;
  for (size_t i = 0; i < read; ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (characters++ == kMaxShownTextCharacters) return i;
  }
  return kMaxShownTextBytes;
}

}  // namespace

bool KeepsHiddenControls(ShownField field) {
  return field == ShownField::kLine || field == ShownField::kText;
}

size_t ShownCap(ShownField field) {
  switch (field) {
    case ShownField::kExtension: return kMaxShownExtensionBytes;
    case ShownField::kName: return kMaxShownNameBytes;
    case ShownField::kTitle: return kMaxShownTitleBytes;
    case ShownField::kLine: return kMaxShownLineBytes;
    case ShownField::kText: return kMaxShownTextBytes;
  }
  return kMaxShownNameBytes;
}

std::string ShownUnbroken(std::string_view text, ShownField field) {
  const size_t cap = field == ShownField::kText ? TextCut(text) : ShownCap(field);
  if (KeepsHiddenControls(field)) return DuiLib::CapText(text, cap);
  // Cut only after the hidden controls are out, so they take no room of the cap; but of a long
  // text only as much is cleaned as the cut reads (the cap and the clusters around it), taking
  // more only while hidden controls leave too little.
  const size_t enough = cap + kCutReadAhead;
  for (size_t read = enough;; read *= 2) {
    if (read >= text.size())
      return DuiLib::CapText(OneLine(DuiLib::StripHiddenControls(text)), cap);
    while (read < text.size() && (static_cast<unsigned char>(text[read]) & 0xC0) == 0x80) ++read;
    std::string shown = OneLine(DuiLib::StripHiddenControls(text.substr(0, read)));
    if (shown.size() >= enough) return DuiLib::CapText(shown, cap);
  }
}

std::string ShownText(std::string_view text, ShownField field) {
  return DuiLib::BreakLongRuns(ShownUnbroken(text, field));
}

}  // namespace ombrelwnd
