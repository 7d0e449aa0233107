#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/model/draft.h"
#include "core/model/message.h"
#include "core/session/object_manager.h"
#include "core/session/unsynced_marks.h"
#include "core/session/xmpp_message_sink.h"
#include "core/util/memory_cache.h"
#include "core/util/ordered_worker.h"

namespace sql {
class Record;
class Table;
}  // namespace sql

namespace ombrel {

class Director;
class MessageHandler;
class NumUnreadHandler;

// The messages of every channel and IM in the cache database (one table per conversation,
// "message_<conversation id>"), the unsent text of each conversation ("Drafts") and the
// messages sent from this client ("LocalMessageQueue"); sending, history and unread counts
// over the network; voice message files.
//
// Every cache operation takes the session's cache lock around its statements and releases
// it before it answers. A failing statement is logged in one line and answered with false,
// an empty result or null: these run on HTTP worker threads and the XMPP receive thread.
//
// The network operations return at once. Each calls its callback exactly once (the one
// exception is a late echo, see SendMessageW), on an HTTP worker thread or the XMPP client's
// thread, never under a lock of the core; an outcome known without the network (nothing to
// send, no XMPP client, a voice file already on disk) is answered at once on the calling
// thread. Work that a callback does in the cache is skipped once this manager is gone (its
// session ended), and the caller's callback is still called.
class ChatManager : public ObjectManager {
 public:
  using ResultCallback = std::function<void(bool ok, const std::string& error)>;
  using MessageList = std::vector<std::unique_ptr<Message>>;
  using SendCallback = std::function<void(bool ok, std::unique_ptr<Message> echo)>;
  using SyncCallback = std::function<void(bool ok, const std::string& error, MessageList messages,
                                          const std::string& latest_id, bool more)>;
  using SearchCallback = std::function<void(bool ok, const std::string& error, MessageList messages,
                                            std::vector<std::string> tokens)>;
  using MentionCallback =
      std::function<void(bool ok, const std::string& error, MessageList messages, int total)>;
  using DownloadCallback =
      std::function<void(bool ok, const std::string& path, const std::string& error)>;

  explicit ChatManager(Director* director);
  ~ChatManager() override;
  ChatManager(const ChatManager&) = delete;
  ChatManager& operator=(const ChatManager&) = delete;

  // Creates "Drafts" and "LocalMessageQueue" when missing; false when that fails. Sends an
  // earlier run left sending (it ended before their echo or time-out) are failed then, as a
  // time-out fails them: their copies keep state local and are not sent again by themselves
  // (most had reached the service; an echo with their tracking id takes their place when it
  // comes, see SaveEcho, and so does the service's copy in a page of history, see
  // UnsafeReplaceFailedCopiesByWindow: their window reaches to this start).
  bool InitOrDie();
  // The default Director's chat manager, or null.
  static ChatManager* DefaultManager();
  // The session's XMPP client stores through this: received messages with
  // SaveMessageToCache; the echo of a message this client sent, in one transaction with the
  // removal of its local copy ("local_<tracking id>") from the conversation and the local
  // queue; IMs are looked up in the session's IM manager, and the channel and IM lists are
  // loaded again through the channel and IM managers when a message names a conversation
  // the cache does not know. Messages that wait for those lists are kept in the table
  // "WaitingMessages", apart from the conversations, and what could not wait there is marked
  // beside the cache ("Waiting"). While this manager lives, a write through the sink holds it
  // back from going; once it has gone the sink does nothing. A write the cache refuses is kept
  // and stored again later (see "Writes the cache refused").
  std::shared_ptr<XmppMessageSink> MessageSink() const;

