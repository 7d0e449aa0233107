#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/model/team.h"

namespace sql {
class Database;
}

namespace ombrel {

class KvTable;

// The teams the user has signed in to on this computer, with the user name used at each and
// the team used last, kept in "Accounts.db" of a data folder. Storage failures never escape
// as exceptions: they are logged and answered with false, "" or null.
// Used by one thread at a time.
class AccountManager {
 public:
  explicit AccountManager(const std::string& data_folder);
  virtual ~AccountManager();
  AccountManager(const AccountManager&) = delete;
  AccountManager& operator=(const AccountManager&) = delete;

  // Creates the data folder when it is missing and opens the registry in it; a registry that
  // SQLite finds broken is kept aside under another name (sql::SetAsideBrokenFile) and a new,
  // empty one made. False for an empty data folder or a registry that cannot be opened; the
  // other operations then answer false, "" or null.
  bool InitOrDie();

  // Records the team with the user name and the current time, and makes it the last team.
  // Registering a team again replaces its record. False when nothing was stored.
  bool Register(const Team& team, const std::string& username) const;
  // Forgets the team, and the last team when it was this one. False on a storage failure.
  bool Unregister(const std::string& team_id) const;

  // Every registered team, earliest registration first; records that cannot be read are
  // left out.
  std::vector<std::unique_ptr<Team>> RegisteredSubdomains() const;
  std::string UsernameForTeamId(const std::string& team_id) const;
  std::string SubdomainForTeamId(const std::string& team_id) const;
  std::unique_ptr<Team> TeamForTeamId(const std::string& team_id) const;
  // The team registered last; otherwise the first registered id; otherwise "".
  std::string LastTeamId() const;

  // One process-wide registry, installed by its user.
  static AccountManager* SharedManager();
  // Stores the pointer without deleting the one stored before.
  static void ResetSharedManager(AccountManager* manager);
  // Deletes the stored registry and clears the pointer.
  static void PurgeSharedManager();

 private:
  std::string ToJson(const Team& team, const std::string& username) const;
  // False, with the outputs untouched, when the record is not a JSON object.
  bool ParseAcctJson(const std::string& json, std::unique_ptr<Team>* team, std::string* username,
                     int64_t* reg_time) const;
  std::vector<std::string> AllTeamIds() const;
  // The stored record of a team id; false when there is none.
  bool RecordFor(const std::string& team_id, std::string* record) const;

  std::string data_folder_;
  std::unique_ptr<sql::Database> database_;
  std::unique_ptr<KvTable> kv_table_;
};

}  // namespace ombrel
