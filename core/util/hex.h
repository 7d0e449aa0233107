#pragma once

// Hexadecimal digits of bytes, the one writer of them for the whole program.

#include <string>

namespace ombrel {

// The digit of value's low four bits.
inline char HexDigit(unsigned value, bool upper = false) {
  return (upper ? "0123456789ABCDEF" : "0123456789abcdef")[value & 15];
}

// Appends the byte's two digits, the high one first.
inline void AppendHex(std::string* out, unsigned char byte, bool upper = false) {
  *out += HexDigit(byte >> 4, upper);
  *out += HexDigit(byte, upper);
}

// Every byte as two lower-case digits.
inline std::string Hex(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) AppendHex(&out, c);
  return out;
}

// The bytes that Hex wrote; false for any other text (an odd length, a character that is not a
// lower-case digit).
inline bool Unhex(const std::string& hex, std::string* bytes) {
  if (hex.size() % 2 != 0) return false;
  auto value = [](char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
  };
  bytes->clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int high = value(hex[i]);
    const int low = value(hex[i + 1]);
    if (high < 0 || low < 0) return false;
    *bytes += static_cast<char>((high << 4) | low);
  }
  return true;
}

}  // namespace ombrel
