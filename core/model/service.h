#pragma once

#include <string>

#include "core/model/coding_interface.h"

namespace ombrel {

// An integration or robot that posts into the team.
class Service : public CodingInterface {
 public:
  // The service's integer, passed through unchanged.
  enum ServiceType : int { kServiceTypeDefault = 0 };

  Service() = default;
  Service(const std::string& service_id, const std::string& avatar_url,
          const std::string& display_name);

  std::string service_id() const { return service_id_; }
  void set_service_id(const std::string& v) { service_id_ = v; }
  std::string avatar_url() const { return avatar_url_; }
  void set_avatar_url(const std::string& v) { avatar_url_ = v; }
  std::string display_name() const { return display_name_; }
  void set_display_name(const std::string& v) { display_name_ = v; }
  ServiceType service_type() const { return service_type_; }
  void set_service_type(ServiceType v) { service_type_ = v; }

  // False, with one log line and nothing changed, for text that is not a JSON object.
  bool InitWithJsonOrDie(const std::string& json) override;
  // Not supported: gives the text "Unsupported yet".
  std::string ToJson() const override;

 private:
  std::string service_id_;
  std::string avatar_url_;
  std::string display_name_;
  ServiceType service_type_ = kServiceTypeDefault;
};

}  // namespace ombrel
