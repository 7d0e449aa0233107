/*
 * Keeps a registry of signed-in teams in a SQLite key-value table in the data folder: each team id
 * maps to a JSON record of domain, name, username and registration time, and one reserved key
 * names the last team used. InitOrDie must succeed first; until then every other call throws
 * inside Guarded and answers its fallback. Register and Unregister change a record and the
 * last-team key in one transaction. Records are parsed on each read, and RegisteredSubdomains
 * orders them by registration time. A process-wide instance sits in an atomic pointer set by
 * ResetSharedManager and deleted by PurgeSharedManager.
 */
#include "core/storage/account_manager.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <nlohmann/json.hpp>

#include "core/model/json_util.h"
#include "core/storage/broken_file.h"
#include "core/storage/kv_table.h"
#include "core/storage/sql.h"
#include "core/util/file_utils.h"
#include "core/util/log.h"

namespace ombrel {
namespace {

// Shares the key space with team ids, so a team with this id is refused and AllTeamIds leaves the
// key out.
const char kLastTeamKey[] = "last_team";
const char kDatabaseName[] = "/Accounts.db";

// Purge exchanges null in before deleting, so two purges never delete the same manager.
std::atomic<AccountManager*> g_shared_manager{nullptr};

// The registry is used from the user interface's thread: a failing statement is logged and
// answered with `fallback` there instead of unwinding into the caller.
template <typename T, typename Body>
T Guarded(const char* operation, T fallback, Body body) {
  try {
    return body();
  } catch (const sql::Exception& e) {
    log_error("AccountManager::%s: %s", operation, e.message().c_str());
    return fallback;
  }
}

// Written as decimal text; a number is read as well.
int64_t ReadRegTime(const nlohmann::json& value) {
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    int64_t seconds = 0;
    // On failure from_chars leaves seconds at 0, and trailing text is ignored: "12abc" reads 12,
    // "" reads 0.
    std::from_chars(text.data(), text.data() + text.size(), seconds);
    return seconds;
  }
  return JsonInt64(value);
}

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

AccountManager::AccountManager(const std::string& data_folder) : data_folder_(data_folder) {}

AccountManager::~AccountManager() = default;

bool AccountManager::InitOrDie() {
  // Answers before anything is reset, so a registry opened earlier stays open.
  if (data_folder_.empty()) return false;
  FileUtils* files = FileUtils::SharedFileUtils();
  // A failure shows when the database cannot be opened just below.
  if (!files->IsFileExist(data_folder_)) files->CreateDirectoryForPath(data_folder_.c_str());
  // The table is built on the database's handle, so it is released first.
  kv_table_.reset();
  database_.reset();
  const std::string path = data_folder_ + kDatabaseName;
  // A registry SQLite cannot read would refuse every later sign-in's record: it is kept aside
  // and a new one made. Checking the small file first costs next to nothing.
  sql::TakeCheckRequest(path);
  if (sql::IsBrokenFile(path)) sql::SetAsideBrokenFile(path);
  return Guarded("InitOrDie", false, [&] {
    // Made private before SQLite opens it: its side files take the same mode.
    files->CreatePrivateFile(path);
    auto database = std::make_unique<sql::Database>();
    database->open(path);
    auto kv = std::make_unique<KvTable>(database->handle());
    if (!kv->InitOrDie()) return false;
    // Stored only once the table is ready, so a failure leaves both empty and every later call
    // answers its fallback.
    database_ = std::move(database);
    kv_table_ = std::move(kv);
    return true;
  });
}

bool AccountManager::Register(const Team& team, const std::string& username) const {
  const std::string team_id = team.team_id();
  // Either would overwrite the wrong entry.
  if (team_id.empty() || team_id == kLastTeamKey) {
    log_error("AccountManager::Register: unusable team id '%s'", team_id.c_str());
    return false;
  }
  return Guarded("Register", false, [&] {
    // Thrown so the unopened case is logged and answered false by Guarded like any failed
    // statement.
    if (!kv_table_) throw sql::Exception("the registry is not open");
    // Record and last team change together or not at all.
    sql::Transaction transaction(database_->handle());
    kv_table_->Set(team_id, ToJson(team, username));
    kv_table_->Set(kLastTeamKey, team_id);
    transaction.commit();
    return true;
  });
}

bool AccountManager::Unregister(const std::string& team_id) const {
  if (team_id.empty() || team_id == kLastTeamKey) return false;
  return Guarded("Unregister", false, [&] {
    if (!kv_table_) throw sql::Exception("the registry is not open");
    sql::Transaction transaction(database_->handle());
    // The key is emptied, not removed, so AllTeamIds still lists this id.
    kv_table_->Set(team_id, "");
    std::string last;
    // Cleared only when it named this team; LastTeamId then falls back to the first stored id.
    if (kv_table_->Get(kLastTeamKey, &last) && last == team_id) kv_table_->Set(kLastTeamKey, "");
    transaction.commit();
    return true;
  });
}

std::vector<std::unique_ptr<Team>> AccountManager::RegisteredSubdomains() const {
  return Guarded("RegisteredSubdomains", std::vector<std::unique_ptr<Team>>(), [&] {
    struct Entry {
      int64_t reg_time;
      std::unique_ptr<Team> team;
    };
    std::vector<Entry> entries;
    for (const std::string& id : AllTeamIds()) {
      std::string record;
      Entry entry{0, nullptr};
      // A record that cannot be read or parsed is skipped rather than failing the whole list.
      if (!RecordFor(id, &record) || !ParseAcctJson(record, &entry.team, nullptr, &entry.reg_time))
        continue;
      entries.push_back(std::move(entry));
    }
    // Stable: teams of the same second keep the store's order.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.reg_time < b.reg_time; });
    std::vector<std::unique_ptr<Team>> teams;
    teams.reserve(entries.size());
    for (Entry& entry : entries) teams.push_back(std::move(entry.team));
    return teams;
  });
}

std::string AccountManager::UsernameForTeamId(const std::string& team_id) const {
  std::string record;
  std::string username;
  // When the record is missing or unparsable, username stays "".
  if (RecordFor(team_id, &record)) ParseAcctJson(record, nullptr, &username, nullptr);
  return username;
}

std::string AccountManager::SubdomainForTeamId(const std::string& team_id) const {
  std::unique_ptr<Team> team = TeamForTeamId(team_id);
  return team ? team->team_subdomain() : std::string();
}

std::unique_ptr<Team> AccountManager::TeamForTeamId(const std::string& team_id) const {
  std::string record;
  std::unique_ptr<Team> team;
  if (RecordFor(team_id, &record)) ParseAcctJson(record, &team, nullptr, nullptr);
  return team;
}

std::string AccountManager::LastTeamId() const {
  return Guarded("LastTeamId", std::string(), [&] {
    if (!kv_table_) throw sql::Exception("the registry is not open");
    std::string last;
    // An empty last-team value counts as none, and the first key AllKeys gives is used instead.
    if (kv_table_->Get(kLastTeamKey, &last) && !last.empty()) return last;
    std::vector<std::string> ids = AllTeamIds();
    return ids.empty() ? std::string() : ids.front();
  });
}

AccountManager* AccountManager::SharedManager() { return g_shared_manager.load(); }

void AccountManager::ResetSharedManager(AccountManager* manager) {
  g_shared_manager.store(manager);
}

void AccountManager::PurgeSharedManager() { delete g_shared_manager.exchange(nullptr); }

std::string AccountManager::ToJson(const Team& team, const std::string& username) const {
  // Written anew on each Register, so registering a team again moves it to the end of
  // RegisteredSubdomains.
  const nlohmann::json record = {
      {"reg_time", std::to_string(Now())},
      {"team_domain", team.team_subdomain()},
      {"team_id", team.team_id()},
      {"team_name", team.team_name()},
      {"username", username},
  };
  return DumpJson(record);
}

bool AccountManager::ParseAcctJson(const std::string& json, std::unique_ptr<Team>* team,
                                   std::string* username, int64_t* reg_time) const {
  nlohmann::json record;
  std::string error;
  if (!ParseJson(json, &record, &error)) {
    log_error("Account ParseAcctJson died with error %s", error.c_str());
    return false;
  }
  if (!record.is_object()) {
    log_error("Account ParseAcctJson died with error %s", "the record is not a JSON object");
    return false;
  }
  // Each output is filled only when asked for; callers pass nullptr for parts they do not need.
  if (team != nullptr) {
    *team = std::make_unique<Team>(JsonString(record, "team_id"), JsonString(record, "team_domain"),
                                   JsonString(record, "team_name"));
  }
  if (username != nullptr) *username = JsonString(record, "username");
  if (reg_time != nullptr) *reg_time = ReadRegTime(JsonMember(record, "reg_time"));
  return true;
}

// Throws sql::Exception; callers are guarded.
std::vector<std::string> AccountManager::AllTeamIds() const {
  if (!kv_table_) throw sql::Exception("the registry is not open");
  std::vector<std::string> ids = kv_table_->AllKeys();
  ids.erase(std::remove(ids.begin(), ids.end(), kLastTeamKey), ids.end());
  return ids;
}

bool AccountManager::RecordFor(const std::string& team_id, std::string* record) const {
  // Keeps the reserved key from being read as a team's record.
  if (team_id.empty() || team_id == kLastTeamKey) return false;
  return Guarded("lookup", false, [&] {
    if (!kv_table_) throw sql::Exception("the registry is not open");
    return kv_table_->Get(team_id, record);
  });
}

}  // namespace ombrel
