/*
 * Reads the text of skin attribute values into typed results: colours, integers, booleans, sizes,
 * rectangles and whole name="value" lists. Each parser returns nullopt rather than a partial value
 * whenever any part of the text fails to read. ParseSize and ParseRect share ParseInts, which
 * splits at commas, trims each piece and reads it with ParseInt. Hex digits and decimal numbers
 * are both read with std::from_chars, which must consume the whole piece.
 */
#include "gui/platform/attributes.h"

#include <charconv>
#include <cstdint>

namespace DuiLib {
namespace {

std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Capping the digit count at 8 keeps every accepted value inside 32 bits. An empty piece is
// rejected before from_chars sees it.
std::optional<uint32_t> ParseHex(std::string_view digits, size_t max_digits) {
  if (digits.empty() || digits.size() > max_digits) return std::nullopt;
  uint32_t value = 0;
  const auto [end, error] =
      std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Splits at commas and reads each piece as an integer; nullopt unless exactly `count` read.
std::optional<std::vector<int>> ParseInts(std::string_view text, size_t count) {
  std::vector<int> values;
  while (true) {
    const size_t comma = text.find(',');
    // With no comma left, substr(0, npos) takes the rest of the text. So "3, 4" reads as [3, 4],
    // while "", "1,,2" and a trailing "1,2," each hit an empty piece and fail.
    const std::optional<int> value = ParseInt(TrimSpaces(text.substr(0, comma)));
    if (!value) return std::nullopt;
    values.push_back(*value);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (values.size() != count) return std::nullopt;
  return values;
}

}  // namespace

std::optional<DWORD> ParseColor(std::string_view text) {
  if (text.starts_with('#')) {
    const std::string_view digits = text.substr(1);
    if (digits.size() != 6 && digits.size() != 8) return std::nullopt;
    const std::optional<uint32_t> value = ParseHex(digits, 8);
    if (!value) return std::nullopt;
    // Six digits get full alpha ORed in: "#102030" gives 0xFF102030. Eight digits are taken as
    // written, alpha first.
    return digits.size() == 6 ? (0xFF000000u | *value) : *value;
  }
  if (text.starts_with("0x") || text.starts_with("0X")) return ParseHex(text.substr(2), 8);
  return std::nullopt;
}

std::optional<int> ParseInt(std::string_view text) {
  // from_chars accepts a leading '-' but not '+', so a '+' is stripped here. An out-of-range
  // number comes back as an error and yields nullopt.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<bool> ParseBool(std::string_view text) {
  if (text == "true") return true;
  if (text == "false") return false;
  return std::nullopt;
}

std::optional<SIZE> ParseSize(std::string_view text) {
  const auto values = ParseInts(text, 2);
  if (!values) return std::nullopt;
  return SIZE{(*values)[0], (*values)[1]};
}

std::optional<RECT> ParseRect(std::string_view text) {
  const auto values = ParseInts(text, 4);
  if (!values) return std::nullopt;
  return RECT{(*values)[0], (*values)[1], (*values)[2], (*values)[3]};
}

std::optional<std::vector<std::pair<std::string, std::string>>> ParseAttributeList(
    std::string_view text) {
  // Text that is empty or only whitespace returns an empty list, not nullopt. For example, `a="1"
  // b="x y"` gives (a,1) and (b,x y).
  std::vector<std::pair<std::string, std::string>> out;
  size_t i = 0;
  auto skip_spaces = [&] {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
  };
  skip_spaces();
  while (i < text.size()) {
    const size_t name_begin = i;
    while (i < text.size() && text[i] != '=' && text[i] != ' ' && text[i] != '"') ++i;
    // The name must run straight into '='. Forms like `a ="1"`, `="1"`, or a name ending the text
    // all fail.
    if (i == name_begin || i >= text.size() || text[i] != '=') return std::nullopt;
    std::string name(text.substr(name_begin, i - name_begin));
    ++i;
    if (i >= text.size() || text[i] != '"') return std::nullopt;
    const size_t close = text.find('"', i + 1);
    if (close == std::string_view::npos) return std::nullopt;
    // The value is whatever lies between the quotes, so `a=""` gives an empty value.
    out.emplace_back(std::move(name), std::string(text.substr(i + 1, close - i - 1)));
    i = close + 1;
    // A closing quote must be followed by whitespace or the end of the text. Two pairs written as
    // `a="1"b="2"` do not read.
    if (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\n') {
      return std::nullopt;
    }
    skip_spaces();
  }
  return out;
}

}  // namespace DuiLib
