/*
 * Keeps string pairs in one two-column table through sql::Table. InitOrDie builds and creates the
 * table, and table() throws for any call made before that. Writes go in as quoted literals, and
 * reads load the matching rows into the Table and copy values out.
 */
#include "core/storage/kv_table.h"

#include "core/storage/sql.h"

namespace ombrel {
namespace {

const char kTableName[] = "kvTable";

const sql::Field kDefinition[] = {
    sql::Field("key", sql::kTypeText, sql::kFlagPrimaryKey),
    sql::Field("value", sql::kTypeText, sql::kFlagNotNull),
    sql::Field(sql::kUseEnd),
};

}  // namespace

KvTable::KvTable(sqlite3* db) : db_(db) {}

KvTable::~KvTable() = default;

bool KvTable::InitOrDie() {
  table_ = std::make_unique<sql::Table>(db_, kTableName, kDefinition);
  return table_->createIfMissing();
}

sql::Table& KvTable::table() const {
  if (!table_) throw sql::Exception("KvTable: InitOrDie has not run");
  return *table_;
}

bool KvTable::Set(const std::string& key, const std::string& value) const {
  // An empty value is never stored: its row is deleted instead, so Get answers false for that key
  // afterwards.
  if (value.empty()) return table().deleteWhere(sql::Equals("key", key));
  return table().run("INSERT OR REPLACE INTO kvTable VALUES (" + sql::QuoteText(key) + ", " +
                     sql::QuoteText(value) + ")");
}

bool KvTable::Get(const std::string& key, std::string* value) const {
  sql::Table& t = table();
  if (!t.selectWhere(sql::Equals("key", key))) return false;
  // key is the primary key, so at most one row loads; recordAt(0) is null when none did.
  const sql::Record* row = t.recordAt(0);
  if (row == nullptr) return false;
  if (value != nullptr) *value = row->valueNamed("value")->text();
  return true;
}

std::vector<std::string> KvTable::AllKeys() const {
  std::vector<std::string> keys;
  sql::Table& t = table();
  if (!t.selectAll()) return keys;
  for (int i = 0; i < t.recordCount(); ++i)
    keys.push_back(t.recordAt(i)->valueNamed("key")->text());
  return keys;
}

}  // namespace ombrel
