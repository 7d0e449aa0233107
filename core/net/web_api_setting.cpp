/*
 * Holds one process-wide client identity behind a mutex and hands it out in two ways: GetInstance
 * returns a raw pointer, and Current returns a shared_ptr that keeps the object alive.
 * ResetInstance takes ownership of a new instance and swaps it in under the same mutex, so every
 * read that follows sees the new identity.
 */
#include "core/net/web_api_setting.h"

#include <mutex>

#include "core/util/constants.h"

namespace ombrel {
namespace {

std::mutex g_mutex;
std::shared_ptr<WebApiSetting>& Installed() {
  // The holder is allocated on the heap and never deleted, so it is not destroyed at exit while
  // late callers may still reach it.
  static auto* installed = new std::shared_ptr<WebApiSetting>;
  return *installed;
}

}  // namespace

WebApiSetting::WebApiSetting(const std::string& client_version, const std::string& device_id,
                             const std::string& store_name)
    : WebApiSetting(kAppKey, kAppSecret, client_version, "1", device_id, store_name) {}

WebApiSetting::WebApiSetting(const std::string& app_key, const std::string& app_secret,
                             const std::string& client_version, const std::string& api_version,
                             const std::string& device_id, const std::string& store_name)
    : app_key_(app_key),
      app_secret_(app_secret),
      client_version_(client_version),
      api_version_(api_version),
      device_id_(device_id),
      store_name_(store_name) {}

std::unique_ptr<WebApiSetting> WebApiSetting::Clone() const {
  return std::make_unique<WebApiSetting>(app_key_, app_secret_, client_version_, api_version_,
                                         device_id_, store_name_);
}

WebApiSetting* WebApiSetting::GetInstance() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return Installed().get();
}

void WebApiSetting::ResetInstance(WebApiSetting* setting) {
  // Declared before the lock so that it is destroyed after the unlock, which means the previous
  // instance is freed outside the mutex.
  std::shared_ptr<WebApiSetting> old;
  std::lock_guard<std::mutex> lock(g_mutex);
  // Without this check, reset would give an already owned object a second owner and it would be
  // deleted twice. A null argument while nothing is installed also returns here.
  if (Installed().get() == setting) return;
  old = std::move(Installed());
  Installed().reset(setting);
  // old is released here; a request still holding it through Current() keeps it alive.
}

std::shared_ptr<const WebApiSetting> WebApiSetting::Current() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return Installed();
}

}  // namespace ombrel
