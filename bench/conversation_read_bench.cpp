// The two reads a conversation's window makes, at 10,000 and at 1,000,000 cached messages:
// the latest page (20 messages, ChatManager::FetchMessagesFromCache) and the unread count
// (ChatManager::NumUnreadInChannelFromCache). Printed with the ratio of the large to the small
// conversation: a read that scans the table grows a hundredfold, one that goes through an
// index stays about the same.
//
// Each conversation is written before the session opens, by raw SQLite prepared inserts in one
// transaction, into a table of the layout the chat manager makes (as a cache written by an
// earlier version would be): the first read of the session is timed on its own, since it is
// the one that adds what the table lacks. All messages are read but the newest 20.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "core/model/message.h"
#include "core/session/chat_manager.h"
#include "core/session/director.h"
#include "tests/support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPage = 20;
constexpr int kUnread = 20;
constexpr int64_t kFirstTime = 1700000000;

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

bool Exec(sqlite3* db, const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &error) == SQLITE_OK) return true;
  std::fprintf(stderr, "%s: %s\n", sql, error ? error : "?");
  sqlite3_free(error);
  return false;
}

// The conversation's table as the chat manager lays it out, filled in one transaction.
bool WriteConversation(const std::string& path, const std::string& channel_id, int count) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return false;
  const std::string table = "message_" + channel_id;
  const std::string create =
      "CREATE TABLE " + table +
      " (messageId TEXT PRIMARY KEY, fromId TEXT NOT NULL, toId TEXT NOT NULL, sessionId TEXT, "
      "content TEXT, attachment TEXT, channelType INTEGER NOT NULL, timestamp INTEGER NOT NULL, "
      "type INTEGER NOT NULL, senderType INTEGER NOT NULL, visible INTEGER NOT NULL, markdown "
      "INTEGER NOT NULL, read INTEGER NOT NULL, uid TEXT NOT NULL, entityJson TEXT, isStarred "
      "INTEGER NOT NULL, preview TEXT NOT NULL, state INTEGER NOT NULL)";
  bool ok = Exec(db, "PRAGMA journal_mode=WAL") && Exec(db, create.c_str()) && Exec(db, "BEGIN");
  sqlite3_stmt* insert = nullptr;
  const std::string insert_sql =
      "INSERT INTO " + table +
      " VALUES (?, 'u2', 'c', '', ?, '', 1, ?, 1, 1, 1, 1, ?, 'u2', '', 0, ?, 0)";
  ok = ok && sqlite3_prepare_v2(db, insert_sql.c_str(), -1, &insert, nullptr) == SQLITE_OK;
  for (int i = 0; ok && i < count; ++i) {
    const std::string id = "m" + std::to_string(i);
    const std::string text = "message number " + std::to_string(i) + " of the conversation";
    sqlite3_bind_text(insert, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert, 3, kFirstTime + i);
    sqlite3_bind_int(insert, 4, i < count - kUnread ? 1 : 0);
    sqlite3_bind_text(insert, 5, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    ok = sqlite3_step(insert) == SQLITE_DONE;
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  ok = ok && Exec(db, "COMMIT");
  sqlite3_close(db);
  return ok;
}

// The median of `body`'s times, run at least 5 times and until about half a second is spent.
template <typename Body>
double MedianMs(Body body) {
  std::vector<double> times;
  const Clock::time_point start = Clock::now();
  while (times.size() < 5 || (MsSince(start) < 500 && times.size() < 2000)) {
    const Clock::time_point one = Clock::now();
    body();
    times.push_back(MsSince(one));
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

struct Figures {
  double write_ms = 0;
  double first_read_ms = 0;
  double page_ms = 0;
  double unread_ms = 0;
  bool ok = false;
};

Figures Measure(int count) {
  Figures f;
  ombreltest::TempDir dir;
  const std::string channel_id = "c" + std::to_string(count);
  const std::filesystem::path folder = dir.path() / "t1" / "u1";
  std::filesystem::create_directories(folder);
  Clock::time_point start = Clock::now();
  if (!WriteConversation((folder / "Ombrel.db").string(), channel_id, count)) return f;
  f.write_ms = MsSince(start);

  auto* director = new ombrel::Director;
  if (!director->Init(ombrel::User("u1", "ann", "Ann", "", "", ombrel::User::kStateDefault, false),
                      ombrel::Team("t1", "acme", "Acme"), 0, ombrel::Token("u1", "h", "x", "s"),
                      dir.path().string(), "", "bench", "3", "bench")) {
    std::fprintf(stderr, "cannot open the cache\n");
    delete director;
    return f;
  }
  ombrel::Director::ResetDefaultDirector(director);
  const ombrel::ChatManager* chat = ombrel::ChatManager::DefaultManager();

  int64_t newest = 0;
  bool more = false;
  auto page = [&] {
    return chat->FetchMessagesFromCache(channel_id, 0, std::numeric_limits<int64_t>::max(), kPage,
                                        &newest, &more, false);
  };
  start = Clock::now();
  const size_t first = page().size();
  f.first_read_ms = MsSince(start);
  const int unread = chat->NumUnreadInChannelFromCache(channel_id);
  f.ok =
      first == static_cast<size_t>(kPage) && newest == kFirstTime + count - 1 && unread == kUnread;
  if (!f.ok) {
    std::fprintf(stderr, "wrong answers at %d: page %zu, newest %lld, unread %d\n", count, first,
                 static_cast<long long>(newest), unread);
  }
  f.page_ms = MedianMs(page);
  f.unread_ms = MedianMs([&] { return chat->NumUnreadInChannelFromCache(channel_id); });
  ombrel::Director::ResetDefaultDirector(nullptr);
  return f;
}

}  // namespace

int main() {
  const int sizes[] = {10000, 1000000};
  Figures figures[2];
  for (int i = 0; i < 2; ++i) {
    figures[i] = Measure(sizes[i]);
    if (!figures[i].ok) return 1;
  }
  std::printf("conversation reads (median of repeated reads; %d unread, newest last):\n", kUnread);
  for (int i = 0; i < 2; ++i) {
    const Figures& f = figures[i];
    std::printf(
        "  %7d messages: written in %.0f ms; first read of the session %.3f ms; latest page of "
        "%d %.3f ms; unread count %.3f ms\n",
        sizes[i], f.write_ms, f.first_read_ms, kPage, f.page_ms, f.unread_ms);
  }
  std::printf("ratio 1,000,000 / 10,000: latest page %.2f, unread count %.2f\n",
              figures[1].page_ms / figures[0].page_ms, figures[1].unread_ms / figures[0].unread_ms);
  return 0;
}
