/*
 * Opens a separate SQLite connection for the test and turns statement results into rows of text.
 * Query compiles each statement of a string in turn, binds the same parameter list to each, steps
 * it and appends every row to one list. The table helpers and QueryRows are built on Query.
 */
#include "tests/support/raw_db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace ombreltest {

RawDb::RawDb(const std::string& path, bool write) {
  const int flags = write ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY;
  // sqlite3_errmsg reads the message from the handle the open call gave back; the destructor
  // closes that handle either way.
  if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << path << ": " << sqlite3_errmsg(db_);
  }
}

RawDb::~RawDb() { sqlite3_close(db_); }

int RawDb::Exec(const std::string& sql) {
  return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
}

Rows RawDb::Query(const std::string& sql, const std::vector<std::string>& parameters) {
  Rows rows;
  const char* next = sql.c_str();
  while (*next != '\0') {
    sqlite3_stmt* statement = nullptr;
    // next moves past the statement just compiled, so the loop walks a string of several
    // statements; one that fails to compile ends the query with the rows gathered so far.
    if (sqlite3_prepare_v2(db_, next, -1, &statement, &next) != SQLITE_OK) {
      ADD_FAILURE() << sqlite3_errmsg(db_) << " in " << sql;
      return rows;
    }
    if (statement == nullptr) continue;  // white space or a comment after the last statement
    const int count = sqlite3_bind_parameter_count(statement);
    // Each statement binds from parameters[0] again, so "SELECT ?; SELECT ?" with {"a"} gives
    // [["a"], ["a"]]; SQLITE_TRANSIENT has SQLite copy the text.
    for (int i = 0; i < count && i < static_cast<int>(parameters.size()); ++i) {
      sqlite3_bind_text(statement, i + 1, parameters[i].data(),
                        static_cast<int>(parameters[i].size()), SQLITE_TRANSIENT);
    }
    int step;
    while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(statement); ++i) {
        const unsigned char* text = sqlite3_column_text(statement, i);
        row.push_back(text ? reinterpret_cast<const char*>(text) : "<null>");
      }
      rows.push_back(std::move(row));
    }
    if (step != SQLITE_DONE) ADD_FAILURE() << sqlite3_errmsg(db_) << " in " << sql;
    sqlite3_finalize(statement);
    // A step error stops the loop here, after finalizing, so later statements never run.
    if (step != SQLITE_DONE) return rows;
  }
  return rows;
}

bool RawDb::TableExists(const std::string& name) {
  // count(*) always yields one row, whose text is "1" or "0".
  return Query("SELECT count(*) FROM sqlite_master WHERE type='table' AND name=?", {name})
             .at(0)
             .at(0) == "1";
}

std::vector<std::string> RawDb::TableNames() {
  std::vector<std::string> names;
  for (auto& row : Query("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name"))
    names.push_back(row[0]);
  return names;
}

std::string RawDb::TableSql(const std::string& name) {
  Rows rows = Query("SELECT sql FROM sqlite_master WHERE type='table' AND name=?", {name});
  return rows.empty() ? std::string() : rows[0][0];
}

Rows QueryRows(const std::string& path, const std::string& sql, bool write) {
  return RawDb(path, write).Query(sql);
}

}  // namespace ombreltest
