// Messages stored per second through the chat cache, against raw SQLite prepared inserts of
// the same rows in one transaction with SQLite's defaults (a rollback journal, full syncing),
// in the same run. For comparison it also prints raw SQLite with the cache's journal settings
// (a write-ahead log, normal syncing), with and without the cache's two indexes.
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/model/message.h"
#include "core/session/chat_manager.h"
#include "core/session/director.h"
#include "tests/support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

// Each round writes this many rows, and a rate is kMessages / seconds: 20,000 rows saved in 0.5 s
// give 40,000 messages/s.
constexpr int kMessages = 20000;
// Only the fastest of these rounds is kept (the maximum rate), not their mean, so one slow round
// from disk or load does not pull the figure down.
constexpr int kRounds = 5;

// Ids combine the round and the index ("m0_0" … "m4_19999"), so no id repeats across rounds and
// each round inserts new rows rather than replacing earlier ones; timestamps run 1765540000 + i
// and do repeat across rounds.
std::vector<std::unique_ptr<ombrel::Message>> MakeMessages(int round) {
  std::vector<std::unique_ptr<ombrel::Message>> messages;
  for (int i = 0; i < kMessages; ++i) {
    auto m =
        ombrel::Message::TextMessageForChannel("c1", "message text number " + std::to_string(i));
    m->set_message_id("m" + std::to_string(round) + "_" + std::to_string(i));
    m->set_timestamp(1765540000 + i);
    messages.push_back(std::move(m));
  }
  return messages;
}

// Installs a director over `root` as the default, so the chat manager writes into that folder's
// cache, then saves a fresh batch each round; returns 0 when the cache cannot be opened, which
// makes every ratio in main print 0.
double ChatCacheRate(const std::string& root) {
  auto* director = new ombrel::Director;
  ombrel::User me("u1", "ann", "Ann", "", "", ombrel::User::kStateDefault, false);
  if (!director->Init(me, ombrel::Team("t1", "acme", "Acme"), 0, ombrel::Token("u1", "h", "x", "s"),
                      root, "", "bench", "3", "bench")) {
    std::fprintf(stderr, "cannot open the cache\n");
    return 0;
  }
  ombrel::Director::ResetDefaultDirector(director);
  // The manager is fetched only after the director has been made the default.
  const ombrel::ChatManager* chat = ombrel::ChatManager::DefaultManager();
  double best = 0;
  for (int round = 0; round < kRounds; ++round) {
    // The batch is built before the clock starts, so only the save is timed.
    auto messages = MakeMessages(round);
    auto start = Clock::now();
    // A failed save is reported on stderr, but its time still counts toward the rate.
    if (!chat->SaveMessagesToCache(messages, 0)) std::fprintf(stderr, "save failed\n");
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    best = std::max(best, kMessages / seconds);
  }
  // Clears the default director, so `chat` is not used past this point.
  ombrel::Director::ResetDefaultDirector(nullptr);
  return best;
}

