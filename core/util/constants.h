#pragma once

#include <string>

// Built-in constants of the client. The hosts come from the build settings
// (OMBREL_SERVICE_DOMAIN, OMBREL_FILEBOX_HOST, OMBREL_BOT_EMAIL).
namespace ombrel {

extern const std::string kQuilloUid;
extern const std::string kQuilloUsername;
extern const std::string kQuilloDisplayName;
extern const std::string kQuilloEmail;
extern const std::string kQuilloAvatar;
extern const std::string kXmppDomain;
extern const std::string kServiceDomain;
extern const std::string kUploadUrl;
extern const std::string kUploadAutoUrl;
extern const std::string kFileBoxUrl;
extern const std::string kEntitiesUrl;
extern const std::string kCodeKey;
extern const std::string kDataKey;
extern const std::string kAppKey;
extern const std::string kAppSecret;

// The file-box host on its own (kFileBoxUrl without the scheme).
extern const std::string kFileBoxHost;

}  // namespace ombrel
