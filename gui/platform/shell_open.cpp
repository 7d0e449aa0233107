#include "gui/platform/shell_open.h"

#include <arpa/inet.h>
#include <gio/gio.h>
#include <strings.h>
#include <sys/stat.h>
#include <unicode/uidna.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <vector>

namespace DuiLib {
namespace {

namespace fs = std::filesystem;

UriLauncher& Launcher() {
  static UriLauncher launcher;
  return launcher;
}

// One line, with the target escaped so that it cannot forge further lines.
void LogRefusal(const std::string& why, const std::string& target) {
  const std::string shown = target.size() > 300 ? target.substr(0, 300) + "..." : target;
  // Each piece between NULs escaped, so the line shows the whole target.
  std::string line;
  for (size_t begin = 0;;) {
    const size_t nul = std::min(shown.find('\0', begin), shown.size());
    gchar* escaped = g_strescape(shown.substr(begin, nul - begin).c_str(), nullptr);
    line += escaped;
    g_free(escaped);
    if (nul == shown.size()) break;
    line += "\\000";
    begin = nul + 1;
  }
  std::fprintf(stderr, "Ombrel: not opened (%s): %s\n", why.c_str(), line.c_str());
}

// An XDG base folder: the variable when it holds an absolute path, else the default under home.
fs::path BaseFolder(const char* variable, const char* home_default) {
  const char* value = std::getenv(variable);
  if (value != nullptr && value[0] == '/') return fs::path(value);
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') home = g_get_home_dir();
  return fs::path(home) / home_default;
}

std::vector<fs::path> ProgramFolders() {
  return {BaseFolder("XDG_CACHE_HOME", ".cache") / "Ombrel",
          BaseFolder("XDG_DATA_HOME", ".local/share") / "Ombrel"};
}

// Its files are named and filled by other people (avatars, thumbnails): never the program's
// own files to open.
fs::path PictureCacheFolder() { return BaseFolder("XDG_CACHE_HOME", ".cache") / "Ombrel" / "tmp"; }

bool Within(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *f) return false;
  }
  return p != path.end();  // strictly inside
}

bool InsideProgramFolders(const fs::path& real) {
  std::error_code error;
  for (const fs::path& folder : ProgramFolders()) {
    const fs::path real_folder = fs::weakly_canonical(folder, error);
    if (!error && Within(real, real_folder)) return true;
  }
  return false;
}

