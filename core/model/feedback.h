#pragma once

#include <string>

#include "core/model/message.h"

namespace ombrel {

// One feedback report to the vendor, with an optional attached image.
class Feedback {
 public:
  Feedback() = default;
  virtual ~Feedback() = default;

  std::string title() const { return title_; }
  void set_title(const std::string& v) { title_ = v; }
  ClientType client_type() const { return client_type_; }
  void set_client_type(ClientType v) { client_type_ = v; }
  std::string client_version() const { return client_version_; }
  void set_client_version(const std::string& v) { client_version_ = v; }
  std::string web_api_version() const { return web_api_version_; }
  void set_web_api_version(const std::string& v) { web_api_version_ = v; }
  std::string description() const { return description_; }
  void set_description(const std::string& v) { description_ = v; }
  // Path of an attached image; empty when none.
  std::string path() const { return path_; }
  void set_path(const std::string& v) { path_ = v; }

  // Sets title and description, and copies the client and API versions of the client identity
  // installed now (empty when none is). client_type and path stay as they are.
  void Init(const std::string& title, const std::string& description);

 private:
  std::string title_;
  ClientType client_type_ = kClientTypeDesktop;
  std::string client_version_;
  std::string web_api_version_;
  std::string description_;
  std::string path_;
};

}  // namespace ombrel