  // ---- Writes the cache refused
  //
  // A message received or sent (its local copy, its echo, its failure) has been shown, so it
  // is never dropped when the cache refuses it (another process holds the file's lock, the
  // disk is full): the write is kept in memory, in order, and stored again every
  // kUnstoredRetrySeconds and when the session ends; later writes wait behind it so that the
  // conversation keeps its order. Only the last try as the session ends waits for a lock; the
  // others give up at once, so that no thread waits for one while what it showed is unmarked
  // or while it holds the session's cache lock. The conversation is marked beside the cache
  // (UnsyncedMarks) while one of its writes waits, and stays marked when a write had to be
  // given up: more than the bound kept, one the cache refuses while it takes others, or one
  // still waiting when the session ends. SyncRecentMessagesWithServer fetches the marked
  // conversations again from the service, back to the oldest message they may lack.
  static constexpr unsigned kUnstoredRetrySeconds = 3;
  static constexpr size_t kMaxUnstoredWrites = 5000;
  static constexpr size_t kMaxUnstoredBytes = 16 * 1024 * 1024;
  // Conversations fetched again per sync, and pages of kSyncPageSize fetched for each at most.
  static constexpr size_t kMaxSyncedConversations = 50;
  static constexpr int kSyncPageSize = 100;
  static constexpr int kMaxSyncPages = 20;
  // Writes kept now (for tests).
  size_t UnstoredCount() const;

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
  // conversation to 0 (telling the unread handlers when notify is set). A mark the cache
  // refuses is kept and written again as refused messages are (false then; the counters are
  // cleared all the same: the user has read them). Without a cache nothing changes.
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

  // ---- Pages of a conversation for the program's message view. A message's place is its
  // time, then the order it was stored in within that second.
  struct MessagePlace {
    int64_t timestamp = 0;
    std::string message_id;
  };
  // At most `limit` messages just before `place` (with no place: the newest), or just after it
  // when `newer`; oldest first either way. *more (may be null) tells whether the conversation
  // holds further messages beyond the page in that direction. A place whose message is no
  // longer stored gives its whole second, so nothing of that second is skipped.
  MessageList FetchPageFromCache(const std::string& channel_id, const MessagePlace* place,
                                 bool newer, int limit, bool* more) const;

  // The view's reads and writes run on one worker of this manager, in the order they were
  // asked, never on the caller's thread; each answer reaches its callback on that worker,
  // outside every lock. When the manager goes, what is queued still runs first.
  using PageCallback = std::function<void(MessageList messages, bool more)>;
  void FetchPageInBackground(const std::string& channel_id, std::optional<MessagePlace> place,
                             bool newer, int limit, PageCallback callback) const;
  // MarkReadCursorForChannelInCache on the worker. Requests for a conversation that wait there
  // together become one, up to the latest time asked (notifying when any of them asked to).
  void MarkReadInBackground(const std::string& channel_id, int64_t timestamp, bool notify) const;

  // ---- Drafts: one per conversation.
  bool SaveDraftToCache(const Draft& draft) const;
  std::unique_ptr<Draft> FetchDraftFromCacheByChannelId(const std::string& channel_id) const;
  std::map<std::string, std::unique_ptr<Draft>> FetchDraftsFromCache() const;
  bool DeleteDraftFromCacheByChannelId(const std::string& channel_id) const;
  bool DeleteAllDraftsFromCache() const;
  // The same on the view's worker, in turn with its reads and writes; an answer reaches its
  // callback on that worker. A conversation's draft is kept, not replaced (a text is never
  // lost under another); one is deleted only while it still holds `content`. `kept` (may be
  // empty) hears whether the conversation's draft now holds the text: false where another
  // text holds it or the store failed.
  using DraftCallback = std::function<void(std::unique_ptr<Draft> draft)>;
  void KeepDraftInBackground(const Draft& draft,
                             std::function<void(bool kept)> kept = nullptr) const;
  void FetchDraftInBackground(const std::string& channel_id, DraftCallback callback) const;
  void DeleteDraftInBackground(const std::string& channel_id, const std::string& content) const;

  // ---- Local queue: messages sent from this client.

  // The value that means "every row" for the two operations below.
  static constexpr unsigned kAllLocalMessages = 4294967295u;

  bool SaveLocalMessageToCache(const Message& message) const;
  // Queued messages newer than `seconds` ago.
  std::vector<std::unique_ptr<Message>> FetchLocalMessagesNotDeliveredFromCache(
      unsigned seconds) const;
  bool DeleteLocalMessagesFromCache(unsigned seconds) const;
  bool DeleteAllLocalMessagesFromCache() const;

