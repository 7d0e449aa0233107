#pragma once

#include <string>
#include <vector>

struct sqlite3;

namespace ombreltest {

// Rows of a statement, each as the text of its columns ("<null>" for NULL).
using Rows = std::vector<std::vector<std::string>>;

// A connection of the test's own to an SQLite file, beside the one under test: what is
// really on disk, read (or changed) without going through the code being tested.
class RawDb {
 public:
  // Read-only unless write is set; the file must exist.
  explicit RawDb(const std::string& path, bool write = false);
  ~RawDb();
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  // Runs sql and answers SQLite's result code without judging it, for statements a test
  // expects to be refused as well as ones it asserts on itself.
  int Exec(const std::string& sql);

  // Every row of sql (one statement or several), with parameters bound to the ?s of each
  // statement in order. A statement that cannot run fails the test.
  Rows Query(const std::string& sql, const std::vector<std::string>& parameters = {});

  bool TableExists(const std::string& name);
  std::vector<std::string> TableNames();          // in byte order
  std::string TableSql(const std::string& name);  // empty when there is no such table

 private:
  sqlite3* db_ = nullptr;
};

// One query on the file through a fresh connection of the test's own.
Rows QueryRows(const std::string& path, const std::string& sql, bool write = false);

}  // namespace ombreltest
