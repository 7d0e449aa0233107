/*
 * Stores a database's version and compatible version in a one-row table. InitOrDie creates the
 * table with a row of the given numbers, the getters read the first row, and each setter rewrites
 * the row, matching it by the value it holds now. The numbers remembered at InitOrDie or at the
 * last setter fill in the column a setter does not change.
 */
#include "core/storage/meta_table.h"

#include <string>

#include "core/storage/sql.h"

namespace ombrel {
namespace {

const char kTableName[] = "metaTable";
const char kVersion[] = "version";
// Spelled so in every stored database.
const char kCompatibleVersion[] = "compatitableVersion";

const sql::Field kDefinition[] = {
    sql::Field(sql::kUseKey),
    sql::Field(kVersion, sql::kTypeInteger, sql::kFlagNotNull),
    sql::Field(kCompatibleVersion, sql::kTypeInteger, sql::kFlagNotNull),
    sql::Field(sql::kUseEnd),
};

}  // namespace

MetaTable::MetaTable(sqlite3* db) : db_(db) {}

MetaTable::~MetaTable() = default;

bool MetaTable::InitOrDie(int version, int compatible_version) {
  version_ = version;
  compatible_version_ = compatible_version;
  table_ = std::make_unique<sql::Table>(db_, kTableName, kDefinition);
  if (table_->exists()) return true;
  if (!table_->run(table_->createSql())) return false;
  sql::Record row(&table_->fieldSet());
  row.setInt64(kVersion, version);
  row.setInt64(kCompatibleVersion, compatible_version);
  return table_->insertRecord(row);
}

sql::Table& MetaTable::table() const {
  if (!table_) throw sql::Exception("MetaTable: InitOrDie has not run");
  return *table_;
}

int MetaTable::ReadColumn(const char* column) const {
  sql::Table& t = table();
  // -1 stands for a failed or empty read; a stored number comes back through asInt64, so a null
  // cell reads as 0.
  if (!t.selectAll()) return -1;
  const sql::Record* row = t.recordAt(0);
  if (row == nullptr) return -1;
  return static_cast<int>(row->valueNamed(column)->asInt64());
}

int MetaTable::GetVersion() const { return ReadColumn(kVersion); }

int MetaTable::GetCompatibleVersion() const { return ReadColumn(kCompatibleVersion); }

void MetaTable::Write(int version, int compatible_version, const char* match_column,
                      int match) const {
  sql::Table& t = table();
  sql::Record row(&t.fieldSet());
  row.setInt64(kVersion, version);
  row.setInt64(kCompatibleVersion, compatible_version);
  // Matching on the current value reaches the one row without naming _ID; with GetVersion at -1
  // (no row) nothing matches and nothing is written.
  t.updateRecord(row, sql::Equals(match_column, std::to_string(match)));
}

// Each setter remembers its number, so SetVersion followed by SetCompatibleVersion keeps both.
void MetaTable::SetVersion(int version) {
  Write(version, compatible_version_, kVersion, GetVersion());
  version_ = version;
}

void MetaTable::SetCompatibleVersion(int compatible_version) {
  Write(version_, compatible_version, kCompatibleVersion, GetCompatibleVersion());
  compatible_version_ = compatible_version;
}

// The Table is built only to ask SQLite's schema; nothing is created.
bool MetaTable::DoesTableExist(sqlite3* db) {
  return sql::Table(db, kTableName, kDefinition).exists();
}

}  // namespace ombrel
