#pragma once

#include <string>

// Process-wide logging: one line per call on standard output, printf-style, UTF-8.
// log_warning and log_error prefix the line with "Ombrel Warning : " / "Ombrel Error : ".
// Lines are cut at 16,380 (log) or 16,383 (the others) characters.
namespace ombrel {

void log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void log_warning(const char* format, ...) __attribute__((format(printf, 1, 2)));
void log_error(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Message texts, stanzas, service answers, credentials and URL queries reach the log only when
// this is on: off by default, on when OMBREL_DEBUG_LOG=1 is in the environment at the first call.
bool LogContents();
void SetLogContents(bool on);  // for tests

// The URL without its query and fragment (whole when LogContents() is on).
std::string LoggableUrl(const std::string& url);

}  // namespace ombrel
