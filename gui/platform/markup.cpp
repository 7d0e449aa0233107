#include "gui/platform/markup.h"

#include <glib.h>
#include <pango/pango.h>

#include <algorithm>
#include <optional>

#include "gui/platform/attributes.h"

namespace DuiLib {
namespace {

// Characters in a run without a break opportunity before BreakLongRuns gives it one.
constexpr int kLongRun = 48;
// How far past a cut CapText reads, so that the clusters before the cut are seen whole.
constexpr size_t kCutLookAhead = 64;

bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// starts[i]: a grapheme cluster (what a reader takes for one character: a flag, a letter with
// its marks, a joined emoji) starts at byte i; starts[text.size()] is true. A byte of broken
// UTF-8 is a cluster of its own.
std::vector<bool> ClusterStarts(std::string_view text) {
  std::vector<bool> starts(text.size() + 1, false);
  starts[text.size()] = true;
  std::vector<PangoLogAttr> attrs;
  size_t at = 0;
  while (at < text.size()) {
    const char* valid_end = nullptr;
    g_utf8_validate(text.data() + at, static_cast<gssize>(text.size() - at), &valid_end);
    const size_t valid = static_cast<size_t>(valid_end - (text.data() + at));
    if (valid > 0) {
      const glong chars = g_utf8_strlen(text.data() + at, static_cast<gssize>(valid));
      attrs.assign(static_cast<size_t>(chars) + 1, PangoLogAttr{});
      pango_get_log_attrs(text.data() + at, static_cast<int>(valid), -1,
                          pango_language_from_string("und"), attrs.data(),
                          static_cast<int>(attrs.size()));
      size_t byte = at;
      for (glong k = 0; k < chars; ++k) {
        starts[byte] = attrs[static_cast<size_t>(k)].is_cursor_position != 0;
        do {
          ++byte;
        } while (byte < at + valid && IsContinuationByte(text[byte]));
      }
      at += valid;
    }
    if (at < text.size()) starts[at++] = true;
  }
  return starts;
}

bool IsJoiner(char32_t code) { return code == 0x200C || code == 0x200D; }

// Scripts whose letters take other shapes beside a joiner: the cursive ones (a joiner keeps or
// breaks the join) and those of India and its neighbours (it picks a conjunct or a half form).
bool JoinerShapesScript(GUnicodeScript script) {
  switch (script) {
    case G_UNICODE_SCRIPT_ARABIC:
    case G_UNICODE_SCRIPT_SYRIAC:
    case G_UNICODE_SCRIPT_NKO:
    case G_UNICODE_SCRIPT_MONGOLIAN:
    case G_UNICODE_SCRIPT_MANDAIC:
    case G_UNICODE_SCRIPT_ADLAM:
    case G_UNICODE_SCRIPT_HANIFI_ROHINGYA:
    case G_UNICODE_SCRIPT_DEVANAGARI:
    case G_UNICODE_SCRIPT_BENGALI:
    case G_UNICODE_SCRIPT_GURMUKHI:
    case G_UNICODE_SCRIPT_GUJARATI:
    case G_UNICODE_SCRIPT_ORIYA:
    case G_UNICODE_SCRIPT_TAMIL:
    case G_UNICODE_SCRIPT_TELUGU:
    case G_UNICODE_SCRIPT_KANNADA:
    case G_UNICODE_SCRIPT_MALAYALAM:
    case G_UNICODE_SCRIPT_SINHALA:
    case G_UNICODE_SCRIPT_TIBETAN:
    case G_UNICODE_SCRIPT_MYANMAR:
    case G_UNICODE_SCRIPT_KHMER: return true;
    default: return false;
  }
}

// The script of the letter a joiner at `at` follows: marks of no script of their own (an
// Arabic vowel sign) count as their letter's.
GUnicodeScript ScriptBefore(std::string_view text, size_t at) {
  while (at > 0) {
    do {
      --at;
    } while (at > 0 && IsContinuationByte(text[at]));
    const GUnicodeScript script = g_unichar_get_script(CodePointAt(text, at));
    if (script != G_UNICODE_SCRIPT_INHERITED) return script;
  }
  return G_UNICODE_SCRIPT_INVALID_CODE;
}

// Whether the joiner of `length` bytes at `at` does something: it is inside a grapheme cluster
// (a joined emoji, a conjunct), or it stands between letters of a script it shapes. Anywhere
// else it shows nothing and only makes two texts that look alike differ. `starts` is worked
// out on first use.
bool JoinsSomething(std::string_view text, size_t at, size_t length, std::vector<bool>* starts) {
  const size_t next = at + length;
  if (at == 0 || next >= text.size()) return false;
  if (starts->empty()) *starts = ClusterStarts(text);
  if (!(*starts)[at] && !(*starts)[next]) return true;
  return JoinerShapesScript(ScriptBefore(text, at)) &&
         JoinerShapesScript(g_unichar_get_script(CodePointAt(text, next)));
}

// Characters the layout may break a line after, as it may after a space: CJK ideographs, kana
// and Hangul syllables, and the full-width forms.
bool BreaksAfter(char32_t code) {
  return (code >= 0x2E80 && code <= 0x9FFF) || (code >= 0xAC00 && code <= 0xD7AF) ||
         (code >= 0xF900 && code <= 0xFAFF) || (code >= 0xFF00 && code <= 0xFFEF) ||
         (code >= 0x20000 && code <= 0x3FFFF);
}

// Reads a tag's value from `pos` (just after "{a " or "{c ") up to the single "}" that ends it,
// undoing the escapes. Returns the position after that "}", or nullopt when none ends it.
std::optional<size_t> ReadValue(std::string_view text, size_t pos, std::string* value) {
  while (pos < text.size()) {
    const char c = text[pos];
    if (c == '}') {
      if (pos + 1 < text.size() && text[pos + 1] == '}') {
        value->push_back('}');
        pos += 2;
        continue;
      }
      return pos + 1;
    }
    if (c == '{' && pos + 1 < text.size() && (text[pos + 1] == '{' || text[pos + 1] == '}')) {
      value->push_back(text[pos + 1]);
      pos += 2;
      continue;
    }
    value->push_back(c);
    ++pos;
  }
  return std::nullopt;
}

bool StartsWith(std::string_view text, size_t pos, std::string_view prefix) {
  return text.substr(pos, prefix.size()) == prefix;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

}  // namespace

char32_t CodePointAt(std::string_view text, size_t at) {
  const unsigned char lead = static_cast<unsigned char>(text[at]);
  int more = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
  char32_t code = more == 3   ? lead & 0x07
                  : more == 2 ? lead & 0x0F
                  : more == 1 ? lead & 0x1F
                              : lead;
  for (size_t i = at + 1; more > 0 && i < text.size(); --more, ++i) {
    code = (code << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
  }
  return code;
}

ParsedMarkup ParseMarkup(std::string_view text) {
  ParsedMarkup out;
  std::optional<MarkupLink> open_link;
  std::vector<size_t> open_colours;           // indexes into out.colours whose end is not known yet
  size_t open_underline = std::string::npos;  // where an open {u} began
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '}') {
      out.plain.push_back('}');
      i += (i + 1 < text.size() && text[i + 1] == '}') ? 2 : 1;
      continue;
    }
    if (c != '{') {
      out.plain.push_back(c);
      ++i;
      continue;
    }
    if (StartsWith(text, i, "{{") || StartsWith(text, i, "{}")) {
      out.plain.push_back(text[i + 1]);
      i += 2;
      continue;
    }
    if (StartsWith(text, i, "{/a}") && open_link) {
      open_link->end = out.plain.size();
      out.links.push_back(std::move(*open_link));
      open_link.reset();
      i += 4;
      continue;
    }
    if (StartsWith(text, i, "{u}") && open_underline == std::string::npos) {
      open_underline = out.plain.size();
      i += 3;
      continue;
    }
    if (StartsWith(text, i, "{/u}") && open_underline != std::string::npos) {
      out.underlines.push_back(MarkupSpan{open_underline, out.plain.size()});
      open_underline = std::string::npos;
      i += 4;
      continue;
    }
    if (StartsWith(text, i, "{/c}") && !open_colours.empty()) {
      out.colours[open_colours.back()].end = out.plain.size();
      open_colours.pop_back();
      i += 4;
      continue;
    }
    if (!open_link && (StartsWith(text, i, "{a}") || StartsWith(text, i, "{a "))) {
      std::string value;
      const std::optional<size_t> after =
          text[i + 2] == '}' ? std::optional<size_t>(i + 3) : ReadValue(text, i + 3, &value);
      if (after) {
        open_link = MarkupLink{out.plain.size(), out.plain.size(), std::move(value)};
        i = *after;
        continue;
      }
    }
    if (StartsWith(text, i, "{c ")) {
      std::string value;
      const std::optional<size_t> after = ReadValue(text, i + 3, &value);
      const std::string_view colour_text = Trim(value);
      const std::optional<DWORD> colour =
          colour_text.starts_with('#') ? ParseColor(colour_text) : std::nullopt;
      if (after && colour) {
        open_colours.push_back(out.colours.size());
        out.colours.push_back(MarkupColour{out.plain.size(), out.plain.size(), *colour});
        i = *after;
        continue;
      }
    }
    // Not a tag: the brace is shown as written.
    out.plain.push_back('{');
    ++i;
  }
  if (open_link) {
    open_link->end = out.plain.size();
    out.links.push_back(std::move(*open_link));
  }
  for (size_t index : open_colours) out.colours[index].end = out.plain.size();
  if (open_underline != std::string::npos)
    out.underlines.push_back(MarkupSpan{open_underline, out.plain.size()});
  return out;
}

// Every brace becomes a pair that starts with "{", so escaped text never starts with "}" and
// cannot run into the "}" that ends a tag before it ("{a v}" + "}}" would read as "v}").
std::string EscapeMarkup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '{' || c == '}') out.push_back('{');
    out.push_back(c);
  }
  return out;
}

