#include "gui/shell/gui_constants.h"

#include "gui/shell/gui_build_config.h"

namespace ombrelwnd {

// The same key and secret as the core's built-in client identity.
const std::string kAppKey = "3c9e1a7f5b2d4e8096a1c3f7b5d2e4a8";
const std::string kAppSecret = "a58b7e2a9c6f4035b8e1a27c9f3d6b50";
const std::string kClientVersion = "2";
const std::string kApiVersion = "1";
const std::string kStoreName = "Windows store";
const std::string kAvatarBaseUrl =
    "https://" OMBREL_OBJECT_STORAGE_HOST "/" OMBREL_AVATAR_FOLDER "/";
const std::string kStaticImageBaseUrl =
    "https://" OMBREL_OBJECT_STORAGE_HOST "/" OMBREL_STATIC_IMAGE_FOLDER "/";

}  // namespace ombrelwnd
