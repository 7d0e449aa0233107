#pragma once

#include <string>

namespace ombrel {

// Percent-encodes every byte outside letters, digits and "-._~", so a value can go into a
// URL path segment or query value without changing the URL's structure.
std::string UrlEncode(const std::string& value);

// The address of `path`, a "/"-separated path that came from a peer, under `base` (an address
// of one of our hosts and a folder, with or without the final "/"). Every piece of the path is
// percent-encoded, so none can add a query or a fragment; "" (nothing to fetch) when a piece
// is "." or "..", or the path holds "?", "#", "\\" or a control character, or has no piece.
std::string UrlUnder(const std::string& base, const std::string& path);

// A team subdomain becomes part of the host name of signed requests: only one DNS label
// (letters, digits and inner hyphens, at most 63 characters) is accepted.
bool IsValidSubdomain(const std::string& subdomain);

}  // namespace ombrel
