/*
 * Sends favourite requests to the Web API; for a message it first asks the chat manager to mark
 * the message in the cache, so the change shows before the service answers. The cached flag from
 * before the mark is read first. When the mark changed it, the old flag is bound into the
 * request's callback, so a refused request writes it back directly into the conversation's message
 * table, guarded by the lifeline. Flag reads and writes open that table by name under Locked and
 * do nothing when it does not exist. Other favourite types, and unstarring by star id, go straight
 * to the Web API.
 */
#include "core/session/star_manager.h"

#include <utility>

#include "core/net/web_api.h"
#include "core/session/chat_manager.h"
#include "core/session/director.h"
#include "core/storage/sql.h"
#include "core/util/log.h"

namespace ombrel {
namespace {

const char kTimestampKey[] = "starTimestamp";

// The one column read here of the chat manager's conversation table ("message_" + the
// conversation id), whose rows are keyed by "messageId".
const char kMessageTablePrefix[] = "message_";
// Only isStarred is declared, so the Table object knows just that column; the statements below are
// written out by hand and passed to run.
const sql::Field kStarFlagFields[] = {
    sql::Field("isStarred", sql::kTypeBool, sql::kFlagNotNull),
    sql::Field(sql::kUseEnd),
};

// Callers may pass an empty callback; the Web API requires one.
StarManager::ResultCallback Guarded(StarManager::ResultCallback callback) {
  // The wrapper itself is never empty; the check for an empty callback moves inside it.
  return [callback = std::move(callback)](bool ok, const std::string& error) {
    if (callback) callback(ok, error);
  };
}

}  // namespace

StarManager::StarManager(Director* director) : ObjectManager(director, "StarManager") {}

// Waits for a put-back that is running before the manager goes, and makes later put-backs skip
// their write.
StarManager::~StarManager() { EndLifeline(); }

// There is no table of its own to create, so this cannot fail.
bool StarManager::InitOrDie() { return true; }

const StarManager* StarManager::DefaultManager() {
  Director* director = Director::DefaultDirector();
  return director ? director->star_manager() : nullptr;
}

bool StarManager::UpdateTimestamp(int64_t timestamp) const {
  return UpdateTimestampForKey(timestamp, kTimestampKey);
}

int64_t StarManager::LastTimestamp() const { return LastTimestampForKey(kTimestampKey); }

// ---- The message's flag in its conversation

std::optional<bool> StarManager::CachedStarFlag(const std::string& channel_id,
                                                const std::string& message_id) const {
  return Locked("CachedStarFlag", std::optional<bool>(), [&]() -> std::optional<bool> {
    // The table name is the prefix plus the conversation id, e.g. channel id C1 gives message_C1.
    sql::Table table(MainDatabaseHandler(), kMessageTablePrefix + channel_id, kStarFlagFields);
    // A conversation that was never cached has no table: the answer is "not cached", not an error.
    if (!table.exists()) return std::nullopt;
    // The name is quoted as an identifier because the channel id becomes part of it; the message
    // id goes through sql::Equals.
    table.run("SELECT isStarred FROM " + sql::QuoteIdentifier(table.name()) + " WHERE " +
              sql::Equals("messageId", message_id));
    if (table.recordCount() == 0) return std::nullopt;
    // Any non-zero stored value counts as starred.
    return table.recordAt(0)->numberNamed("isStarred") != 0;
  });
}

void StarManager::SetCachedStarFlag(const std::string& channel_id, const std::string& message_id,
                                    bool star) const {
  Locked("SetCachedStarFlag", false, [&] {
    sql::Table table(MainDatabaseHandler(), kMessageTablePrefix + channel_id, kStarFlagFields);
    // Also false when the table is missing; the caller cannot tell this apart from an update,
    // because the result of Locked is dropped.
    if (!table.exists()) return false;
    return table.run("UPDATE " + sql::QuoteIdentifier(table.name()) + " SET isStarred=" +
                     (star ? "1" : "0") + " WHERE " + sql::Equals("messageId", message_id));
  });
}

std::optional<bool> StarManager::MarkMessage(const std::string& channel_id,
                                             const std::string& message_id, bool star) const {
  const int64_t now = NowSeconds();
  // Read in its own Locked scope before the mark, which the chat manager makes separately.
  const std::optional<bool> before = CachedStarFlag(channel_id, message_id);
  // Called on the caller's thread, which holds the session; no lock is held here.
  ChatManager* chat = director() ? director()->chat_manager() : nullptr;
  // Without a chat manager nothing is marked, yet the earlier flag is still returned, and a
  // put-back would only rewrite the same value.
  if (chat) chat->StarMessage(channel_id, message_id, star, now);
  return before;
}

StarManager::ResultCallback StarManager::PutBackOnFailure(const std::string& channel_id,
                                                          const std::string& message_id,
                                                          std::optional<bool> before,
                                                          ResultCallback callback) const {
  std::shared_ptr<Lifeline> lifeline = this->lifeline();
  const StarManager* self = this;
  // channel_id and message_id are captured by value, because the callback runs later on a worker
  // thread after the caller's strings may be gone.
  return [lifeline, self, channel_id, message_id, before, callback = std::move(callback)](
             bool ok, const std::string& error) {
    // The chat manager may already be gone with the session; the flag is put back through
    // the cache this manager reaches while it lives.
    if (!ok && before) {
      // Writes the earlier flag straight into the table, without going through the chat manager.
      WhileAlive(lifeline, [&] { self->SetCachedStarFlag(channel_id, message_id, *before); });
    }
    if (callback) callback(ok, error);
  };
}

// ---- Network

void StarManager::GetStarredItems(int page, int size, StarListCallback callback) const {
  WebApi::Api()->GetStarredItems(page, size,
                                 [callback = std::move(callback)](bool ok, const std::string& error,
                                                                  StarList stars, int total) {
                                   if (callback) callback(ok, error, std::move(stars), total);
                                 });
}

void StarManager::StarItem(Star::Type type, const std::string& channel_id,
                           const std::string& item_id, ResultCallback callback) const {
  // Only message stars touch the cache; other types are sent with the item id, and channel_id is
  // not used.
  if (type != Star::kTypeMessage) {
    WebApi::Api()->PostToStarItem(type, item_id, Guarded(std::move(callback)));
    return;
  }
  const std::optional<bool> before = MarkMessage(channel_id, item_id, true);
  // Nothing to put back when the message was not cached or was starred already.
  const std::optional<bool> put_back = before && !*before ? before : std::nullopt;
  WebApi::Api()->PostToStarItem(
      type, item_id, PutBackOnFailure(channel_id, item_id, put_back, std::move(callback)));
}

void StarManager::UnstarItem(const std::string& star_id, ResultCallback callback) const {
  // Nothing cached changes, so nothing needs putting back.
  WebApi::Api()->DeleteStarredItem(star_id, Guarded(std::move(callback)));
}

void StarManager::UnstarMessage(const std::string& channel_id, const std::string& message_id,
                                ResultCallback callback) const {
  const std::optional<bool> before = MarkMessage(channel_id, message_id, false);
  // The mirror of StarItem: only a message cached as starred is set back to true on failure.
  const std::optional<bool> put_back = before && *before ? before : std::nullopt;
  // Only message_id goes to the service; channel_id is used only for the cache.
  WebApi::Api()->DeleteStarredMessage(
      message_id, PutBackOnFailure(channel_id, message_id, put_back, std::move(callback)));
}

}  // namespace ombrel
