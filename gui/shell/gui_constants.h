#pragma once

// Constants of the program, UTF-8. The sign-in request carries the first five; the two base
// URLs (each ending in "/") are put in front of the names of avatars and static images.

#include <string>

namespace ombrelwnd {

extern const std::string kAppKey;
extern const std::string kAppSecret;
extern const std::string kClientVersion;
extern const std::string kApiVersion;
extern const std::string kStoreName;
extern const std::string kAvatarBaseUrl;
extern const std::string kStaticImageBaseUrl;

}  // namespace ombrelwnd