std::optional<std::string> OpenableFile(const std::string& target, const std::string& path) {
  std::error_code error;
  const fs::path real = fs::weakly_canonical(fs::path(path), error);
  if (error) {
    LogRefusal("unreadable path", target);
    return std::nullopt;
  }
  if (!InsideProgramFolders(real)) {
    LogRefusal("a file outside the program's folders", target);
    return std::nullopt;
  }
  const fs::path pictures = fs::weakly_canonical(PictureCacheFolder(), error);
  if (error || Within(real, pictures)) {
    LogRefusal("a file of the picture cache", target);
    return std::nullopt;
  }
  struct stat info {};
  if (stat(real.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    LogRefusal("not a file", target);
    return std::nullopt;
  }
  if ((info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0) {
    LogRefusal("an executable file", target);
    return std::nullopt;
  }
  gchar* uri = g_filename_to_uri(real.c_str(), nullptr, nullptr);
  if (uri == nullptr) return std::nullopt;
  std::string out = uri;
  g_free(uri);
  return out;
}

// The IPv4 address a browser makes of a host whose last label is a number: one to four parts,
// each decimal, hexadecimal ("0x") or octal (a leading "0"), the last filling the bytes left
// ("0x7f.1" and "2130706433" are 127.0.0.1). Nothing for a host of another form (`*number`
// false), or for one that ends in a number but is no address (`*number` true: a browser refuses
// it).
std::optional<std::string> BrowserIpv4(std::string_view host, bool* number) {
  std::vector<std::string_view> parts;
  for (size_t begin = 0;;) {
    const size_t dot = host.find('.', begin);
    parts.push_back(host.substr(begin, dot == std::string_view::npos ? dot : dot - begin));
    if (dot == std::string_view::npos) break;
    begin = dot + 1;
  }
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  auto all_of = [](std::string_view digits, const char* set) {
    return digits.find_first_not_of(set) == std::string_view::npos;
  };
  const std::string_view last = parts.back();
  const bool hex = last.starts_with("0x") || last.starts_with("0X");
  *number = (!last.empty() && all_of(last, "0123456789")) ||
            (hex && all_of(last.substr(2), "0123456789abcdefABCDEF"));
  if (!*number || parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> numbers;
  for (std::string_view part : parts) {
    if (part.empty()) return std::nullopt;
    int radix = 10;
    if (part.starts_with("0x") || part.starts_with("0X")) {
      radix = 16;
      part.remove_prefix(2);
    } else if (part.size() > 1 && part.front() == '0') {
      radix = 8;
      part.remove_prefix(1);
    }
    uint64_t number = 0;
    for (char c : part) {
      const int digit = g_ascii_xdigit_value(c);
      if (digit < 0 || digit >= radix) return std::nullopt;
      number = number * static_cast<uint64_t>(radix) + static_cast<uint64_t>(digit);
      if (number > 0xFFFFFFFFu) return std::nullopt;
    }
    numbers.push_back(number);
  }
  uint64_t address = numbers.back();
  if (address >= (uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
    address += numbers[i] << (8 * (3 - i));
  }
  char dotted[16];
  std::snprintf(dotted, sizeof(dotted), "%u.%u.%u.%u", static_cast<unsigned>(address >> 24),
                static_cast<unsigned>((address >> 16) & 0xFF),
                static_cast<unsigned>((address >> 8) & 0xFF),
                static_cast<unsigned>(address & 0xFF));
  return std::string(dotted);
}

// The bracketed IPv6 address `written` ("[...]") as a browser writes it: lower-case hexadecimal
// pieces, the first longest run of two or more zero pieces as "::". Nothing when it is none.
std::optional<std::string> BrowserIpv6(const std::string& written) {
  unsigned char bytes[16];
  if (written.size() < 2 || written.back() != ']' ||
      inet_pton(AF_INET6, written.substr(1, written.size() - 2).c_str(), bytes) != 1) {
    return std::nullopt;
  }
  int pieces[8];
  for (int i = 0; i < 8; ++i) pieces[i] = (bytes[2 * i] << 8) | bytes[2 * i + 1];
  int run_start = -1;
  int run_length = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > run_length) {
      run_start = i;
      run_length = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string text = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == run_start) {
      text += i == 0 ? "::" : ":";
      i += run_length - 1;
      continue;
    }
    char piece[8];
    std::snprintf(piece, sizeof piece, "%x", static_cast<unsigned>(pieces[i]));
    text += piece;
    if (i < 7) text += ':';
  }
  return text + "]";
}

// The bytes of `text` with every "%" and two hexadecimal digits read as the byte they name;
// any other "%" stays.
std::string PercentDecoded(const std::string& text) {
  std::string bytes;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool escape = text[i] == '%' && i + 2 < text.size();
    const int high = escape ? g_ascii_xdigit_value(text[i + 1]) : -1;
    const int low = escape ? g_ascii_xdigit_value(text[i + 2]) : -1;
    if (high < 0 || low < 0) {
      bytes += text[i];
      continue;
    }
    bytes += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return bytes;
}

// A port a browser takes: decimal digits only (or none), at most 65535.
bool PortTaken(const std::string& port) {
  if (port.find_first_not_of("0123456789") != std::string::npos) return false;
  const size_t digits = port.find_first_not_of('0');
  return digits == std::string::npos ||
         (port.size() - digits <= 5 && std::stoul(port.substr(digits)) <= 65535);
}

// The ASCII form a browser looks a domain up by (UTS #46 processing, not transitional: full-width
// and other compatibility forms map to ASCII, "ß" stays itself, labels outside ASCII become
// "xn--" labels), checked for what a browser refuses in a host; nothing when it refuses it.
std::optional<std::string> BrowserDomain(std::string domain) {
  if (!g_utf8_validate(domain.data(), static_cast<gssize>(domain.size()), nullptr)) {
    return std::nullopt;
  }
  // Browsers map the capital sharp s "ẞ" to "ß", which stays itself, as Unicode 15.1's mapping
  // does; the ICU of this system may be older and map it to "ss": "straẞe.example" would then
  // read as "strasse.example" while a browser reaches "xn--strae-oqa.example".
  constexpr std::string_view kCapitalSharpS = "\u1E9E";
  constexpr std::string_view kSharpS = "\u00DF";
  for (size_t at = 0; (at = domain.find(kCapitalSharpS, at)) != std::string::npos;) {
    domain.replace(at, kCapitalSharpS.size(), kSharpS);
    at += kSharpS.size();
  }
  UErrorCode status = U_ZERO_ERROR;
  static UIDNA* const uts46 = uidna_openUTS46(
      UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
  if (uts46 == nullptr) return std::nullopt;
  // Mapping may lengthen a character many times over: a second try gets the length asked for.
  std::string ascii(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  int32_t length = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    status = U_ZERO_ERROR;
    info = UIDNA_INFO_INITIALIZER;
    length =
        uidna_nameToASCII_UTF8(uts46, domain.data(), static_cast<int32_t>(domain.size()),
                               ascii.data(), static_cast<int32_t>(ascii.size()), &info, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR || length <= 0) break;
    ascii.assign(static_cast<size_t>(length), '\0');
  }
  // Hyphens where DNS wants none and lengths DNS would refuse are no reason for a browser to.
  constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0 || length <= 0) return std::nullopt;
  ascii.resize(static_cast<size_t>(length));
  // What ends a host, or has no place in one, where the mapping made it ("／" is "/").
  for (unsigned char c : ascii) {
    if (c <= 0x20 || c == 0x7F || std::strchr("#%/:<>?@[\\]^|", c) != nullptr) return std::nullopt;
  }
  return ascii;
}

}  // namespace

std::optional<std::string> OpenableUri(const std::string& target) {
  for (unsigned char c : target) {
    if (c < 0x20 || c == 0x7F) {
      LogRefusal("control characters", target);
      return std::nullopt;
    }
  }
  if (target.empty() ||
      !g_utf8_validate(target.data(), static_cast<gssize>(target.size()), nullptr)) {
    LogRefusal("not UTF-8 text", target);
    return std::nullopt;
  }
  if (target.front() == '/') return OpenableFile(target, target);
  // Lower case, interned by GLib.
  const char* scheme_text = g_uri_peek_scheme(target.c_str());
  const std::string scheme = scheme_text != nullptr ? scheme_text : "";
  if (scheme == "http" || scheme == "https") {
    GUri* uri = g_uri_parse(target.c_str(), G_URI_FLAGS_NONE, nullptr);
    const bool has_host =
        uri != nullptr && g_uri_get_host(uri) != nullptr && g_uri_get_host(uri)[0] != '\0';
    if (uri != nullptr) g_uri_unref(uri);
    if (!has_host) {
      LogRefusal("not a web address", target);
      return std::nullopt;
    }
    return target;
  }
  if (scheme == "file") {
    gchar* path = g_filename_from_uri(target.c_str(), nullptr, nullptr);
    if (path == nullptr) {
      LogRefusal("not a local file", target);
      return std::nullopt;
    }
    const std::string local = path;
    g_free(path);
    return OpenableFile(target, local);
  }
  LogRefusal(scheme.empty() ? "neither a web address nor a file" : "the scheme " + scheme, target);
  return std::nullopt;
}

std::optional<WebHost> HostReached(const std::string& address) {
  if (!IsWebAddress(address.c_str())) return std::nullopt;
  // A browser drops the spaces and control characters that end what it is given.
  std::string target = address;
  while (static_cast<unsigned char>(target.back()) <= 0x20) target.pop_back();
  size_t begin = target.find(':') + 1;
  while (begin < target.size() && (target[begin] == '/' || target[begin] == '\\')) ++begin;
  const size_t end = std::min(target.find_first_of("/\\?#", begin), target.size());
  std::string authority = target.substr(begin, end - begin);
  WebHost host;
  const size_t at_sign = authority.rfind('@');
  if (at_sign != std::string::npos) authority.erase(0, at_sign + 1);
  // An "@" before the first slash reads as user information to a reader (and to other
  // parsers) even where a browser ends the host before it, at "\", "?" or "#".
  const size_t slash = target.find('/', begin);
  if (target.find('@', begin) < slash) host.user_info = true;
  // The port follows the first ":" outside brackets (an IPv6 address keeps its colons).
  size_t colon = std::string::npos;
  bool in_brackets = false;
  for (size_t i = 0; i < authority.size() && colon == std::string::npos; ++i) {
    if (authority[i] == '[') in_brackets = true;
    if (authority[i] == ']') in_brackets = false;
    if (authority[i] == ':' && !in_brackets) colon = i;
  }
  const std::string written = authority.substr(0, colon);
  if (written.empty()) return std::nullopt;
  for (unsigned char c : written) {
    if (c >= 0x80 || c == '%') host.plain = false;
  }
  // Read as a browser reads it: an IPv6 address in brackets, else the domain percent-decoded
  // and mapped to its ASCII form, which may end in a number and then is an IPv4 address.
  std::optional<std::string> reached;
  if (colon != std::string::npos && !PortTaken(authority.substr(colon + 1))) {
    reached = std::nullopt;
  } else if (written.front() == '[') {
    // Few readers can tell which host an IPv6 address stands for, whatever its form.
    host.number = true;
    reached = BrowserIpv6(written);
  } else if ((reached = BrowserDomain(PercentDecoded(written)))) {
    bool ends_in_number = false;
    const std::optional<std::string> ipv4 = BrowserIpv4(*reached, &ends_in_number);
    if (ends_in_number) {
      host.number = ipv4 && *ipv4 != *reached;
      reached = ipv4;
    }
  }
  if (reached) {
    host.ascii = *reached;
  } else {
    host.refused = true;
  }
  return host;
}

bool WithinProgramFolders(const std::string& path) {
  std::error_code error;
  const fs::path real = fs::weakly_canonical(fs::path(path), error);
  return !error && InsideProgramFolders(real);
}

void SetUriLauncher(UriLauncher launcher) { Launcher() = std::move(launcher); }

}  // namespace DuiLib

