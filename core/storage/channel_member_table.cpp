#include "core/storage/channel_member_table.h"

#include <string>
#include <vector>

#include "core/storage/sql.h"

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

int ChannelMemberTable::MoveOneTablePerChannelLayout(sqlite3* db) {
  // Compared byte for byte: LIKE would also take "C_MEM_..." and read "_" as a wildcard.
  sql::RecordSet old_tables(db, kNameOnly);
  old_tables.query(std::string("SELECT name FROM sqlite_master WHERE type='table' AND substr(name, "
                               "1, ") +
                   std::to_string(sizeof kOldTablePrefix - 1) +
                   ")=" + sql::QuoteText(kOldTablePrefix) + " ORDER BY name");
  if (old_tables.recordCount() == 0) return 0;

  ChannelMemberTable members(db);
  members.InitOrDie();
  for (int i = 0; i < old_tables.recordCount(); ++i) {
    const std::string old_name = old_tables.recordAt(i)->textNamed("name");
    const std::string channel_id = old_name.substr(sizeof kOldTablePrefix - 1);
    const std::string old_sql = sql::QuoteIdentifier(old_name);
    // The channel id is bound; only the old table's own name goes in as a quoted identifier.
    sql::RunBound(db,
                  std::string("INSERT INTO ") + kTableName +
                      " (channelID, uid, nickname, isActive) SELECT ?1, old.uid, old.nickname, "
                      "old.isActive FROM " +
                      old_sql + " AS old WHERE NOT EXISTS(SELECT 1 FROM " + kTableName +
                      " AS m WHERE m.channelID=?1 AND m.uid=old.uid) ORDER BY old._ID",
                  {channel_id});
    sql::RunBound(db, "DROP TABLE " + old_sql, {});
  }
  return old_tables.recordCount();
}

}  // namespace ombrel
