#pragma once

#include <memory>
#include <string>
#include <vector>

struct sqlite3;

namespace sql {
class Table;
}

namespace ombrel {

// String-to-string store in table "kvTable" of a borrowed connection.
// Statement failures surface as sql::Exception.
class KvTable {
 public:
  explicit KvTable(sqlite3* db);
  virtual ~KvTable();
  KvTable(const KvTable&) = delete;
  KvTable& operator=(const KvTable&) = delete;

  // Creates the table unless it exists. Must run before anything else.
  bool InitOrDie();

  // Stores the pair; an empty value deletes the key.
  bool Set(const std::string& key, const std::string& value) const;
  // True when the key is present; then its value goes to *value unless value is null.
  bool Get(const std::string& key, std::string* value) const;
  // Every key, in the order SQLite returns the rows.
  std::vector<std::string> AllKeys() const;

 private:
  sql::Table& table() const;

  sqlite3* db_;
  std::unique_ptr<sql::Table> table_;
};

}  // namespace ombrel
