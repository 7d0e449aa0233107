#include "core/storage/channel_member_table.h"

#include <string>
#include <vector>

#include "core/storage/sql.h"
#include "core/util/log.h"

namespace ombrel {
namespace {

const char kTableName[] = "ChannelMembers";
const char kOldTablePrefix[] = "c_mem_";

// _ID is left null on insert, so SQLite numbers the rows in the order they are added.
const sql::Field kDefinition[] = {
    sql::Field(sql::kUseKey),
    sql::Field("channelID", sql::kTypeText, sql::kFlagNotNull),
    sql::Field("uid", sql::kTypeText, sql::kFlagNotNull),
    sql::Field("nickname", sql::kTypeText, 0),
    sql::Field("isActive", sql::kTypeBool, 0),
    sql::Field(sql::kUseEnd),
};

// Every read and write names a channel, and most a member of it.
const sql::Index kIndexes[] = {
    {"channel_uid", "channelID, uid", nullptr},
    {nullptr, nullptr, nullptr},
};

const sql::Field kNameOnly[] = {
    sql::Field("name", sql::kTypeText, 0),
    sql::Field(sql::kUseEnd),
};

// Whether the table has every column the move reads.
bool HasOldShape(sqlite3* db, const std::string& table) {
  sql::RecordSet columns(db, kNameOnly);
  columns.query("SELECT name FROM pragma_table_info(" + sql::QuoteText(table) +
                ") WHERE name IN ('_ID', 'uid', 'nickname', 'isActive')");
  return columns.recordCount() == 4;
}

std::shared_ptr<const sql::FieldSet> Fields() {
  static const auto fields = std::make_shared<const sql::FieldSet>(kDefinition);
  return fields;
}

}  // namespace

ChannelMemberTable::ChannelMemberTable(sqlite3* db) : db_(db) {}

ChannelMemberTable::~ChannelMemberTable() = default;

bool ChannelMemberTable::InitOrDie() {
  table_ = std::make_unique<sql::Table>(db_, kTableName, Fields(), kIndexes);
  return table_->createIfMissing();
}

sql::Table& ChannelMemberTable::table() const {
  if (!table_) throw sql::Exception("ChannelMemberTable: InitOrDie has not run");
  return *table_;
}

bool ChannelMemberTable::HasOneTablePerChannelTables(sqlite3* db) {
  return !sql::TableNamesStartingWith(db, kOldTablePrefix, 1).empty();
}

int ChannelMemberTable::MoveOneTablePerChannelLayout(sqlite3* db) {
  const std::vector<std::string> old_tables = sql::TableNamesStartingWith(db, kOldTablePrefix);
  if (old_tables.empty()) return 0;

  ChannelMemberTable members(db);
  members.InitOrDie();
  int moved = 0;
  for (const std::string& old_name : old_tables) {
    const std::string channel_id = old_name.substr(sizeof kOldTablePrefix - 1);
    const std::string old_sql = sql::QuoteIdentifier(old_name);
    if (!HasOldShape(db, old_name)) {
      // Its rows cannot be told apart; they stay, under a name no later open moves again (one
      // set aside before keeps its own).
      std::string aside = "broken_" + old_name;
      for (int n = 2; sql::Table(db, aside, nullptr).exists(); ++n) {
        aside = "broken_" + old_name + "_" + std::to_string(n);
      }
      sql::RunBound(db, "ALTER TABLE " + old_sql + " RENAME TO " + sql::QuoteIdentifier(aside), {});
      log_error("ChannelMemberTable: the member table %s has another shape; kept as %s",
                old_name.c_str(), aside.c_str());
      continue;
    }
    // The channel id is bound; only the old table's own name goes in as a quoted identifier.
    sql::RunBound(db,
                  std::string("INSERT INTO ") + kTableName +
                      " (channelID, uid, nickname, isActive) SELECT ?1, old.uid, old.nickname, "
                      "old.isActive FROM " +
                      old_sql + " AS old WHERE NOT EXISTS(SELECT 1 FROM " + kTableName +
                      " AS m WHERE m.channelID=?1 AND m.uid=old.uid) ORDER BY old._ID",
                  {channel_id});
    sql::RunBound(db, "DROP TABLE " + old_sql, {});
    ++moved;
  }
  return moved;
}

}  // namespace ombrel
