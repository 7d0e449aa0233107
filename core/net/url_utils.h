#pragma once

#include <string>

namespace ombrel {

// Percent-encodes every byte outside letters, digits and "-._~", so a value can go into a
// URL path segment or query value without changing the URL's structure.
std::string UrlEncode(const std::string& value);

// A team subdomain becomes part of the host name of signed requests: only one DNS label
// (letters, digits and inner hyphens, at most 63 characters) is accepted.
bool IsValidSubdomain(const std::string& subdomain);

}  // namespace ombrel
