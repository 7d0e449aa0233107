#include "core/session/director.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/net/transport_config.h"
#include "core/net/web_api_setting.h"
#include "core/session/channel_manager.h"
#include "core/session/chat_manager.h"
#include "core/session/im_manager.h"
#include "core/session/object_manager.h"
#include "core/session/user_manager.h"
#include "core/session/xmpp_client.h"
#include "core/storage/broken_file.h"
#include "core/storage/meta_table.h"
#include "core/storage/sql.h"
#include "core/util/memory_cache.h"
#include "tests/support/bare_xmpp_client.h"
#include "tests/support/chat_cache.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xmpp_peer.h"

namespace {

using ombrel::Director;

ombrel::User Me() {
  return ombrel::User("u1", "ann", "Ann", "", "", ombrel::User::kStateDefault, false);
}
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
  if (old)
    setenv("XDG_DATA_HOME", saved.c_str(), 1);
  else
    unsetenv("XDG_DATA_HOME");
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

// Every manager of a session whose cache could not be set up answers "nothing stored". The
// chat manager makes its conversation tables when first used, so with the database open it
// still stores messages.
void ExpectManagersStoreNothing(const Director& d, bool database_open) {
  ASSERT_NE(d.user_manager(), nullptr);
  ASSERT_NE(d.channel_manager(), nullptr);
  ASSERT_NE(d.im_manager(), nullptr);
  ASSERT_NE(d.chat_manager(), nullptr);
  ASSERT_NE(d.entity_manager(), nullptr);
  ASSERT_NE(d.star_manager(), nullptr);
  ASSERT_NE(d.service_manager(), nullptr);
  ASSERT_NE(d.call_manager(), nullptr);
  EXPECT_FALSE(d.user_manager()->SaveUserToCache(Me(), 1));
  EXPECT_TRUE(d.user_manager()->FetchUsersFromCache().empty());
  EXPECT_TRUE(d.channel_manager()->FetchChannelsFromCache().empty());
  EXPECT_TRUE(d.im_manager()->FetchImsFromCache().empty());
  ombrel::Message m;
  m.set_message_id("m1");
  m.set_session_id("c1");
  EXPECT_EQ(d.chat_manager()->SaveMessageToCache(m, 1), database_open);
  if (!database_open) {
    EXPECT_EQ(d.chat_manager()->FetchLastMessageFromCache("c1"), nullptr);
  }
  EXPECT_EQ(d.user_manager()->LastTimestamp(), 0);
}

TEST(Director, CacheThatCannotBeOpenedLeavesTheSessionNotReadyButSafe) {
  struct Case {
    const char* name;
    bool database_open;
    std::function<void(const std::filesystem::path& root)> spoil;
  };
  const Case cases[] = {
      {"a file where the team folder goes", false,
       [](const std::filesystem::path& root) { std::ofstream(root / "t1") << "x"; }},
      // Not the file's fault: it stays where it is.
      {"a folder where the database goes", false,
       [](const std::filesystem::path& root) {
         std::filesystem::create_directories(root / "t1" / "u1" / "Ombrel.db");
       }},
      {"a table name taken by an index", true,
       [](const std::filesystem::path& root) {
         std::filesystem::create_directories(root / "t1" / "u1");
         sql::Database db;
         db.open((root / "t1" / "u1" / "Ombrel.db").string());
         sql::RecordSet(db.handle()).query("CREATE TABLE other (x)");
         sql::RecordSet(db.handle()).query("CREATE INDEX contacts ON other (x)");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ombreltest::TempDir dir;
    c.spoil(dir.path());
    Director d;
    EXPECT_FALSE(InitIn(d, dir.path().string()));
    ExpectManagersStoreNothing(d, c.database_open);
    // The session's XMPP account is installed all the same: the user can still be online.
    EXPECT_NE(ombrel::XmppClient::Shared(), nullptr);
    EXPECT_TRUE(sql::TakeSetAsideFiles().empty());
  }
  ombrel::XmppClient::ResetShared(nullptr);
}

// Overwrites `count` bytes of the file at `offset` with a pattern that is no SQLite structure.
void Overwrite(const std::filesystem::path& file, std::streamoff offset, size_t count) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(offset);
  const std::string junk(count, '\xA5');
  f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
}

std::string Contents(const std::filesystem::path& file) {
  std::ifstream f(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// A cache SQLite cannot use any more would fail this and every later start: it is kept aside,
// whole, under a name that says so, and the session starts on a new one.
TEST(Director, ACacheFileSqliteFindsBrokenIsKeptAsideAndANewOneServes) {
  const int64_t page = 4096;
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& file)> spoil;
  };
  const Case cases[] = {
      {"not a database at all",
       [](const std::filesystem::path& file) { std::ofstream(file) << std::string(8192, 'z'); }},
      {"its header overwritten",
       [](const std::filesystem::path& file) { Overwrite(file, 0, 100); }},
      {"cut in half",
       [](const std::filesystem::path& file) {
         std::filesystem::resize_file(file, std::filesystem::file_size(file) / 2);
       }},
      {"two pages overwritten",
       [&](const std::filesystem::path& file) {
         Overwrite(file, page, page);
         Overwrite(file, 2 * page, page);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ombreltest::TempDir dir;
    const std::filesystem::path file = dir.path() / "t1" / "u1" / "Ombrel.db";
    {
      // A cache with something in every table the start reads, written out of its log.
      Director d;
      ASSERT_TRUE(InitIn(d, dir.path().string()));
      for (int i = 0; i < 200; ++i) {
        ombrel::User user("u" + std::to_string(i), "name", "Name " + std::to_string(i), "", "",
                          ombrel::User::kStateDefault, false);
        ASSERT_TRUE(d.user_manager()->SaveUserToCache(user, 1));
      }
    }
    {
      sql::Database db;
      db.open(file.string());
      sql::RecordSet(db.handle()).query("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    c.spoil(file);
    const std::string broken = Contents(file);

    Director d;
    ASSERT_TRUE(InitIn(d, dir.path().string()));
    EXPECT_TRUE(d.user_manager()->SaveUserToCache(Me(), 1));
    EXPECT_NE(d.user_manager()->FetchUserFromCacheByUid("u1"), nullptr);
    const std::vector<sql::SetAsideFile> set_aside = sql::TakeSetAsideFiles();
    ASSERT_EQ(set_aside.size(), 1u);
    EXPECT_EQ(set_aside[0].path, file.string());
    EXPECT_EQ(std::filesystem::path(set_aside[0].kept_as).parent_path(), file.parent_path());
    EXPECT_EQ(std::filesystem::path(set_aside[0].kept_as)
                  .filename()
                  .string()
                  .rfind("Ombrel.db.broken-", 0),
              0u)
        << set_aside[0].kept_as;
    EXPECT_EQ(Contents(set_aside[0].kept_as), broken);

    // The next start finds the new cache sound: nothing more is set aside.
    Director next;
    ASSERT_TRUE(InitIn(next, dir.path().string()));
    EXPECT_NE(next.user_manager()->FetchUserFromCacheByUid("u1"), nullptr);
    EXPECT_TRUE(sql::TakeSetAsideFiles().empty());
  }
  ombrel::XmppClient::ResetShared(nullptr);
}

// Damage where the start does not look (a conversation's pages) is found when a run reads it;
// the next start checks the file and sets it aside.
TEST(Director, DamageARunFindsWhereTheStartDoesNotLookIsCheckedAtTheNextStart) {
  ombreltest::TempDir dir;
  const std::filesystem::path file = dir.path() / "t1" / "u1" / "Ombrel.db";
  {
    Director d;
    ASSERT_TRUE(InitIn(d, dir.path().string()));
    std::vector<std::unique_ptr<ombrel::Message>> page;
    for (int i = 0; i < 3000; ++i) {
      page.push_back(std::make_unique<ombrel::Message>(ombreltest::ChannelTextMessage(
          "c-big", "m" + std::to_string(i), 1600000000 + i, std::string(100, 'x'))));
    }
    ASSERT_TRUE(d.chat_manager()->SaveMessagesToCache(page, 0));
  }
  {
    sql::Database db;
    db.open(file.string());
    sql::RecordSet(db.handle()).query("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  // The last pages written: the conversation's.
  const auto size = static_cast<std::streamoff>(std::filesystem::file_size(file));
  Overwrite(file, size - 4 * 4096, 4 * 4096);

  {
    Director d;
    ASSERT_TRUE(InitIn(d, dir.path().string())) << "the start does not read those pages";
    EXPECT_TRUE(sql::TakeSetAsideFiles().empty());
    EXPECT_LT(ombreltest::AllCachedMessages(*d.chat_manager(), "c-big").size(), 3000u);
  }
  Director next;
  ASSERT_TRUE(InitIn(next, dir.path().string()));
  const std::vector<sql::SetAsideFile> set_aside = sql::TakeSetAsideFiles();
  ASSERT_EQ(set_aside.size(), 1u);
  EXPECT_EQ(set_aside[0].path, file.string());
  EXPECT_TRUE(ombreltest::AllCachedMessages(*next.chat_manager(), "c-big").empty());
  EXPECT_TRUE(next.chat_manager()->SaveMessageToCache(
      ombreltest::ChannelTextMessage("c-big", "m1", 1600000001, "again"), 0));
  ombrel::XmppClient::ResetShared(nullptr);
}

// `count` failed starts quickly in a row, as a user trying again and again: each finds the
// cache spoilt ("... spoilt <n>") and sets it aside. Answers the name each copy was kept under.
std::vector<std::string> FailedStarts(const std::string& root, int count) {
  const std::filesystem::path file = std::filesystem::path(root) / "t1" / "u1" / "Ombrel.db";
  std::vector<std::string> kept;
  for (int start = 0; start < count; ++start) {
    std::ofstream(file) << "not a database: spoilt " << start;
    Director d;
    EXPECT_TRUE(InitIn(d, root));
    const std::vector<sql::SetAsideFile> set_aside = sql::TakeSetAsideFiles();
    EXPECT_EQ(set_aside.size(), 1u);
    if (!set_aside.empty()) kept.push_back(set_aside[0].kept_as);
  }
  return kept;
}

// The files beside the cache whose name begins as a copy's, and what each holds.
std::map<std::string, std::string> CopiesBeside(const std::filesystem::path& cache_folder) {
  std::map<std::string, std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(cache_folder)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("Ombrel.db.broken", 0) == 0) found[name] = Contents(entry.path());
  }
  return found;
}

// Of the copies failed starts set aside, the three newest stay, and only names the program
// gives its copies count: files of the user's that only look like one stay as they are.
TEST(Director, OnlyTheProgramsOwnCopiesArePrunedAndTheNewestThreeStay) {
  const char* const look_alikes[] = {
      "Ombrel.db.broken-2020-old",             // no time stamp
      "Ombrel.db.broken-1",                    // a number alone
      "Ombrel.db.broken-backup",               // sorts after every stamp
      "Ombrel.db.broken-",                     // nothing after the dash
      "Ombrel.db.broken-2020123-235959",       // a digit short
      "Ombrel.db.broken-20201231_235959",      // not a dash
      "Ombrel.db.broken-20201231-235959.bak",  // more after the stamp
      "Ombrel.db.broken-20201231-235959-1",    // the first of a second has no number
      "Ombrel.db.broken-20201231-235959-02",   // a leading zero
      "Ombrel.db.broken-20201231-235959-x",    // not a number
      "Ombrel.db.broken-20201230-000000-wal",  // a log left without its copy
      "Ombrel.db.broken-backup-wal",
      "Ombrel.db.brokenly",
  };
  ombreltest::TempDir dir;
  const std::filesystem::path folder = dir.path() / "t1" / "u1";
  {
    Director d;
    ASSERT_TRUE(InitIn(d, dir.path().string()));
  }
  for (const char* name : look_alikes) std::ofstream(folder / name) << "the user's " << name;
  // Copies an earlier run set aside, the older of one second and a later one of it.
  std::ofstream(folder / "Ombrel.db.broken-20201231-235959") << "earlier";
  std::ofstream(folder / "Ombrel.db.broken-20201231-235959-2") << "earlier";

  const std::vector<std::string> kept = FailedStarts(dir.path().string(), 10);
  ASSERT_EQ(kept.size(), 10u);

  std::map<std::string, std::string> expected;
  for (const char* name : look_alikes) expected[name] = std::string("the user's ") + name;
  for (int start = 7; start < 10; ++start) {
    expected[std::filesystem::path(kept[start]).filename().string()] =
        "not a database: spoilt " + std::to_string(start);
  }
  EXPECT_EQ(CopiesBeside(folder), expected);
  ombrel::XmppClient::ResetShared(nullptr);
}

// Copies named later than now (the clock was ahead when they were made, or summer time has
// ended since): the copies of ten failed starts quickly in a row are named after them, so the
// newest three stay, not the latest named.
TEST(Director, TheNewestCopiesStayThoughTheClockIsBehindTheNamesOfEarlierOnes) {
  ombreltest::TempDir dir;
  const std::filesystem::path folder = dir.path() / "t1" / "u1";
  {
    Director d;
    ASSERT_TRUE(InitIn(d, dir.path().string()));
  }
  for (const char* name : {"Ombrel.db.broken-29991231-235958", "Ombrel.db.broken-29991231-235959",
                           "Ombrel.db.broken-29991231-235959-2"}) {
    std::ofstream(folder / name) << "named ahead";
  }

  const std::vector<std::string> kept = FailedStarts(dir.path().string(), 10);
  ASSERT_EQ(kept.size(), 10u);

  std::map<std::string, std::string> expected;
  for (int start = 7; start < 10; ++start) {
    expected[std::filesystem::path(kept[start]).filename().string()] =
        "not a database: spoilt " + std::to_string(start);
  }
  EXPECT_EQ(CopiesBeside(folder), expected);
  // Each named after every copy before it.
  for (int start = 0; start < 10; ++start) {
    EXPECT_EQ(std::filesystem::path(kept[start]).filename().string(),
              "Ombrel.db.broken-29991231-235959-" + std::to_string(start + 3));
  }
  ombrel::XmppClient::ResetShared(nullptr);
}

TEST(Director, SecondInitReplacesTheSessionAndStopsTheOldClient) {
  ombreltest::TempDir dir;
  Director d;
  ASSERT_TRUE(InitIn(d, dir.path().string()));
  std::shared_ptr<ombrel::XmppClient> first = ombrel::XmppClient::Shared();
  const ombrel::UserManager* first_users = d.user_manager();
  ASSERT_TRUE(first_users->SaveUserToCache(Me(), 1));
  ombrel::MemoryCache::SharedCache()->SetNumUnreadInChannel("c1", {2, 5});

  ASSERT_TRUE(d.Init(ombrel::User("u2", "bob", "Bob", "", "", ombrel::User::kStateDefault, false),
                     ombrel::Team("t2", "beta", "Beta"), 4, ombrel::Token("u2", "h2", "x2", "s2"),
                     dir.path().string(), "", "dev2", "4", "store"));
  EXPECT_EQ(d.me()->uid(), "u2");
  EXPECT_EQ(d.current_team()->team_subdomain(), "beta");
  EXPECT_STREQ(d.token()->secret(), "s2");
  EXPECT_EQ(d.permission(), 4);
  EXPECT_EQ(ombrel::WebApiSetting::Current()->device_id(), "dev2");
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "t2" / "u2" / "Ombrel.db"));
  // The new cache is the second account's: the first account's rows are not in it, nor
  // are its unread counters.
  EXPECT_TRUE(d.user_manager()->FetchUsersFromCache().empty());
  EXPECT_EQ(ombrel::MemoryCache::SharedCache()->NumUnreadInChannel("c1"), ombrel::_NumUnread{});

  std::shared_ptr<ombrel::XmppClient> second = ombrel::XmppClient::Shared();
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  // The replaced client was stopped: it refuses at once instead of running on.
  std::promise<bool> refused;
  first->Connect([&](bool ok, ombrel::XmppClient::AuthResult) { refused.set_value(ok); });
  auto answer = refused.get_future();
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(answer.get());
  std::promise<bool> presence;
  first->SendPresence(ombrel::User::kStatusOnline, [&](bool ok) { presence.set_value(ok); });
  auto presence_answer = presence.get_future();
  ASSERT_EQ(presence_answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(presence_answer.get());
  ombrel::XmppClient::ResetShared(nullptr);
}

TEST(Director, ASessionThatGoesStopsItsClient) {
  ombreltest::XmppPeer peer({{"u1", "pw1"}, {"u2", "pw2"}});
  peer.PointCoreAt(peer.port());
  std::unique_ptr<ombreltest::BareXmppClient> bob = peer.ConnectedClient("u2", "pw2");
  ombreltest::TempDir dir;
  auto d = std::make_unique<Director>();
  ASSERT_TRUE(d->Init(Me(), Acme(), 0, ombrel::Token("u1", "http", "pw1", "secret"),
                      dir.path().string(), "", "dev1", "3", "store"));
  std::shared_ptr<ombrel::XmppClient> client = d->xmpp_client();
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(ombrel::XmppClient::Shared(), client);
  std::promise<bool> connected;
  d->Connect(30, [&](bool ok) { connected.set_value(ok); });
  ASSERT_TRUE(connected.get_future().get());
  std::promise<bool> online;
  client->SendPresence(ombrel::User::kStatusOnline, [&](bool ok) { online.set_value(ok); });
  ASSERT_TRUE(online.get_future().get());

  d.reset();
  // Uninstalled, off the server, and refusing at once.
  EXPECT_EQ(ombrel::XmppClient::Shared(), nullptr);
  const std::string gone = "u1@" + peer.domain() + "/dev1";
  EXPECT_NE(bob->WaitFor([gone](const gloox::Tag& tag) {
    return tag.name() == "presence" && tag.findAttribute("type") == "unavailable" &&
           tag.findAttribute("from") == gone;
  }),
            nullptr);
  std::promise<bool> refused;
  client->Connect([&](bool ok, ombrel::XmppClient::AuthResult) { refused.set_value(ok); });
  auto answer = refused.get_future();
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(answer.get());
  ombrel::TransportConfig::Reset();
}

TEST(Director, WhatAnotherThreadReadsOutlivesItsReplacementAndIsNeverTorn) {
  ombreltest::TempDir dir;
  Director d;
  ASSERT_TRUE(InitIn(d, dir.path().string()));
  const std::shared_ptr<const ombrel::User> before = d.me();
  // Another thread reads while this one replaces: what it holds is never freed under it.
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) {
      const std::string uid = d.me()->uid();
      const std::string secret = d.token()->secret();
      const std::string team = d.current_team()->team_id();
      const std::string folder = d.cache_path();
      if (uid.empty() || secret.empty() || team.empty() || folder.empty()) {
        ADD_FAILURE() << "a torn snapshot";
      }
      if (d.permission() < 0) ADD_FAILURE() << "a torn permission";
    }
  });
  for (int i = 0; i < 2000; ++i) {
    d.set_me(ombrel::User("u" + std::to_string(i), "n", "N", "", "", ombrel::User::kStateDefault,
                          false));
    d.set_token(ombrel::Token("u1", "http", "xmpp", "s" + std::to_string(i)));
    // As the request that fetched the permission does, on its own thread.
    d.set_permission(i);
  }
  stop = true;
  reader.join();
  EXPECT_EQ(before->uid(), "u1");
  EXPECT_EQ(d.me()->uid(), "u1999");
  EXPECT_STREQ(d.token()->secret(), "s1999");
  EXPECT_EQ(d.permission(), 1999);
  ombrel::XmppClient::ResetShared(nullptr);
}

TEST(Director, ConnectToASilentServerFailsOnceAtTheTimeOut) {
  // A server that takes the connection and never says a word.
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  socklen_t length = sizeof(address);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ombrel::TransportOptions options = ombrel::TransportConfig::Get();
  options.xmpp_connect_host = "127.0.0.1";
  options.xmpp_connect_port = ntohs(address.sin_port);
  ombrel::TransportConfig::Set(options);

  ombreltest::TempDir dir;
  Director d;
  ASSERT_TRUE(InitIn(d, dir.path().string()));
  EXPECT_EQ(d.XmppHost(), ombrel::XmppClient::Shared()->host());
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto result = std::make_shared<std::promise<bool>>();
  d.Connect(2, [calls, result](bool ok) {
    if (calls->fetch_add(1) == 0) result->set_value(ok);
  });
  auto answer = result->get_future();
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_FALSE(answer.get());
  // Nothing more comes once the time-out has passed.
  ombrel::XmppClient::ResetShared(nullptr);
  EXPECT_EQ(calls->load(), 1);
  ombrel::TransportConfig::Reset();
  close(listener);
}

TEST(Director, ConnectionCallsWithoutAClientFailAtOnce) {
  ombrel::XmppClient::ResetShared(nullptr);
  Director d;
  int failures = 0;
  d.Connect(1, [&](bool ok) { failures += !ok; });
  d.Reconnect([&](bool ok) { failures += !ok; });
  d.Disconnect([&](bool ok) { failures += !ok; });
  EXPECT_EQ(failures, 3);
  EXPECT_EQ(d.XmppHost(), "");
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
