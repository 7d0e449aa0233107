#pragma once

// The figures of a benchmark go to the real standard output, while the core's log lines (also
// standard output) go to /dev/null for the whole run.

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>

namespace benchreport {

class Report {
 public:
  Report() {
    std::fflush(stdout);
    out_ = fdopen(dup(STDOUT_FILENO), "w");
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, STDOUT_FILENO);
      close(null);
    }
  }
  ~Report() {
    if (out_) std::fclose(out_);
  }
  Report(const Report&) = delete;
  Report& operator=(const Report&) = delete;

  void Line(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    if (!out_) return;
    va_list args;
    va_start(args, format);
    std::vfprintf(out_, format, args);
    va_end(args);
    std::fputc('\n', out_);
    std::fflush(out_);
  }

 private:
  std::FILE* out_ = nullptr;
};

}  // namespace benchreport
