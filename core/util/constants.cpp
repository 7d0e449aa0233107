/*
 * Defines the client's built-in string constants; the service domain, the file-box host and the
 * e-mail come from build-setting macros, so each build fills them in its own way.
 */
#include "core/util/constants.h"

#include "core/util/build_config.h"

namespace ombrel {

// Each is a std::string built during static initialization, so another file's static initializer
// that reads one may find it not yet built.
const std::string kQuilloUid = "68f35b74f4cb461fb342bf7df3aeff76";
const std::string kQuilloUsername = "quillo";
const std::string kQuilloDisplayName = "Quillo";
const std::string kQuilloEmail = OMBREL_BOT_EMAIL;
const std::string kQuilloAvatar = "381df779-62e6-49de-8792-620b94a5582d.png";
const std::string kXmppDomain = OMBREL_SERVICE_DOMAIN;
const std::string kServiceDomain = OMBREL_SERVICE_DOMAIN;
const std::string kUploadUrl = "https://" OMBREL_FILEBOX_HOST "/upload";
const std::string kUploadAutoUrl = "https://" OMBREL_FILEBOX_HOST "/upload/auto";
const std::string kFileBoxUrl = "https://" OMBREL_FILEBOX_HOST;
const std::string kEntitiesUrl = "https://" OMBREL_FILEBOX_HOST "/entities";
const std::string kCodeKey = "code";
const std::string kDataKey = "data";
const std::string kAppKey = "3c028ccab8866ff067c5fe4090657b35";
const std::string kAppSecret = "a5d118b710ab8975ccb287a6370dfdcb";
const std::string kFileBoxHost = OMBREL_FILEBOX_HOST;

}  // namespace ombrel
