/*
 * Builds URL parts from text that came from outside: UrlEncode percent-encodes byte by byte,
 * UrlUnder splits a path on "/" and appends each encoded piece to a base stripped of its trailing
 * slashes, and IsValidSubdomain accepts exactly one DNS label.
 */
#include "core/net/url_utils.h"

#include "core/util/hex.h"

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
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    if (IsUnreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      AppendHex(&out, c, /*upper=*/true);
    }
  }
  return out;
}

std::string UrlUnder(const std::string& base, const std::string& path) {
  // Encoding alone would keep these harmless; a path holding them is no file-box path.
  for (unsigned char c : path) {
    // Checked over the whole path before any piece is built, so one bad byte anywhere gives "".
    if (c < 0x20 || c == 0x7f || c == '?' || c == '#' || c == '\\') return std::string();
  }
  std::string url = base;
  while (!url.empty() && url.back() == '/') url.pop_back();
  bool any = false;
  size_t start = 0;
  // The <= lets the piece after the last "/" be read: for "a/b" (size 3) the pieces are "a", then
  // "b" with end at npos→3, and start becomes 4, ending the loop; the empty pieces of "//" or of a
  // leading or trailing "/" are skipped.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string piece = path.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    // A client or a server resolves these, which would leave the folder.
    if (piece == "." || piece == "..") return std::string();
    url += '/';
    url += UrlEncode(piece);
    any = true;
  }
  // A path of only slashes, such as "/" or "", gives no piece and so no address.
  return any ? url : std::string();
}

bool IsValidSubdomain(const std::string& subdomain) {
  // 63 bytes is the DNS limit on the length of one label.
  if (subdomain.empty() || subdomain.size() > 63) return false;
  if (subdomain.front() == '-' || subdomain.back() == '-') return false;
  for (unsigned char c : subdomain) {
    if (!IsLetterOrDigit(c) && c != '-') return false;
  }
  return true;
}

}  // namespace ombrel
