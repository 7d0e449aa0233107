// Arbitrary bytes as the account registry's stored record of a team, and as the fields of a
// team it registers. The registry must never crash, never hand out a null team, find a team
// exactly when the record is a JSON object, and give back what it stored.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "core/model/json_util.h"
#include "core/model/team.h"
#include "core/storage/account_manager.h"
#include "core/storage/kv_table.h"
#include "core/storage/sql.h"

namespace {

// A registry in a folder of its own, with a second connection that plants records.
struct Registry {
  Registry() {
    // Commits cost nothing on a memory file system.
    std::string pattern = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    pattern += "/ombrel-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) abort();
    folder = pattern;
    manager = std::make_unique<ombrel::AccountManager>(folder);
    if (!manager->InitOrDie()) abort();
    raw.open(folder + "/Accounts.db");
    sql::RecordSet(raw.handle()).query("PRAGMA synchronous=OFF");
    kv = std::make_unique<ombrel::KvTable>(raw.handle());
    kv->InitOrDie();
  }
  ~Registry() {
    kv.reset();
    raw.close();
    manager.reset();
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }

  std::string folder;
  std::unique_ptr<ombrel::AccountManager> manager;
  sql::Database raw;
  std::unique_ptr<ombrel::KvTable> kv;
};

Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

bool IsValidUtf8(const std::string& text) {
  try {
    (void)nlohmann::json(text).dump();
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

// The next piece of `rest` up to a line feed.
std::string Take(std::string* rest) {
  const size_t end = rest->find('\n');
  std::string piece = rest->substr(0, end);
  rest->erase(0, end == std::string::npos ? rest->size() : end + 1);
  return piece;
}

void CheckStoredRecord(Registry& r, const std::string& input) {
  // The store keeps text up to a NUL byte.
  const std::string record = input.substr(0, input.find('\0'));
  r.kv->Set("T-raw", record);

  nlohmann::json parsed;
  const bool is_object = ombrel::ParseJson(record, &parsed) && parsed.is_object();
  std::unique_ptr<ombrel::Team> team = r.manager->TeamForTeamId("T-raw");
  if ((team != nullptr) != is_object) abort();
  if (team != nullptr) {
    if (team->team_id() != ombrel::JsonString(parsed, "team_id")) abort();
    if (team->team_subdomain() != ombrel::JsonString(parsed, "team_domain")) abort();
    if (r.manager->UsernameForTeamId("T-raw") != ombrel::JsonString(parsed, "username")) abort();
  }
  r.manager->SubdomainForTeamId("T-raw");
  for (const auto& listed : r.manager->RegisteredSubdomains()) {
    if (listed == nullptr) abort();
  }
  r.manager->LastTeamId();
}

void CheckRoundTrip(Registry& r, const std::string& input) {
  std::string rest = input;
  const std::string id = "R-" + Take(&rest);
  const std::string subdomain = Take(&rest);
  const std::string name = Take(&rest);
  const std::string username = rest;
  // An id holding a NUL cannot be stored; the registry says so.
  const bool stored = r.manager->Register(ombrel::Team(id, subdomain, name), username);
  if (stored != (id.find('\0') == std::string::npos)) abort();
  if (!stored) return;
  if (r.manager->LastTeamId() != id) abort();
  std::unique_ptr<ombrel::Team> team = r.manager->TeamForTeamId(id);
  if (team == nullptr) abort();
  // Invalid UTF-8 is replaced on the way into JSON; everything else comes back unchanged.
  if (IsValidUtf8(id) && IsValidUtf8(subdomain) && IsValidUtf8(name) && IsValidUtf8(username)) {
    if (!team->Equals(ombrel::Team(id, subdomain, name))) abort();
    if (r.manager->UsernameForTeamId(id) != username) abort();
  }
  if (!r.manager->Unregister(id)) abort();
  if (r.manager->TeamForTeamId(id) != nullptr) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The registry logs every unreadable record; the fuzzer's own output is on stderr.
  const int null = open("/dev/null", O_WRONLY);
  if (null >= 0) {
    dup2(null, STDOUT_FILENO);
    close(null);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Registry& registry = TheRegistry();
  const std::string input(reinterpret_cast<const char*>(data), size);
  CheckStoredRecord(registry, input);
  CheckRoundTrip(registry, input);
  return 0;
}
