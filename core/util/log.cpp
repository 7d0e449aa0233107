#include "core/util/log.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/util/hex.h"

namespace ombrel {
namespace {

constexpr size_t kLogBufferSize = 16384;

// -1 until the environment has been read; then 0 or 1.
std::atomic<int> g_log_contents{-1};

// Formats into buf (at most limit characters before the terminating NUL) and
// returns the length actually kept.
size_t FormatInto(char* buf, size_t limit, const char* format, va_list args) {
  int n = vsnprintf(buf, limit + 1, format, args);
  if (n < 0) {
    buf[0] = '\0';
    return 0;
  }
  return static_cast<size_t>(n) < limit ? static_cast<size_t>(n) : limit;
}

// Values from the network may hold line feeds or terminal controls: each control byte is
// written as an escape, so one call can never print a line of its own. A format's own final
// line feeds are dropped (the writer ends the line). At most limit characters stay.
size_t EscapeControls(const char* text, size_t length, char* out, size_t limit) {
  while (length > 0 && text[length - 1] == '\n') --length;
  size_t n = 0;
  for (size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    char escape[5];
    size_t size = 0;
    if (c == '\n' || c == '\r' || c == '\t') {
      escape[0] = '\\';
      escape[1] = c == '\n' ? 'n' : c == '\r' ? 'r' : 't';
      size = 2;
    } else if (c < 0x20 || c == 0x7f) {
      escape[0] = '\\';
      escape[1] = 'x';
      escape[2] = HexDigit(c >> 4);
      escape[3] = HexDigit(c);
      size = 4;
    } else {
      escape[0] = static_cast<char>(c);
      size = 1;
    }
    if (n + size > limit) break;
    memcpy(out + n, escape, size);
    n += size;
  }
  return n;
}

// One write per line, so lines of different threads never interleave.
void WriteLine(const char* prefix, size_t limit, const char* format, va_list args) {
  char formatted[kLogBufferSize];
  const size_t length = FormatInto(formatted, std::min(limit, kLogBufferSize - 1), format, args);
  std::string line(prefix);
  const size_t prefix_len = line.size();
  line.resize(prefix_len + limit + 1);
  size_t len = prefix_len + EscapeControls(formatted, length, &line[prefix_len], limit);
  line[len++] = '\n';
  fflush(stdout);  // keep order with anything printed through stdio
  size_t written = 0;
  while (written < len) {
    ssize_t w = ::write(STDOUT_FILENO, line.data() + written, len - written);
    if (w <= 0) break;
    written += static_cast<size_t>(w);
  }
}

}  // namespace

void log(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // 16,380 characters at most, then the line feed.
  WriteLine("", kLogBufferSize - 4, format, args);
  va_end(args);
}

void log_warning(const char* format, ...) {
  static const char kPrefix[] = "Ombrel Warning : ";
  va_list args;
  va_start(args, format);
  WriteLine(kPrefix, kLogBufferSize - 1, format, args);
  va_end(args);
}

void log_error(const char* format, ...) {
  static const char kPrefix[] = "Ombrel Error : ";
  va_list args;
  va_start(args, format);
  WriteLine(kPrefix, kLogBufferSize - 1, format, args);
  va_end(args);
}

bool LogContents() {
  int state = g_log_contents.load(std::memory_order_acquire);
  if (state < 0) {
    const char* env = std::getenv("OMBREL_DEBUG_LOG");
    int from_env = (env != nullptr && std::strcmp(env, "1") == 0) ? 1 : 0;
    // A SetLogContents that raced ahead of the first read wins.
    g_log_contents.compare_exchange_strong(state, from_env, std::memory_order_acq_rel);
    state = g_log_contents.load(std::memory_order_acquire);
  }
  return state == 1;
}

void SetLogContents(bool on) { g_log_contents.store(on ? 1 : 0, std::memory_order_release); }

std::string LoggableUrl(const std::string& url) {
  if (LogContents()) return url;
  return url.substr(0, url.find_first_of("?#"));
}

}  // namespace ombrel
