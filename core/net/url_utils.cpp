#include "core/net/url_utils.h"

namespace ombrel {
namespace {

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

bool IsLetterOrDigit(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace

std::string UrlEncode(const std::string& value) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    if (IsUnreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    }
  }
  return out;
}

bool IsValidSubdomain(const std::string& subdomain) {
  if (subdomain.empty() || subdomain.size() > 63) return false;
  if (subdomain.front() == '-' || subdomain.back() == '-') return false;
  for (unsigned char c : subdomain) {
    if (!IsLetterOrDigit(c) && c != '-') return false;
  }
  return true;
}

}  // namespace ombrel