bool IsWebAddress(const char* target) {
  const char* scheme = target != nullptr ? g_uri_peek_scheme(target) : nullptr;
  return scheme != nullptr && (strcmp(scheme, "http") == 0 || strcmp(scheme, "https") == 0);
}

intptr_t ShellOpenWebAddress(const char* target) {
  if (target == nullptr) return SE_ERR_FNF;
  if (!IsWebAddress(target)) {
    DuiLib::LogRefusal("not a web address", target);
    return SE_ERR_ACCESSDENIED;
  }
  return ShellExecuteW(nullptr, "open", target, nullptr, nullptr, 0);
}

intptr_t ShellOpenWebAddress(const std::string& target) {
  if (target.find('\0') != std::string::npos) {
    DuiLib::LogRefusal("control characters", target);
    return SE_ERR_ACCESSDENIED;
  }
  return ShellOpenWebAddress(target.c_str());
}

intptr_t ShellExecuteW(HWND hwnd, const char* verb, const std::string& target,
                       const char* parameters, const char* directory, int show) {
  if (target.find('\0') != std::string::npos) {
    DuiLib::LogRefusal("control characters", target);
    return SE_ERR_ACCESSDENIED;
  }
  return ShellExecuteW(hwnd, verb, target.c_str(), parameters, directory, show);
}

intptr_t ShellExecuteW(HWND, const char* verb, const char* target, const char*, const char*, int) {
  if (verb != nullptr && strcasecmp(verb, "open") != 0) return SE_ERR_NOASSOC;
  if (target == nullptr) return SE_ERR_FNF;
  const std::optional<std::string> uri = DuiLib::OpenableUri(target);
  if (!uri) return SE_ERR_ACCESSDENIED;
  if (DuiLib::Launcher())
    return DuiLib::UriLauncher(DuiLib::Launcher())(*uri) ? SE_OPENED : SE_ERR_NOASSOC;
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri->c_str(), nullptr, &error)) {
    std::fprintf(stderr, "Ombrel: no program opened a link: %s\n",
                 error != nullptr ? error->message : "unknown error");
    if (error != nullptr) g_error_free(error);
    return SE_ERR_NOASSOC;
  }
  return SE_OPENED;
}