  // ---- Sending

  // Sends a text message over the session's XMPP client. A copy is stored as it leaves under
  // "local_<tracking id>" with state sending, in its conversation and in the local queue,
  // and kept until the server's echo (stored under the server's id) replaces it; a message
  // without a usable tracking id gets a new one. The callback gets (true, echo), or (false, null)
  // when no echo came within the XMPP client's connect time-out: the copy then keeps state local
  // and its queue row stays. Only after such a failure, the callback is called a second time with
  // (true, echo) if the echo still comes; the failed copy and its queue row are removed then. An
  // echo replaces the copy before it reaches the callback: the callback finds the echo in the
  // conversation and the copy gone (while the cache refuses writes, the echo is kept and its
  // conversation marked until the cache takes it, see "Writes the cache refused").
  // A text over kMaxTextCharacters is refused at once: (false, null), nothing stored or sent.
  void SendMessageW(const Message& message, SendCallback callback) const;
  // SendMessageW on the view's worker, in turn with its reads and writes: sends keep the order
  // they were asked in, and the caller's thread never waits for the copy to be stored.
  void SendMessageInBackground(const Message& message, SendCallback callback) const;
  // The longest text one message carries, in characters: the service ends the link on a
  // stanza much larger, and this leaves room for XML escapes of every character.
  static constexpr size_t kMaxTextCharacters = 10000;
  // A failed send's copy makes way for the service's copy of the same text from the user within
  // the send's window, from the send to its failure (see the history below): by this much either
  // side, for the difference of this machine's clock and the service's.
  static constexpr int64_t kSendWindowMarginSeconds = 10;
  // True when the UTF-8 text has at most kMaxTextCharacters characters.
  static bool TextFits(const std::string& text);
  // Posts through the REST service; the cache is not touched.
  void PostTextMessage(const std::string& channel_id, Message::ChannelType type,
                       const std::string& text, ResultCallback callback) const;

  // ---- History

  // One page of a conversation's history. A page with messages replaces the cached messages
  // of state normal within its time range, and failed copies of sends the service holds (see
  // UnsafeReplaceFailedCopiesByWindow), in one transaction with storing the page; ok
  // then tells whether both succeeded (on failure the cache is left as it was). Voice
  // messages of the page are downloaded in the background.
  void SyncMessagesWithServer(const std::string& channel_id, Message::ChannelType type,
                              const std::string& latest_id, int size, SyncCallback callback) const;
  // The user's recent messages of every conversation, stored in the cache; ok tells whether
  // the request and the storing succeeded. Then the conversations marked as missing messages
  // (see "Writes the cache refused") are fetched again, before the callback. A conversation
  // with messages that wait for the service's lists is left out: the XMPP client fetches it
  // once they are in.
  void SyncRecentMessagesWithServer(int size, ResultCallback callback) const;
  // The service's read cursor; the cache and the counters are not touched.
  void MarkAsRead(const std::string& channel_id, Message::ChannelType type, int64_t cursor,
                  ResultCallback callback) const;
  // Straight from the service; nothing is cached.
  void SearchMessages(const std::string& keyword, const std::string& ref_id, int page, int size,
                      SearchCallback callback) const;
  void MentionMessages(int page, int size, MentionCallback callback) const;

  // ---- Unread counters, in memory

  // Stores the service's counters of every conversation the session knows (its channels,
  // groups and IMs; other ids are skipped), telling the unread handlers once per conversation
  // (in id order).
  void GetNumUnreadFromServer(ResultCallback callback) const;
  _NumUnread NumUnreadInChannelFromMemCache(const std::string& channel_id) const;
  // Sums over every conversation.
  _NumUnread NumUnreadInCurrentTeam() const;
  // The smallest conversation id with messages that concern the user, or "".
  std::string FirstChannelHasUnreadMessage() const;

  // The XMPP client's handler lists (nothing happens without an XMPP client).
  void AddMessageHandler(MessageHandler* handler) const;
  void RemoveMessageHandler(MessageHandler* handler) const;
  void AddNumUnreadHandler(NumUnreadHandler* handler) const;
  void RemoveNumUnreadHandler(NumUnreadHandler* handler) const;

