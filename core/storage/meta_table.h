#pragma once

#include <memory>

struct sqlite3;

namespace sql {
class Table;
}

namespace ombrel {

// The schema version of a database, one row in table "metaTable" of a borrowed connection.
// Statement failures surface as sql::Exception.
class MetaTable {
 public:
  explicit MetaTable(sqlite3* db);
  virtual ~MetaTable();
  MetaTable(const MetaTable&) = delete;
  MetaTable& operator=(const MetaTable&) = delete;

  // Remembers both numbers; creates the table with one row of them unless the table exists,
  // in which case the stored versions are left as they are. Must run before anything else.
  bool InitOrDie(int version, int compatible_version);

  // -1 when there is no row.
  int GetVersion() const;
  int GetCompatibleVersion() const;

  // Rewrite the row, keeping the other number as remembered by InitOrDie.
  void SetVersion(int version);
  void SetCompatibleVersion(int compatible_version);

  static bool DoesTableExist(sqlite3* db);

 private:
  sql::Table& table() const;
  int ReadColumn(const char* column) const;
  void Write(int version, int compatible_version, const char* match_column, int match) const;

  sqlite3* db_;
  std::unique_ptr<sql::Table> table_;
  int version_ = 0;
  int compatible_version_ = 0;
};

}  // namespace ombrel