// The same 18 columns, bound as parameters of one prepared statement; with_indexes adds the
// two indexes the chat manager keeps on every conversation table, cache_journal the cache's
// journal and sync settings (otherwise SQLite's defaults).
double RawSqliteRate(const std::string& path, bool with_indexes, bool cache_journal) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  if (cache_journal) {
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL", nullptr, nullptr,
                 nullptr);
  }
  sqlite3_exec(db,
               "CREATE TABLE message_c1 (messageId TEXT PRIMARY KEY, fromId TEXT NOT NULL, "
               "toId TEXT NOT NULL, sessionId TEXT, content TEXT, attachment TEXT, channelType "
               "INTEGER NOT NULL, timestamp INTEGER NOT NULL, type INTEGER NOT NULL, senderType "
               "INTEGER NOT NULL, visible INTEGER NOT NULL, markdown INTEGER NOT NULL, read "
               "INTEGER NOT NULL, uid TEXT NOT NULL, entityJson TEXT, isStarred INTEGER NOT NULL, "
               "preview TEXT NOT NULL, state INTEGER NOT NULL)",
               nullptr, nullptr, nullptr);
  if (with_indexes) {
    // The second index is partial (read=0), so it holds only unread rows.
    sqlite3_exec(db,
                 "CREATE INDEX index_time_message_c1 ON message_c1 (timestamp); CREATE INDEX "
                 "index_unread_message_c1 ON message_c1 (timestamp) WHERE read=0",
                 nullptr, nullptr, nullptr);
  }
  sqlite3_stmt* insert = nullptr;
  // One placeholder per column, in the table's column order; OR REPLACE matches the cache's
  // handling of a repeated id.
  sqlite3_prepare_v2(db,
                     "INSERT OR REPLACE INTO message_c1 VALUES "
                     "(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
                     -1, &insert, nullptr);
  double best = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto messages = MakeMessages(round);
    auto start = Clock::now();
    // BEGIN and COMMIT sit inside the timed span, so the commit's journal and sync cost is part of
    // each round's rate.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (const auto& m : messages) {
      // The getters' results are held in locals so their c_str() stays valid until binding;
      // SQLITE_TRANSIENT makes SQLite copy each value, so the locals need not outlive the step.
      const std::string id = m->message_id(), from = m->from_id(), to = m->to_id(),
                        session = m->session_id(), content = m->content(),
                        attachment = m->attachment_json(), uid = m->uid(),
                        entity = m->entity_json(), preview = m->preview();
      // Parameters are numbered from 1 and bound in column order; after the 18th bind, c is 19.
      int c = 1;
      sqlite3_bind_text(insert, c++, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, c++, from.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, c++, to.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, c++, session.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, c++, content.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, c++, attachment.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(insert, c++, m->channel_type());
      sqlite3_bind_int64(insert, c++, m->timestamp());
      sqlite3_bind_int64(insert, c++, m->content_type());
      sqlite3_bind_int64(insert, c++, m->sender_type());
      sqlite3_bind_int64(insert, c++, m->is_visible());
      sqlite3_bind_int64(insert, c++, m->markdown());
      sqlite3_bind_int64(insert, c++, m->is_read());
      sqlite3_bind_text(insert, c++, uid.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, c++, entity.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(insert, c++, m->is_star());
      sqlite3_bind_text(insert, c++, preview.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(insert, c++, m->state());
      sqlite3_step(insert);
      // Reset lets the same prepared statement run the next row; each value is bound again before
      // the next step.
      sqlite3_reset(insert);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    best = std::max(best, kMessages / seconds);
  }
  sqlite3_finalize(insert);
  sqlite3_close(db);
  return best;
}

}  // namespace

int main() {
  ombreltest::TempDir dir;
  // The cache's folder and the three raw files all sit in one temporary directory that is removed
  // when `dir` goes.
  const double cache = ChatCacheRate(dir.path().string());
  const double raw = RawSqliteRate(dir.File("raw.db"), false, false);
  const double raw_log = RawSqliteRate(dir.File("raw_log.db"), false, true);
  const double raw_indexed = RawSqliteRate(dir.File("raw_indexed.db"), true, true);
  // Guards against a zero baseline: cache 30,000/s against raw 60,000/s gives 0.50, and a baseline
  // of 0 gives 0.
  const auto ratio = [&](double baseline) { return baseline > 0 ? cache / baseline : 0.0; };
  std::printf(
      "chat cache: %.0f messages/s (SaveMessagesToCache of one conversation, best of %d batches "
      "of %d)\n",
      cache, kRounds, kMessages);
  std::printf(
      "baseline: raw SQLite prepared inserts in one transaction, SQLite's defaults (rollback "
      "journal, full sync): %.0f messages/s\n",
      raw);
  std::printf("raw SQLite, the cache's journal (write-ahead log, normal sync): %.0f messages/s\n",
              raw_log);
  std::printf(
      "raw SQLite, the cache's journal and the conversation's two indexes: %.0f "
      "messages/s\n",
      raw_indexed);
  // The figure the goal is set against (at least 0.5): compare medians of quiet runs, as every
  // figure here moves with the disk and the machine's load. The two below only tell where the
  // rest goes (the cache's journal, then its indexes).
  std::printf("ratio (chat cache / baseline, the figure to judge): %.2f\n", ratio(raw));
  std::printf("ratio (chat cache / raw SQLite with the cache's journal): %.2f\n", ratio(raw_log));
  std::printf("ratio (chat cache / raw SQLite with the cache's journal and indexes): %.2f\n",
              ratio(raw_indexed));
  return 0;
}
