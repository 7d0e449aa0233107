#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/model/draft.h"
#include "core/model/message.h"
#include "core/session/object_manager.h"

namespace sql {
class Record;
class Table;
}  // namespace sql

namespace ombrel {

class Director;

// The messages of every channel and IM in the cache database (one table per conversation,
// "message_<conversation id>"), the unsent text of each conversation ("Drafts") and the
// messages sent from this client ("LocalMessageQueue").
//
// Every operation takes the session's cache lock around its statements and releases it
// before it answers. A failing statement is logged in one line and answered with false, an
// empty result or null: these run on HTTP worker threads and the XMPP receive thread.
class ChatManager : public ObjectManager {
 public:
  explicit ChatManager(Director* director);
  ~ChatManager() override;
  ChatManager(const ChatManager&) = delete;
  ChatManager& operator=(const ChatManager&) = delete;

  // Creates "Drafts" and "LocalMessageQueue" when missing; false when that fails.
  bool InitOrDie();
  // The default Director's chat manager, or null.
  static ChatManager* DefaultManager();

  // "message_last_time_stamp" in the key-value table.
  bool UpdateTimestamp(int64_t timestamp) const override;
  int64_t LastTimestamp() const override;

  // Root folder of voice files; set once by the session before it is shared.
  void set_voice_message_cache_path(const std::string& path) { voice_path_ = path; }

  // ---- Messages, in the table of their conversation. The int64_t arguments of the save
  // and insert operations are not used.

  // Insert-or-replace; a message without an id is stored under "local_<timestamp>".
  bool SaveMessageToCache(const Message& message, int64_t timestamp) const;
  // Adds the message unless a row with its id exists.
  bool InsertMessageIntoCache(const Message& message, int64_t timestamp) const;
  // Every message as SaveMessageToCache, in one transaction: all are stored or none.
  bool SaveMessagesToCache(const std::vector<std::unique_ptr<Message>>& messages,
                           int64_t timestamp) const;
  // At most `limit` messages with from <= timestamp <= to, the newest ones, returned oldest
  // first unless keep_descending. When any come back, *newest gets the newest timestamp
  // and *has_more whether the limit was reached (either pointer may be null).
  std::vector<std::unique_ptr<Message>> FetchMessagesFromCache(const std::string& channel_id,
                                                               int64_t from, int64_t to, int limit,
                                                               int64_t* newest, bool* has_more,
                                                               bool keep_descending) const;
  // A message with the greatest timestamp, or null.
  std::unique_ptr<Message> FetchLastMessageFromCache(const std::string& channel_id) const;
  // Removes the messages with from <= timestamp <= to (and the given state).
  bool DeleteMessagesFromCache(const std::string& channel_id, int64_t from, int64_t to) const;
  bool DeleteMessagesFromCache(const std::string& channel_id, int64_t from, int64_t to,
                               Message::State state) const;
  // Messages not read yet; 0 when the count fails.
  int NumUnreadInChannelFromCache(const std::string& channel_id) const;
  // Marks every message up to `timestamp` read, then sets both unread counters of the
  // conversation to 0 (telling the unread handlers when notify is set). The counters are
  // left alone when the update fails.
  bool MarkReadCursorForChannelInCache(const std::string& channel_id, int64_t timestamp,
                                       bool notify) const;
  bool StarMessage(const std::string& channel_id, const std::string& message_id, bool star,
                   int64_t timestamp) const;
  bool UpdateMessageStateById(const std::string& message_id, Message::State state,
                              const std::string& channel_id) const;
  // Removes the local copy from the conversation and from the local queue: the delivered
  // message is stored under its server id.
  bool MarkMessageAsDeliveredById(const std::string& message_id,
                                  const std::string& channel_id) const;
  // The row of the message's id (or "local_<timestamp>" without one) is removed, or
  // rewritten with the message.
  bool MarkMessageAsDelivered(const Message& message, bool remove) const;

  // ---- Drafts: one per conversation.
  bool SaveDraftToCache(const Draft& draft) const;
  std::unique_ptr<Draft> FetchDraftFromCacheByChannelId(const std::string& channel_id) const;
  std::map<std::string, std::unique_ptr<Draft>> FetchDraftsFromCache() const;
  bool DeleteDraftFromCacheByChannelId(const std::string& channel_id) const;
  bool DeleteAllDraftsFromCache() const;

  // ---- Local queue: messages sent from this client.

  // The value that means "every row" for the two operations below.
  static constexpr unsigned kAllLocalMessages = 4294967295u;

  bool SaveLocalMessageToCache(const Message& message) const;
  // Queued messages newer than `seconds` ago.
  std::vector<std::unique_ptr<Message>> FetchLocalMessagesNotDeliveredFromCache(
      unsigned seconds) const;
  bool DeleteLocalMessagesFromCache(unsigned seconds) const;
  bool DeleteAllLocalMessagesFromCache() const;

 private:
  // Runs body under the cache lock; a failing statement is logged and answers fallback.
  template <typename T, typename Body>
  T Locked(const char* operation, T fallback, Body body) const;

  // The conversation's table ("message_" + its id), created when it does not exist yet.
  // Lock held.
  sql::Table OpenMessageTable(const std::string& channel_id) const;
  // Lock held: SaveMessageToCache without taking the lock.
  bool UnsafeSaveMessageToCache(const Message& message) const;
  sql::Table& drafts() const;
  sql::Table& local_queue() const;

  static sql::Record RecordByMessage(const sql::Table& table, const Message& message);
  static std::unique_ptr<Message> MessageFromRecord(const sql::Record& record);
  static sql::Record RecordByRecentMessage(const sql::Table& table, const Draft& draft);
  static std::unique_ptr<Draft> DraftFromRecord(const sql::Record& record);

  std::string voice_path_;
  std::unique_ptr<sql::Table> drafts_;
  std::unique_ptr<sql::Table> local_queue_;
};

}  // namespace ombrel
