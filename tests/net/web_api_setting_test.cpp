/*
 * Checks WebApiSetting's two constructors and the process-wide instance that ResetInstance swaps.
 * That instance is read through GetInstance as a raw pointer and through Current as a shared_ptr.
 * The shared_ptr keeps a replaced instance alive for whoever still holds it.
 */
#include "core/net/web_api_setting.h"

#include <gtest/gtest.h>

#include "core/util/constants.h"

namespace {

using ombrel::WebApiSetting;

TEST(WebApiSetting, BuiltInIdentityUsesTheCompiledKeyAndApiVersionOne) {
  // The three-argument form takes client version, device id and store name. The key and secret
  // come from the compiled constants, and the API version is fixed at "1".
  WebApiSetting s("2", "d1", "s");
  EXPECT_EQ(s.app_key(), ombrel::kAppKey);
  EXPECT_EQ(s.app_secret(), ombrel::kAppSecret);
  EXPECT_EQ(s.client_version(), "2");
  EXPECT_EQ(s.api_version(), "1");
  EXPECT_EQ(s.device_id(), "d1");
  EXPECT_EQ(s.store_name(), "s");
}

TEST(WebApiSetting, InstalledIdentityIsReplacedSafely) {
  // The six-argument form sets key, secret, client version, API version, device id and store. The
  // check on api_version() further down shows that the fourth argument is the API version.
  auto* first = new WebApiSetting("k", "sec", "1", "7", "dev", "store");
  WebApiSetting::ResetInstance(first);
  std::unique_ptr<WebApiSetting> clone = WebApiSetting::GetInstance()->Clone();
  std::shared_ptr<const WebApiSetting> held = WebApiSetting::Current();

  // Reinstalling the pointer that is already installed must leave it alive, or first would dangle.
  WebApiSetting::ResetInstance(first);  // the installed instance again: kept, not freed
  EXPECT_EQ(WebApiSetting::GetInstance(), first);
  EXPECT_EQ(first->api_version(), "7");

  WebApiSetting::ResetInstance(new WebApiSetting("2", "other", "s"));
  EXPECT_EQ(clone->device_id(), "dev");  // an independent copy
  EXPECT_EQ(held->device_id(), "dev");   // a reader still holding the old one keeps it
  EXPECT_EQ(WebApiSetting::GetInstance()->device_id(), "other");

  // Installing nullptr empties both accessors.
  WebApiSetting::ResetInstance(nullptr);
  EXPECT_EQ(WebApiSetting::GetInstance(), nullptr);
  EXPECT_EQ(WebApiSetting::Current(), nullptr);
}

}  // namespace