bool IsHiddenControl(char32_t code) {
  return code == 0x061C || code == 0x180E || (code >= 0x200B && code <= 0x200F) ||
         (code >= 0x202A && code <= 0x202E) || (code >= 0x2060 && code <= 0x2064) ||
         (code >= 0x2066 && code <= 0x2069) || code == 0xFEFF;
}

std::string StripHiddenControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::vector<bool> starts;
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    const size_t length = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t code = length == 1 ? lead : lead & (0x7F >> length);
    bool whole = length > 1 && i + length <= text.size();
    for (size_t k = 1; whole && k < length; ++k) {
      const unsigned char next = static_cast<unsigned char>(text[i + k]);
      whole = (next & 0xC0) == 0x80;
      code = (code << 6) | (next & 0x3F);
    }
    if (whole && IsHiddenControl(code) &&
        !(IsJoiner(code) && JoinsSomething(text, i, length, &starts))) {
      i += length;
      continue;
    }
    // Anything else, a broken sequence too, is kept byte for byte.
    out.push_back(text[i]);
    ++i;
  }
  return out;
}

std::string CapText(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  // The clusters up to the cut, read from a little more of the text than the cut keeps.
  size_t end = std::min(text.size(), max_bytes + kCutLookAhead);
  while (end < text.size() && IsContinuationByte(text[end])) ++end;
  const std::vector<bool> starts = ClusterStarts(text.substr(0, end));
  size_t cut = max_bytes;
  while (cut > 0 && !starts[cut]) --cut;
  std::string out(text.substr(0, cut));
  out += "\u2026";
  return out;
}

std::string BreakLongRuns(std::string_view text) {
  std::string out;
  int run = 0;
  std::vector<bool> starts;  // worked out once a run needs a break
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == ' ' || c == '\n' || c == '\t') {
      run = 0;
    } else if (!IsContinuationByte(text[i])) {
      const char32_t code = CodePointAt(text, i);
      if (run >= kLongRun) {
        if (starts.empty()) starts = ClusterStarts(text);
        if (starts[i]) {
          if (out.empty()) out.assign(text, 0, i);
          out += "\u200B";
          run = 0;
        }
      }
      run = BreaksAfter(code) ? 0 : run + 1;
    }
    if (!out.empty()) out.push_back(text[i]);
  }
  return out.empty() ? std::string(text) : out;
}

}  // namespace DuiLib
