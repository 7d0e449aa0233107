#pragma once

// Process-wide logging: one line per call on standard output, printf-style, UTF-8.
// log_warning and log_error prefix the line with "Ombrel Warning : " / "Ombrel Error : ".
// Lines are cut at 16,380 (log) or 16,383 (the others) characters.
namespace ombrel {

void log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void log_warning(const char* format, ...) __attribute__((format(printf, 1, 2)));
void log_error(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace ombrel
