/*
 * Exercises AccountManager, which maps team ids to sign-in records in an Accounts.db SQLite file
 * under a data folder. Fixture tests open managers through Open, which expects InitOrDie to
 * succeed. They inspect or plant rows through a second KvTable connection on the same file, so
 * stored JSON, the last_team bookkeeping key and broken records can be checked directly. The tests
 * cover creating the folder, failing to open, setting corrupt databases aside via
 * sql::TakeSetAsideFiles, record layout, awkward text, unreadable records, storage errors and the
 * shared-instance functions.
 */
#include "core/storage/account_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/model/team.h"
#include "core/storage/broken_file.h"
#include "core/storage/kv_table.h"
#include "core/storage/sql.h"
#include "core/util/file_utils.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace {

using ombreltest::ScopedEnv;

namespace fs = std::filesystem;
using ombrel::AccountManager;
using ombrel::Team;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// Whole seconds since the epoch, the unit in which the stored registration time is compared.
int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Reduces a team list to its ids for matcher comparisons; a null entry shows as <null>, so it
// fails visibly instead of being dereferenced.
std::vector<std::string> Ids(const std::vector<std::unique_ptr<Team>>& teams) {
  std::vector<std::string> ids;
  for (const auto& team : teams) ids.push_back(team ? team->team_id() : "<null>");
  return ids;
}

class AccountManagerTest : public ::testing::Test {
 protected:
  std::string DatabasePath() const { return folder_ + "/Accounts.db"; }

  // Uses EXPECT rather than ASSERT because gtest ASSERT macros only work in functions returning
  // void. The manager is returned even if init failed.
  std::unique_ptr<AccountManager> Open() {
    auto manager = std::make_unique<AccountManager>(folder_);
    EXPECT_TRUE(manager->InitOrDie());
    return manager;
  }

  // A second connection to the same file, to see and plant what is stored.
  ombrel::KvTable& Raw() {
    // Opened lazily on first use, once the manager has made the file, and then reused for the rest
    // of the test.
    if (!raw_kv_) {
      raw_db_.open(DatabasePath());
      raw_kv_ = std::make_unique<ombrel::KvTable>(raw_db_.handle());
      raw_kv_->InitOrDie();
    }
    return *raw_kv_;
  }
  std::optional<std::string> RawGet(const std::string& key) {
    std::string value;
    // nullopt separates an absent key from one stored with an empty value.
    if (!Raw().Get(key, &value)) return std::nullopt;
    return value;
  }

  // Every operation, none of which may throw, answering as a registry that holds nothing.
  static void ExpectAnswersEmpty(const AccountManager& manager) {
    // Wrapping every check in one EXPECT_NO_THROW turns an exception from a failed store into a
    // test failure instead of an abort.
    EXPECT_NO_THROW({
      EXPECT_FALSE(manager.Register(Team("T1", "acme", "Acme"), "ann"));
      EXPECT_FALSE(manager.Unregister("T1"));
      EXPECT_TRUE(manager.RegisteredSubdomains().empty());
      EXPECT_EQ(manager.UsernameForTeamId("T1"), "");
      EXPECT_EQ(manager.SubdomainForTeamId("T1"), "");
      EXPECT_EQ(manager.TeamForTeamId("T1"), nullptr);
      EXPECT_EQ(manager.LastTeamId(), "");
    });
  }

  // dir_ is declared before folder_, so it is constructed first and folder_ can be initialized
  // from it.
  ombreltest::TempDir dir_;
  std::string folder_ = dir_.File("data");
  sql::Database raw_db_;
  std::unique_ptr<ombrel::KvTable> raw_kv_;
};

