#pragma once

#include <memory>
#include <string>

namespace ombrel {

// The identity the client presents on every request: application key and secret, client and
// API versions, device id and store name. One instance is installed for the process.
class WebApiSetting {
 public:
  // The built-in application key and secret, API version "1".
  WebApiSetting(const std::string& client_version, const std::string& device_id,
                const std::string& store_name);
  WebApiSetting(const std::string& app_key, const std::string& app_secret,
                const std::string& client_version, const std::string& api_version,
                const std::string& device_id, const std::string& store_name);
  virtual ~WebApiSetting() = default;

  std::string app_key() const { return app_key_; }
  std::string app_secret() const { return app_secret_; }
  std::string client_version() const { return client_version_; }
  std::string api_version() const { return api_version_; }
  std::string device_id() const { return device_id_; }
  std::string store_name() const { return store_name_; }

  std::unique_ptr<WebApiSetting> Clone() const;

  // The installed identity, or null. Valid until the next ResetInstance.
  static WebApiSetting* GetInstance();
  // Installs setting (ownership passes to the process; null uninstalls). Installing the
  // instance already installed changes nothing.
  static void ResetInstance(WebApiSetting* setting);
  // The installed identity, kept alive for as long as the caller holds it, so a request
  // being built on another thread never sees it freed by a new installation.
  static std::shared_ptr<const WebApiSetting> Current();

 private:
  std::string app_key_;
  std::string app_secret_;
  std::string client_version_;
  std::string api_version_;
  std::string device_id_;
  std::string store_name_;
};

}  // namespace ombrel
