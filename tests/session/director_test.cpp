#include "core/session/director.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "core/net/web_api_setting.h"
#include "core/session/object_manager.h"
#include "core/storage/meta_table.h"
#include "core/storage/sql.h"
#include "tests/support/temp_dir.h"

namespace {

using ombrel::Director;

ombrel::User Me() { return ombrel::User("u1", "ann", "Ann", "", "", ombrel::User::kStateDefault, false); }
ombrel::Team Acme() { return ombrel::Team("t1", "acme", "Acme"); }
ombrel::Token Tok() { return ombrel::Token("u1", "http", "xmpp", "secret"); }

bool InitIn(Director& d, const std::string& root) {
  return d.Init(Me(), Acme(), 0, Tok(), root, "", "dev1", "3", "store");
}

// The smallest manager: what every real manager inherits.
class ProbeManager : public ombrel::ObjectManager {
 public:
  using ObjectManager::ObjectManager;
  bool UpdateTimestamp(int64_t t) const override { return UpdateTimestampForKey(t, "probe_ts"); }
  int64_t LastTimestamp() const override { return LastTimestampForKey("probe_ts"); }
};

TEST(Director, NewSessionIsEmpty) {
  Director d;
  EXPECT_EQ(d.me(), nullptr);
  EXPECT_EQ(d.current_team(), nullptr);
  EXPECT_EQ(d.token(), nullptr);
  EXPECT_EQ(d.permission(), 0);
}

TEST(Director, PermissionBitsAboveBit31AreTested) {
  Director d;
  d.set_permission(int64_t{1} << 40 | ombrel::kPermissionConfigureServices);
  EXPECT_TRUE(d.HasPermission(static_cast<ombrel::Permission>(int64_t{1} << 40)));
  EXPECT_TRUE(d.HasPermission(ombrel::kPermissionConfigureServices));
  EXPECT_FALSE(d.HasPermission(ombrel::kPermissionCreatePublicChannel));
  EXPECT_FALSE(d.HasPermission(static_cast<ombrel::Permission>(int64_t{1} << 41)));
}

TEST(Director, InitOpensTheCacheUnderTeamAndUserAndInstallsTheIdentity) {
  ombreltest::TempDir dir;
  Director d;
  ASSERT_TRUE(InitIn(d, dir.path().string()));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "t1" / "u1" / "Ombrel.db"));
  EXPECT_EQ(d.current_team()->team_subdomain(), "acme");
  EXPECT_STREQ(d.token()->secret(), "secret");
  EXPECT_EQ(d.device_id(), "dev1");
  EXPECT_FALSE(d.IsLocalCacheDepreacted());
  auto identity = ombrel::WebApiSetting::Current();
  ASSERT_NE(identity, nullptr);
  EXPECT_EQ(identity->device_id(), "dev1");
  EXPECT_EQ(identity->client_version(), "3");
}

TEST(Director, EmptyCachePathMeansTheDataFolder) {
  ombreltest::TempDir dir;
  const char* old = getenv("XDG_DATA_HOME");
  std::string saved = old ? old : "";
  setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
  Director d;
  bool ok = InitIn(d, "");
  if (old) setenv("XDG_DATA_HOME", saved.c_str(), 1);
  else unsetenv("XDG_DATA_HOME");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "Ombrel" / "t1" / "u1" / "Ombrel.db"));
  EXPECT_EQ(d.cache_path(), (dir.path() / "Ombrel").string());
}

TEST(Director, OlderCacheIsReportedAsDeprecated) {
  ombreltest::TempDir dir;
  {
    std::filesystem::create_directories(dir.path() / "t1" / "u1");
    sql::Database db;
    db.open((dir.path() / "t1" / "u1" / "Ombrel.db").string());
    ombrel::MetaTable meta(db.handle());
    ASSERT_TRUE(meta.InitOrDie(8, 8));
  }
  Director d;
  ASSERT_TRUE(InitIn(d, dir.path().string()));
  EXPECT_TRUE(d.IsLocalCacheDepreacted());
}

TEST(Director, ServerIdsCannotLeaveTheCacheFolder) {
  ombreltest::TempDir dir;
  for (const char* bad : {"..", "a/b", "", "."}) {
    Director d;
    EXPECT_FALSE(d.Init(Me(), ombrel::Team(bad, "acme", "Acme"), 0, Tok(), dir.path().string(), "",
                        "dev", "3", "s"))
        << bad;
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(Director, DefaultSlotAndTeamCredentials) {
  std::string subdomain;
  std::unique_ptr<ombrel::Token> token;
  Director::ResetDefaultDirector(nullptr);
  EXPECT_FALSE(Director::DefaultTeamCredentials(&subdomain, &token));

  ombreltest::TempDir dir;
  auto* d = new Director;
  ASSERT_TRUE(InitIn(*d, dir.path().string()));
  Director::ResetDefaultDirector(d);
  Director::ResetDefaultDirector(d);  // the same session again is kept, not freed
  EXPECT_EQ(Director::DefaultDirector(), d);
  ASSERT_TRUE(Director::DefaultTeamCredentials(&subdomain, &token));
  EXPECT_EQ(subdomain, "acme");
  EXPECT_STREQ(token->http_token(), "http");

  Director::ResetDefaultDirector(nullptr);
  EXPECT_EQ(Director::DefaultDirector(), nullptr);
}

TEST(ObjectManager, KeepsSixtyFourBitTimestampsPerKey) {
  ombreltest::TempDir dir;
  Director d;
  ASSERT_TRUE(InitIn(d, dir.path().string()));
  ProbeManager manager(&d);
  EXPECT_EQ(manager.LastTimestamp(), 0);
  ASSERT_TRUE(manager.UpdateTimestamp(1765540000123));
  EXPECT_EQ(manager.LastTimestamp(), 1765540000123);
  ASSERT_TRUE(manager.UpdateTimestamp(-5));
  EXPECT_EQ(manager.LastTimestamp(), -5);
}

TEST(ObjectManager, WithoutACacheNothingIsStored) {
  Director d;
  ProbeManager manager(&d);
  EXPECT_FALSE(manager.UpdateTimestamp(5));
  EXPECT_EQ(manager.LastTimestamp(), 0);
}

}  // namespace
