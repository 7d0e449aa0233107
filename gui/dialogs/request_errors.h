#pragma once

// What a failed request of a window means to the person who made it.

#include <string>

namespace ombrelwnd {

// Words for the error text a core callback gives: the service's error name ("INVALID_INPUT",
// "UNKNOWN ERROR 1234"), an HTTP status or transport failure, or a file the core could not
// read or send.
std::string RequestErrorWords(const std::string& error);

}  // namespace ombrelwnd