  // ---- Voice messages: ".amr" files under <voice path>/<team id>/<uid>/Voice

  // The folder, created when missing.
  std::string VoiceMessageBasePath() const;
  // Where a new recording goes: the folder, then the time in seconds, made unique within
  // this process so that two recordings never share a file.
  std::string VoiceMessagePathByCurrentTime() const;
  // "<folder>/<entity id>.amr", or "" when the message carries no entity whose id can be a
  // file name.
  std::string VoiceMessageSavePathWithMessage(const Message& message) const;
  // Uploads the recording at path as a voice file for the conversation ref_id; on success
  // the recording of that name in the voice folder is renamed after the new entity. A file
  // that cannot be read fails through the callback.
  void SendVoiceMessage(const std::string& path, const std::string& ref_id, bool is_channel,
                        ResultCallback callback) const;
  // Fetches the file of a voice message into the voice folder; a file already there is
  // answered at once. Messages of any other kind, or whose entity does not parse, are
  // ignored and the callback is not called.
  void DownloadVoiceMessage(const Message& message, DownloadCallback callback) const;

 private:
  class Sink;

  // The local copy of a message being sent, in its conversation and in the local queue, and
  // the time it was sent (see SendWindows).
  bool SaveSendingMessageToCache(const Message& message, int64_t sent_at) const;
  // The local id of a tracking id this client makes (a positive decimal number); false for
  // any other text.
  static bool LocalIdOfTrackingId(const std::string& tracking_id, std::string* local_id);
  bool SaveEcho(const Message& echo) const;
  // The local copy of a failed send keeps state local, in its conversation and in the queue; its
  // send's window ends at failed_at.
  bool MarkSentCopyFailed(const std::string& local_id, const std::string& channel_id,
                          int64_t failed_at) const;
  // See InitOrDie.
  void FailSendsOfEarlierRuns() const;
  // Lock held, inside the caller's transaction: SaveEcho's writes.
  void UnsafeSaveEcho(const Message& echo) const;
  // What the service said around a page of history: the message it was fetched before ("" for
  // the newest page) and whether older messages remain.
  struct PageEdges {
    std::string next_id;
    bool more = false;
  };
  // Under the cache lock and in one transaction: stores the page, removing the messages of
  // state normal within its time range that it no longer has (at its oldest and newest
  // second, those that belong to the pages before and after it stay).
  bool ReplaceMessagesInCache(const std::string& channel_id, const MessageList& messages,
                              const PageEdges& edges) const;
  // Lock held, inside the caller's transaction: stores one conversation's messages in the
  // order given, after what the cache holds of their seconds but before the rows of their
  // newest second that come after them; with edges, removes as ReplaceMessagesInCache. The
  // user's own messages take the place of failed copies first (UnsafeReplaceFailedCopies).
  bool UnsafeStorePage(const std::string& channel_id, const MessageList& page,
                       const PageEdges* edges) const;

  // A send that failed may have reached the service all the same (its echo lost with the link,
  // or with the run that sent it): each of the user's own messages in `page` that carries the
  // tracking id of a failed copy in its conversation removes that copy from the conversation and
  // the queue. The service's history names no tracking id: then, in each conversation the page
  // is stored into (channel_id's and those of its messages), see
  // UnsafeReplaceFailedCopiesByWindow. Lock held, inside the caller's transaction.
  void UnsafeReplaceFailedCopies(const std::string& channel_id, const MessageList& page) const;
  // A failed copy (with its window on disk) makes way for the user's own message of the
  // service, in the page or in the cache, with the same text and a time within the copy's send
  // window (kSendWindowMarginSeconds given either side), one to one: copies and messages are
  // paired in time order, and a copy left without a message stays. Where a message could be no
  // copy's, or a copy that may own one still waits for its echo, those copies all stay: a text
  // is never lost. The service's copies of this device's delivered sends are no failed copy's.
  void UnsafeReplaceFailedCopiesByWindow(const std::string& conversation, const MessageList& page,
                                         const std::string& uid) const;
  // "SendWindows": when each queued send left and failed, and the service's copies of this
  // device's delivered sends while a queued send's window holds their time; made when missing.
  // Lock held.
  sql::Table OpenSendWindows() const;
  // Forgets the delivered sends whose time no queued send's window holds any more, nor the
  // window of a send made now: at the start and with pages stored, never with an echo. Lock held.
  void UnsafeForgetDeliveredSends(sql::Table& windows) const;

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

