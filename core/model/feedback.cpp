#include "core/model/feedback.h"

#include "core/net/web_api_setting.h"

namespace ombrel {

void Feedback::Init(const std::string& title, const std::string& description) {
  title_ = title;
  description_ = description;
  // Held for the copy, so a new identity installed meanwhile cannot free it under us.
  std::shared_ptr<const WebApiSetting> identity = WebApiSetting::Current();
  client_version_ = identity ? identity->client_version() : std::string();
  web_api_version_ = identity ? identity->api_version() : std::string();
}

}  // namespace ombrel
