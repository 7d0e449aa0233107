#include "core/util/log.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace ombrel {
namespace {

constexpr size_t kLogBufferSize = 16384;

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

// One write per line, so lines of different threads never interleave.
void WriteLine(const char* prefix, char* buf, size_t limit, const char* format, va_list args) {
  size_t prefix_len = strlen(prefix);
  memcpy(buf, prefix, prefix_len);
  size_t len = prefix_len + FormatInto(buf + prefix_len, limit, format, args);
  buf[len++] = '\n';
  fflush(stdout);  // keep order with anything printed through stdio
  size_t written = 0;
  while (written < len) {
    ssize_t w = ::write(STDOUT_FILENO, buf + written, len - written);
    if (w <= 0) break;
    written += static_cast<size_t>(w);
  }
}

}  // namespace

void log(const char* format, ...) {
  char buf[kLogBufferSize];
  va_list args;
  va_start(args, format);
  // 16,380 characters at most, then the line feed.
  WriteLine("", buf, kLogBufferSize - 4, format, args);
  va_end(args);
}

void log_warning(const char* format, ...) {
  static const char kPrefix[] = "Ombrel Warning : ";
  char buf[kLogBufferSize + sizeof(kPrefix) + 1];
  va_list args;
  va_start(args, format);
  WriteLine(kPrefix, buf, kLogBufferSize - 1, format, args);
  va_end(args);
}

void log_error(const char* format, ...) {
  static const char kPrefix[] = "Ombrel Error : ";
  char buf[kLogBufferSize + sizeof(kPrefix) + 1];
  va_list args;
  va_start(args, format);
  WriteLine(kPrefix, buf, kLogBufferSize - 1, format, args);
  va_end(args);
}

}  // namespace ombrel