TEST_F(AccountManagerTest, WorksOnACleanMachineByCreatingTheDataFolder) {
  // Points the data location at a folder that does not exist yet, so DefaultDataPath resolves to
  // fresh/share/Ombrel and the manager must create every level.
  ScopedEnv data_home("XDG_DATA_HOME", dir_.File("fresh/share"));
  const std::string data = ombrel::FileUtils::SharedFileUtils()->DefaultDataPath();
  ASSERT_EQ(data, dir_.File("fresh/share") + "/Ombrel");
  {
    AccountManager manager(data);
    ASSERT_TRUE(manager.InitOrDie());
    ASSERT_TRUE(manager.Register(Team("T1", "acme", "Acme"), "ann"));
  }
  // The block above destroyed the first manager, so the file and record are checked as a later
  // start would find them.
  EXPECT_TRUE(fs::is_regular_file(data + "/Accounts.db"));
  AccountManager again(data);
  ASSERT_TRUE(again.InitOrDie());
  EXPECT_EQ(again.UsernameForTeamId("T1"), "ann");
  EXPECT_EQ(again.LastTeamId(), "T1");
}

TEST_F(AccountManagerTest, InitOrDieAnswersFalseWhenTheRegistryCannotBeOpened) {
  // Each case makes the folder or database path unusable: an empty path, a plain file where the
  // folder goes, a file where a parent folder goes, or a directory where Accounts.db should be.
  const struct {
    const char* what;
    std::string folder;
    void (*prepare)(const std::string& base);
  } cases[] = {
      {"empty data folder", "", [](const std::string&) {}},
      {"a file at the data folder", dir_.File("file"),
       [](const std::string& base) { std::ofstream(base + "/file") << "x"; }},
      {"a file above the data folder", dir_.File("file2/data"),
       [](const std::string& base) { std::ofstream(base + "/file2") << "x"; }},
      {"a folder at the database file", dir_.File("dbfolder"),
       [](const std::string& base) { fs::create_directories(base + "/dbfolder/Accounts.db"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The prepare functions take the temp root, not folder_, so each case plants its own obstacle
    // beside the earlier ones.
    c.prepare(dir_.path().string());
    AccountManager manager(c.folder);
    bool opened = true;
    EXPECT_NO_THROW(opened = manager.InitOrDie());
    EXPECT_FALSE(opened);
    // Even after a failed init, every operation must answer as empty rather than throw.
    ExpectAnswersEmpty(manager);
  }
  // An open that fails is not treated as corruption, so the set-aside list taken here must be
  // empty.
  EXPECT_TRUE(sql::TakeSetAsideFiles().empty());
}

// A registry SQLite cannot read is kept, whole, under a name that says so; a new one takes the
// sign-ins from then on.
TEST_F(AccountManagerTest, ABrokenRegistryIsKeptAsideAndANewOneTakesRegistrations) {
  // Three kinds of damage: replacing the whole file with text, overwriting its first 100 bytes, or
  // overwriting the 4096 bytes at offset 4096.
  const struct {
    const char* what;
    void (*spoil)(const std::string& path);
  } cases[] = {
      {"not a database",
       [](const std::string& path) { std::ofstream(path) << "this is not an SQLite database"; }},
      {"its header overwritten",
       [](const std::string& path) {
         std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
         f.write(std::string(100, '\xA5').data(), 100);
       }},
      {"its table's page overwritten",
       [](const std::string& path) {
         std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(4096);
         f.write(std::string(4096, '\xA5').data(), 4096);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts with no folder, so the previous case's database and set-aside copies do not
    // interfere.
    fs::remove_all(folder_);
    ASSERT_TRUE(Open()->Register(Team("T1", "acme", "Acme"), "ann"));
    // As an older version left it, open to others.
    fs::permissions(DatabasePath(), fs::perms(0644));
    c.spoil(DatabasePath());
    // The damaged bytes are read before reopening, so the set-aside copy can be compared byte for
    // byte.
    std::ifstream in(DatabasePath(), std::ios::binary);
    const std::string broken{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};

    // Opening must still succeed despite the damage, yielding an empty registry that accepts new
    // registrations.
    std::unique_ptr<AccountManager> manager = Open();
    EXPECT_TRUE(manager->RegisteredSubdomains().empty());
    ASSERT_TRUE(manager->Register(Team("T2", "beta", "Beta"), "bob"));
    // A further manager on the same path sees only T2, so the fresh database now sits at
    // Accounts.db and T1 left with the broken copy.
    EXPECT_EQ(Ids(Open()->RegisteredSubdomains()), std::vector<std::string>{"T2"});

    const std::vector<sql::SetAsideFile> set_aside = sql::TakeSetAsideFiles();
    // There is exactly one set-aside, for the single damaged open; the opens after it find a
    // readable file.
    ASSERT_EQ(set_aside.size(), 1u);
    EXPECT_EQ(set_aside[0].path, DatabasePath());
    EXPECT_THAT(set_aside[0].kept_as, ::testing::StartsWith(DatabasePath() + ".broken-"));
    std::ifstream kept(set_aside[0].kept_as, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), std::istreambuf_iterator<char>()),
              broken);
    // The file was made 0644 before the damage, yet the kept copy must give group and others no
    // access.
    EXPECT_EQ(fs::status(set_aside[0].kept_as).permissions() &
                  (fs::perms::group_all | fs::perms::others_all),
              fs::perms::none)
        << "kept private";
  }
}

// Each start that finds the registry broken keeps it aside; only the newest few stay, so failed
// starts do not fill the disk.
TEST_F(AccountManagerTest, OnlyTheNewestRegistriesSetAsideAreKept) {
  std::vector<std::string> kept_as;
  // Six starts each break the registry once, and the names returned by TakeSetAsideFiles are
  // collected in order.
  for (int start = 0; start < 6; ++start) {
    ASSERT_TRUE(Open()->Register(Team("T1", "acme", "Acme"), "ann"));
    // Text that differs per start lets the newest copy be identified by its content.
    std::ofstream(DatabasePath()) << "spoilt " << start;
    // Opening alone triggers the set-aside, and the manager is discarded at once.
    Open();
    const std::vector<sql::SetAsideFile> set_aside = sql::TakeSetAsideFiles();
    ASSERT_EQ(set_aside.size(), 1u);
    kept_as.push_back(set_aside[0].kept_as);
  }
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder_)) {
    if (entry.path().filename().string().find(".broken-") != std::string::npos) {
      left.push_back(entry.path().string());
    }
  }
  // Of six copies only the last three remain.
  EXPECT_THAT(left, UnorderedElementsAre(kept_as[3], kept_as[4], kept_as[5]));
  std::ifstream newest(kept_as[5]);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(newest), std::istreambuf_iterator<char>()),
            "spoilt 5");
}