  // ---- Writes the cache refused (chat_manager_unstored.cpp)
  enum class WriteKind {
    kReceived,     // SaveMessageToCache
    kSendingCopy,  // SaveSendingMessageToCache
    kEcho,         // SaveEcho
    kFailedCopy,   // MarkSentCopyFailed of the copy's id and conversation
    kReadMark,     // WriteReadMark of the conversation up to the message's time
  };
  struct Unstored {
    WriteKind kind;
    std::shared_ptr<const Message> message;
    uint64_t serial;  // in the order kept
    int64_t at;       // when the write was asked for, in seconds: a send's or failure's time
  };
  // Stores the message by its kind of write, unless writes kept before it wait (it then
  // waits behind them); true when it is in the cache now, false when it was kept (or there is
  // no cache).
  // With `meanwhile`, that runs first, under the lock every store and keep takes: a send's
  // stanza leaves while its copy is written, and its echo, stored through here, still finds it.
  bool StoreOrKeep(WriteKind kind, const Message& message,
                   const std::function<void()>& meanwhile = nullptr) const;
  bool Write(const Unstored& write) const;
  bool WriteReadMark(const std::string& channel_id, int64_t timestamp) const;
  // unstored_mutex_ held for the rest.
  // Stores the kept writes in order, up to the first the cache still refuses; with `probe`,
  // one refused while the write after it goes in is given up. Lets the lock go during each
  // write: the retry thread and the end of the manager only.
  void StoreUnstoredLocked(std::unique_lock<std::mutex>& lock, bool probe) const;
  void KeepLocked(Unstored write) const;
  // The write left the list (stored, or given up when `given_up`).
  void ForgetLocked(const Unstored& write, bool given_up) const;
  void RetryUnstored() const;
  // The marked conversations to fetch again, kMaxSyncedConversations at most.
  std::vector<UnsyncedMarks::Mark> MarksToSync() const;
  // Whether id names a channel, group or IM the session's lists hold; nullopt when the cache
  // could not be read.
  std::optional<bool> KnowsConversation(const std::string& id) const;
  // The mark of a conversation fetched again goes, unless a write of it waits.
  void SettleSynced(const std::string& conversation) const;
  // The conversation lacks messages from `since` on (the XMPP client let them go): marked, as a
  // write given up is, until a sync has fetched them. False when the mark could not be made.
  bool MarkToFetchAgain(const std::string& conversation, Message::ChannelType type,
                        int64_t since) const;
  // The recent sync's spans of time still to ask for, and what it kept so far.
  struct RecentSync;
  // Asks for the newest span left, halving a span whose answer is too large; at the end, the
  // marked conversations are fetched again and the caller is answered.
  static void SyncRecentSpans(const std::shared_ptr<Lifeline>& lifeline, const ChatManager* self,
                              const std::shared_ptr<RecentSync>& sync);
  // Fetches each conversation again, then calls done (outside every lock, also when the
  // manager has gone meanwhile).
  static void SyncAgain(const std::shared_ptr<Lifeline>& lifeline, const ChatManager* self,
                        const std::vector<UnsyncedMarks::Mark>& marks, std::function<void()> done);
  // Where a sync that stopped short of a mark goes on: before the oldest message it stored, kept
  // under ResumeKey with its time ("" - the newest - when none is kept or a write was lost since).
  // An entry of an earlier version holds the time alone: a message of that second in the cache.
  static std::string ResumeKey(const std::string& conversation);
  std::string ResumePoint(const UnsyncedMarks::Mark& mark) const;
  // A write of the conversation is lost, maybe newer than its resume point: the point goes, so
  // that the next sync pages from the newest again. unstored_mutex_ held.
  void DropResumeLocked(const std::string& conversation) const;
  // The serial of the conversation's latest loss, 0 when none is owed a sync from the newest.
  uint64_t LossSerial(const std::string& conversation) const;
  // A sync that began at LossSerial `losses` kept its point: stale no more, unless a write
  // was lost since.
  void ResumeKept(const std::string& conversation, uint64_t losses) const;
  // One page before before_id (the newest without), stored; then the next, until the mark's
  // time is reached (the mark then goes) or kMaxSyncPages were fetched (the next sync goes on
  // from the oldest of them). `losses` is LossSerial at the start: a write lost meanwhile keeps
  // the mark and leaves no resume point. `through`: the newest time its pages reached so far.
  static void SyncBackTo(const std::shared_ptr<Lifeline>& lifeline, const ChatManager* self,
                         const UnsyncedMarks::Mark& mark, const std::string& before_id, int pages,
                         int64_t through, uint64_t losses, std::function<void()> done);
  // True when a sync fetched every message of the conversation of that second through its
  // history.
  bool FetchedWholeAt(const std::string& conversation, int64_t second) const;

