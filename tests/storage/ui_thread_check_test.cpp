/*
 * Tests that, once a thread is registered as the UI thread and a handler is set, cache statements
 * run on that thread reach the handler as their SQL text. Worker threads, an allowance scope and
 * an unset handler produce no handler calls. The fixture registers the current thread and installs
 * Record, which appends to a shared list under a mutex. The tests drive storage calls through
 * UseCache and read the list back through Refused.
 */
#include "core/storage/ui_thread_check.h"

#include <gtest/gtest.h>

#include <cctype>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/storage/sql.h"
#include "tests/support/temp_dir.h"

namespace {

const sql::Field kNotes[] = {
    sql::Field("id", sql::kTypeText, 0),
    sql::Field("text", sql::kTypeText, 0),
    sql::Field(sql::kUseEnd),
};

std::mutex g_mutex;
// Guarded by g_mutex, because the handler may be called from another thread than the one reading
// the list.
std::vector<std::string> g_refused;

void Record(const std::string& statement) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_refused.push_back(statement);
}

std::vector<std::string> Refused() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_refused;
}

// Opens a cache file, makes a table, writes, reads and asks for a table: every way the
// storage layer reaches SQLite.
void UseCache(const std::string& path) {
  sql::Database db;
  db.open(path);
  sql::Table table(db.handle(), "notes", kNotes);
  table.createIfMissing();
  sql::Record record(&table.fieldSet());
  record.setText("id", "n1");
  record.setText("text", "hello");
  table.insertRecord(record);
  table.selectWhere(sql::Equals("id", "n1"));
  table.run("SELECT count(*) FROM notes");
  table.exists();
}

class UiThreadCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Cleared without the lock: no other thread runs during SetUp.
    g_refused.clear();
    ombrel::RegisterUiThread();
    ombrel::SetCacheCallOnUiThreadHandler(Record);
  }
  void TearDown() override {
    ombrel::SetCacheCallOnUiThreadHandler(nullptr);
    // A default-constructed id matches no running thread, so no UI thread remains registered for
    // later tests.
    ombrel::RegisterUiThread(std::thread::id());
  }

  ombreltest::TempDir dir_;
};

TEST_F(UiThreadCheckTest, EveryCacheStatementOnTheUiThreadReachesTheHandlerByItsText) {
  UseCache((dir_.path() / "ui.db").string());
  const std::vector<std::string> refused = Refused();
  const auto lower = [](std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  };
  // Matching ignores case, so "open " matches "OPEN …" as well; a part needs only to appear inside
  // any one recorded statement.
  const auto seen = [&](const std::string& part) {
    for (const std::string& statement : refused) {
      if (lower(statement).find(lower(part)) != std::string::npos) return true;
    }
    return false;
  };
  for (const char* part :
       {"open ", "CREATE TABLE", "INSERT", "SELECT count(*) FROM notes", "'n1'", "select 1 from"}) {
    EXPECT_TRUE(seen(part)) << part;
  }
}

TEST_F(UiThreadCheckTest, WorkersAllowedScopesAndTheProductWithoutHandlerPassUnseen) {
  // The worker is not the registered thread, so its calls must not reach Record.
  std::thread worker([&] { UseCache((dir_.path() / "worker.db").string()); });
  worker.join();
  EXPECT_TRUE(Refused().empty());

  {
    ombrel::ScopedCacheOnUiThreadAllowed allowed;
    UseCache((dir_.path() / "allowed.db").string());
  }
  EXPECT_TRUE(Refused().empty());

  ombrel::SetCacheCallOnUiThreadHandler(nullptr);
  UseCache((dir_.path() / "product.db").string());
  EXPECT_TRUE(Refused().empty());

  // The allowance ended with its scope.
  ombrel::SetCacheCallOnUiThreadHandler(Record);
  UseCache((dir_.path() / "after.db").string());
  EXPECT_FALSE(Refused().empty());
}

}  // namespace
