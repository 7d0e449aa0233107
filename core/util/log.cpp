#include "core/util/log.h"

#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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