// The clock may have gone back since earlier copies were named (summer time ending): the copy
// just set aside stays all the same, beside the newest others.
TEST_F(AccountManagerTest, TheRegistryJustSetAsideStaysThoughEarlierCopiesAreNamedLater) {
  ASSERT_TRUE(Open()->Register(Team("T1", "acme", "Acme"), "ann"));
  // These names sort after any name the current clock could produce, so by name they look newer
  // than the copy about to be made.
  const std::vector<std::string> later = {DatabasePath() + ".broken-29991231-235957",
                                          DatabasePath() + ".broken-29991231-235958",
                                          DatabasePath() + ".broken-29991231-235959"};
  for (const std::string& name : later) std::ofstream(name) << "earlier";
  std::ofstream(DatabasePath()) << "spoilt now";
  Open();
  const std::vector<sql::SetAsideFile> set_aside = sql::TakeSetAsideFiles();
  ASSERT_EQ(set_aside.size(), 1u);
  std::ifstream kept(set_aside[0].kept_as);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), std::istreambuf_iterator<char>()),
            "spoilt now");
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder_)) {
    if (entry.path().filename().string().find(".broken-") != std::string::npos) {
      left.push_back(entry.path().string());
    }
  }
  // The new copy stays and the first of the planted three goes, still leaving three: the copy just
  // made is kept whatever its name sorts as.
  EXPECT_THAT(left, UnorderedElementsAre(set_aside[0].kept_as, later[1], later[2]));
}