  // ---- Messages that wait for the service's lists (chat_manager_waiting.cpp), as the XMPP
  // client keeps them through the sink (see XmppMessageSink). Nothing waits for another
  // process's lock: the client marks what the cache refuses.
  int64_t KeepWaiting(const XmppMessageSink::Waiting& waiting) const;
  bool WaitingAfter(int64_t after, size_t limit, std::vector<XmppMessageSink::Waiting>* out) const;
  bool AdmitWaiting(int64_t seq, const Message& message, bool echo) const;
  bool DropWaiting(int64_t seq) const;
  // True when a message naming the conversation waits (or the cache cannot tell).
  bool HasWaiting(const std::string& conversation) const;
  // The seq of the newest message kept waiting: the service has every one up to it.
  int64_t WaitingThrough() const { return waiting_seq_.load(); }
  sql::Table& waiting() const;
  // The table made when missing, and the seq its newest row has.
  bool InitWaiting();

  mutable std::mutex unstored_mutex_;
  mutable std::condition_variable retry_wake_;
  mutable std::deque<Unstored> unstored_;
  mutable size_t unstored_bytes_ = 0;
  mutable uint64_t unstored_serial_ = 0;
  mutable std::map<std::string, size_t> unstored_per_conversation_;
  // Conversations that lost a write for good: their marks stay until a sync.
  mutable std::set<std::string> owed_syncs_;
  // Conversations whose resume point a lost write made stale, with the serial of the latest
  // loss: until a sync that began after it keeps a new point.
  mutable std::map<std::string, uint64_t> stale_resumes_;
  mutable uint64_t loss_serial_ = 0;
  mutable std::chrono::steady_clock::time_point next_retry_;
  mutable bool retry_stopping_ = false;
  mutable std::thread retry_thread_;
  // Beside the cache; made by InitOrDie.
  std::unique_ptr<UnsyncedMarks> marks_;

  std::string voice_path_;
  // Read cursors asked for and not written yet, by conversation: (time, notify).
  mutable std::mutex read_marks_mutex_;
  mutable std::map<std::string, std::pair<int64_t, bool>> read_marks_;
  // Last member: stopped (what is queued run) before anything its tasks use goes.
  mutable OrderedWorker view_worker_;
  std::unique_ptr<sql::Table> drafts_;
  std::unique_ptr<sql::Table> local_queue_;
  std::unique_ptr<sql::Table> waiting_;
  // The seq of the newest waiting message; written under the cache lock.
  mutable std::atomic<int64_t> waiting_seq_{0};
  // The newest seq when the session opened the cache: those up to it are an earlier run's;
  // under the cache lock.
  int64_t waiting_earlier_through_ = 0;
  // Beside the cache, for what could not wait in it; made by InitOrDie.
  std::unique_ptr<UnsyncedMarks> waiting_marks_;
};

}  // namespace ombrel