TEST_F(AccountManagerTest, EveryOperationBeforeInitOrDieAnswersEmpty) {
  AccountManager manager(folder_);
  // InitOrDie has not run, so nothing has opened the database, yet every call must answer empty.
  ExpectAnswersEmpty(manager);
}

TEST_F(AccountManagerTest, RemembersTeamsAndTheLastOneRegistered) {
  auto manager = Open();
  ASSERT_TRUE(manager->Register(Team("T1", "acme", "Acme"), "ann"));
  ASSERT_TRUE(manager->Register(Team("T2", "bolt", "Bolt"), "bob"));

  // last_team follows the most recent Register.
  EXPECT_EQ(manager->LastTeamId(), "T2");
  EXPECT_THAT(Ids(manager->RegisteredSubdomains()), ElementsAre("T1", "T2"));
  EXPECT_EQ(manager->UsernameForTeamId("T1"), "ann");
  EXPECT_EQ(manager->SubdomainForTeamId("T2"), "bolt");
  std::unique_ptr<Team> team = manager->TeamForTeamId("T1");
  ASSERT_NE(team, nullptr);
  EXPECT_TRUE(team->Equals(Team("T1", "acme", "Acme")));
  EXPECT_EQ(manager->UsernameForTeamId("T9"), "");
  EXPECT_EQ(manager->TeamForTeamId("T9"), nullptr);
  // The bookkeeping key is not a team.
  EXPECT_EQ(manager->TeamForTeamId("last_team"), nullptr);
  EXPECT_EQ(manager->UsernameForTeamId("last_team"), "");

  // Forgetting another team leaves the last one alone.
  EXPECT_TRUE(manager->Unregister("T9"));
  // Unregistering an unknown id still answers true, and last_team stays T2.
  EXPECT_EQ(RawGet("last_team"), "T2");

  EXPECT_TRUE(manager->Unregister("T2"));
  // Removing the last team deletes last_team as well as the record. LastTeamId then answers T1, a
  // remaining team, and answers empty once none remain.
  EXPECT_EQ(RawGet("last_team"), std::nullopt);
  EXPECT_EQ(RawGet("T2"), std::nullopt);
  EXPECT_EQ(manager->LastTeamId(), "T1");
  EXPECT_TRUE(manager->Unregister("T1"));
  EXPECT_EQ(manager->LastTeamId(), "");
  EXPECT_TRUE(manager->RegisteredSubdomains().empty());
  // Nothing is left in the table, not even bookkeeping.
  EXPECT_TRUE(Raw().AllKeys().empty());
}

TEST_F(AccountManagerTest, StoresOneRecordOfFiveStringsPerTeam) {
  auto manager = Open();
  const int64_t before = Now();
  ASSERT_TRUE(manager->Register(Team("T1", "acme", "Acme"), "ann"));
  const int64_t after = Now();

  // The stored value is JSON with the keys in sorted order and every value a string, reg_time
  // included as quoted seconds.
  const std::optional<std::string> record = RawGet("T1");
  ASSERT_TRUE(record.has_value());
  const std::string prefix = R"({"reg_time":")";
  const std::string suffix =
      R"(","team_domain":"acme","team_id":"T1","team_name":"Acme","username":"ann"})";
  ASSERT_EQ(record->substr(0, prefix.size()), prefix) << *record;
  ASSERT_GT(record->size(), prefix.size() + suffix.size()) << *record;
  ASSERT_EQ(record->substr(record->size() - suffix.size()), suffix) << *record;
  // stoll stops at the closing quote, so it reads only the digits after the prefix.
  const int64_t reg_time = std::stoll(record->substr(prefix.size()));
  // The check is bounded by clock reads taken just before and just after Register.
  EXPECT_GE(reg_time, before);
  EXPECT_LE(reg_time, after);
  EXPECT_THAT(Raw().AllKeys(), UnorderedElementsAre("T1", "last_team"));
}

TEST_F(AccountManagerTest, RegisteringAgainReplacesTheRecordAndItsTime) {
  auto manager = Open();
  // Planted directly, bypassing Register, with an old reg_time of 1000 and username ann.
  Raw().Set("T1", R"({"reg_time":"1000","team_domain":"old","team_id":"T1",)"
                  R"("team_name":"Old","username":"ann"})");
  ASSERT_TRUE(manager->Register(Team("T2", "bolt", "Bolt"), "bob"));
  // T1 was registered long before T2...
  EXPECT_THAT(Ids(manager->RegisteredSubdomains()), ElementsAre("T1", "T2"));

  ASSERT_TRUE(manager->Register(Team("T1", "acme", "Acme"), "carol"));
  EXPECT_EQ(manager->UsernameForTeamId("T1"), "carol");
  EXPECT_EQ(manager->SubdomainForTeamId("T1"), "acme");
  EXPECT_EQ(manager->LastTeamId(), "T1");
  EXPECT_THAT(Raw().AllKeys(), UnorderedElementsAre("T1", "T2", "last_team"));
  // Registering again rewrites reg_time to now, so the planted 1000 is gone, and the key count
  // stays at three.
  EXPECT_THAT(*RawGet("T1"), ::testing::Not(HasSubstr(R"("reg_time":"1000")")));
}

TEST_F(AccountManagerTest, AwkwardTextsComeBackUnchanged) {
  // Quotes, backslashes, SQL and format specifiers, non-ASCII text, an embedded NUL, and empty
  // fields must all survive a store and a fresh reopen. The NUL case keeps all 15 bytes by using
  // the length constructor.
  const struct {
    std::string id, subdomain, name, username;
  } cases[] = {
      {"T1", "o-neil", "O'Neil's team", "o'neil"},
      {"T'2", "q", "say \"hi\" \\ back\\slash", "x' OR '1'='1"},
      {"T3", "sql", "'); DROP TABLE kvTable; --", "%s %n %d"},
      {"T4", "zh", "张三的团队 ✓", "Zoë"},
      {"T5", "ctl", std::string("nul\0inside\nline", 15), "tab\there"},
      {"T6", "", "", ""},
  };
  {
    auto manager = Open();
    for (const auto& c : cases)
      ASSERT_TRUE(manager->Register(Team(c.id, c.subdomain, c.name), c.username)) << c.id;
  }
  // A new manager reads from the file, so the values are checked after a full round trip rather
  // than from memory.
  auto manager = Open();
  for (const auto& c : cases) {
    std::unique_ptr<Team> team = manager->TeamForTeamId(c.id);
    ASSERT_NE(team, nullptr) << c.id;
    EXPECT_EQ(team->team_id(), c.id);
    EXPECT_EQ(team->team_subdomain(), c.subdomain) << c.id;
    EXPECT_EQ(team->team_name(), c.name) << c.id;
    EXPECT_EQ(manager->UsernameForTeamId(c.id), c.username) << c.id;
  }
  // All six ids appear in the listing, including T'2 and the empty-field T6.
  EXPECT_EQ(manager->RegisteredSubdomains().size(), std::size(cases));
}

TEST_F(AccountManagerTest, UnreadableRecordsAreSkippedAndTimesAreSixtyFourBit) {
  auto manager = Open();
  // Builds a record with reg_time inserted raw, so the caller chooses a quoted string or a bare
  // number.
  const auto record = [](const std::string& id, const std::string& reg_time) {
    return R"({"reg_time":)" + reg_time + R"(,"team_domain":"d-)" + id + R"(","team_id":")" + id +
           R"(","team_name":"n","username":"u"})";
  };
  Raw().Set("T-bad-text", "not json at all");
  // 4102444800 is larger than 2147483647, the largest 32-bit signed value.
  Raw().Set("T2100", record("T2100", R"("4102444800")"));  // after 2038: needs 64 bits
  Raw().Set("T-bad-array", "[1, 2, 3]");
  Raw().Set("T2033", record("T2033", R"("2000000000")"));
  Raw().Set("T-bad-string", R"("a string")");
  Raw().Set("T1970", record("T1970", "1"));  // a number is read as well
  // 100000 levels of nesting must be skipped like the other bad rows rather than break the
  // listing.
  Raw().Set("T-bad-deep", std::string(100000, '[') + std::string(100000, ']'));
  // The bytes \xff\xfe are not valid UTF-8.
  Raw().Set("T-bad-utf8", "{\"team_id\":\"\xff\xfe\"}");

  // Parse failures are logged to stdout, which is captured here to check the message.
  testing::internal::CaptureStdout();
  const std::vector<std::unique_ptr<Team>> teams = manager->RegisteredSubdomains();
  const std::string log = testing::internal::GetCapturedStdout();
  // Only the three valid records come back; the bad rows are skipped rather than ending the
  // listing.
  EXPECT_THAT(Ids(teams), ElementsAre("T1970", "T2033", "T2100"));
  EXPECT_THAT(log, HasSubstr("Account ParseAcctJson died with error"));

  for (const char* bad :
       {"T-bad-text", "T-bad-array", "T-bad-string", "T-bad-deep", "T-bad-utf8"}) {
    EXPECT_EQ(manager->TeamForTeamId(bad), nullptr) << bad;
    EXPECT_EQ(manager->UsernameForTeamId(bad), "") << bad;
    EXPECT_EQ(manager->SubdomainForTeamId(bad), "") << bad;
  }
  EXPECT_EQ(manager->SubdomainForTeamId("T2100"), "d-T2100");
  // What cannot be read is left as it was.
  EXPECT_EQ(RawGet("T-bad-text"), "not json at all");
}

TEST_F(AccountManagerTest, StorageFailuresAreAnsweredInsteadOfThrown) {
  auto manager = Open();
  ASSERT_TRUE(manager->Register(Team("T1", "acme", "Acme"), "ann"));

  // Ids that cannot be stored, or that would overwrite the bookkeeping key.
  const std::string with_nul("T\0x", 3);
  // An id with an embedded NUL, the bookkeeping key and the empty id are each refused with false.
  for (const std::string& id : {with_nul, std::string("last_team"), std::string()}) {
    bool stored = true;
    EXPECT_NO_THROW(stored = manager->Register(Team(id, "evil", "Evil"), "eve"));
    EXPECT_FALSE(stored);
  }
  // Refused registrations leave last_team and the table exactly as they were.
  EXPECT_EQ(manager->LastTeamId(), "T1");
  EXPECT_THAT(Raw().AllKeys(), UnorderedElementsAre("T1", "last_team"));

  // The table vanishes under the registry's feet.
  Raw();
  sql::RecordSet(raw_db_.handle()).query("DROP TABLE kvTable");
  // With its table dropped, the manager must answer empty to every call without throwing.
  ExpectAnswersEmpty(*manager);
}

TEST(AccountManagerShared, HoldsOneRegistryAndDeletesOnlyOnPurge) {
  // The shared slot starts out null in this process.
  EXPECT_EQ(AccountManager::SharedManager(), nullptr);
  auto* first = new AccountManager("first");
  auto* second = new AccountManager("second");
  // ResetSharedManager replaces the pointer without deleting the previous one, and
  // PurgeSharedManager deletes the current one and clears the slot.
  AccountManager::ResetSharedManager(first);
  EXPECT_EQ(AccountManager::SharedManager(), first);
  AccountManager::ResetSharedManager(second);
  EXPECT_EQ(AccountManager::SharedManager(), second);
  AccountManager::PurgeSharedManager();  // deletes second
  EXPECT_EQ(AccountManager::SharedManager(), nullptr);
  delete first;  // still ours: replacing it did not delete it
  // A second purge runs on an empty slot and is expected to do nothing.
  AccountManager::PurgeSharedManager();
}

}  // namespace
