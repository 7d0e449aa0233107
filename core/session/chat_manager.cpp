#include "core/session/chat_manager.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <tuple>

#include "core/model/channel.h"
#include "core/model/im.h"
#include "core/model/user.h"
#include "core/session/channel_manager.h"
#include "core/session/director.h"
#include "core/session/im_manager.h"
#include "core/session/team_roster.h"
#include "core/session/xmpp_client.h"
#include "core/storage/sql.h"
#include "core/util/log.h"
#include "core/util/memory_cache.h"
#include "core/util/unique_id.h"

namespace ombrel {
namespace {

const char kTimestampKey[] = "message_last_time_stamp";
const char kMessageTablePrefix[] = "message_";
const char kDraftsTable[] = "Drafts";
const char kLocalQueueTable[] = "LocalMessageQueue";
// The service's answer to a request for the IM with someone who is not a member of the team.
const char kImPartnerNotFound[] = "NOT_FOUND";
const char kSendWindowsTable[] = "SendWindows";

// The columns of every conversation's table and of the local queue.
const sql::Field kMessageFields[] = {
    sql::Field("messageId", sql::kTypeText, sql::kFlagPrimaryKey),
    sql::Field("fromId", sql::kTypeText, sql::kFlagNotNull),
    sql::Field("toId", sql::kTypeText, sql::kFlagNotNull),
    sql::Field("sessionId", sql::kTypeText, 0),
    sql::Field("content", sql::kTypeText, 0),
    sql::Field("attachment", sql::kTypeText, 0),
    sql::Field("channelType", sql::kTypeInteger, sql::kFlagNotNull),
    sql::Field("timestamp", sql::kTypeInteger, sql::kFlagNotNull),
    sql::Field("type", sql::kTypeInteger, sql::kFlagNotNull),
    sql::Field("senderType", sql::kTypeInteger, sql::kFlagNotNull),
    sql::Field("visible", sql::kTypeBool, sql::kFlagNotNull),
    sql::Field("markdown", sql::kTypeBool, sql::kFlagNotNull),
    sql::Field("read", sql::kTypeBool, sql::kFlagNotNull),
    sql::Field("uid", sql::kTypeText, sql::kFlagNotNull),
    sql::Field("entityJson", sql::kTypeText, 0),
    sql::Field("isStarred", sql::kTypeBool, sql::kFlagNotNull),
    sql::Field("preview", sql::kTypeText, sql::kFlagNotNull),
    sql::Field("state", sql::kTypeInteger, sql::kFlagNotNull),
    sql::Field(sql::kUseEnd),
};

// What the reads of a conversation use: the latest page and time ranges go by time; the
// unread count and the read cursor look only at the unread messages, usually few.
const sql::Index kMessageIndexes[] = {
    {"index_time", "timestamp", nullptr},
    {"index_unread", "timestamp", "read=0"},
    {nullptr, nullptr, nullptr},
};

// Every conversation table has the same columns: one field set for all of them. Never
// destroyed (as the send windows' below): HTTP workers and the XMPP thread may still open tables
// while statics are destroyed at exit.
const std::shared_ptr<const sql::FieldSet>& MessageFieldSet() {
  static const auto* fields = new std::shared_ptr<const sql::FieldSet>(
      std::make_shared<const sql::FieldSet>(kMessageFields));
  return *fields;
}

const sql::Field kDraftFields[] = {
    sql::Field("channelId", sql::kTypeText, sql::kFlagPrimaryKey),
    sql::Field("content", sql::kTypeText, 0),
    sql::Field("timestamp", sql::kTypeInteger, sql::kFlagNotNull),
    sql::Field(sql::kUseEnd),
};

// When each send in the local queue left (sentAt) and when it failed (failedAt, 0 while it waits
// for its echo), in seconds of this machine's clock: a failed send may have reached the service
// all the same, and only a message the service holds from within that time can be its.
const sql::Field kSendWindowFields[] = {
    sql::Field("messageId", sql::kTypeText, sql::kFlagPrimaryKey),
    sql::Field("sentAt", sql::kTypeInteger, sql::kFlagNotNull),
    sql::Field("failedAt", sql::kTypeInteger, sql::kFlagNotNull),
    sql::Field(sql::kUseEnd),
};

const std::shared_ptr<const sql::FieldSet>& SendWindowFieldSet() {
  static const auto* fields = new std::shared_ptr<const sql::FieldSet>(
      std::make_shared<const sql::FieldSet>(kSendWindowFields));
  return *fields;
}

// failedAt of a delivered send's service copy, kept under the service's id with its time in sentAt
// while a queued send's window holds that time.
constexpr int64_t kDelivered = -1;

// Whether any send failed, the delivered sends' copies by time, and the queued sends' windows
// are each one look into this index, never a read of the whole table.
const sql::Index kSendWindowIndexes[] = {
    {"index_failed", "failedAt, sentAt", nullptr},
    {nullptr, nullptr, nullptr},
};

// The longest a send a killed run left may have reached the service after it left: the XMPP
// client's time-out (59 s, 30 s as the windows connect) once for each link it may go out on
// (three at most, see kMaxLinksLostPerSend), though the client fails it at its first time-out.
// Its window ends there, or at the next start if that came sooner: not an hour later, when the
// same text written from another device would take the place of a copy that was never sent.
constexpr int64_t kLongestSendSeconds = 3 * 60;

sql::Record WindowRecord(const sql::Table& windows, const std::string& id, int64_t at,
                         int64_t failed_at) {
  sql::Record record(&windows.fieldSet());
  record.setText("messageId", id);
  record.setInt64("sentAt", at);
  record.setInt64("failedAt", failed_at);
  return record;
}

// A queued copy of a conversation with its send's window (null for a copy queued without one).
const sql::Field kQueuedCopyFields[] = {
    sql::Field("messageId", sql::kTypeText, 0),   sql::Field("state", sql::kTypeInteger, 0),
    sql::Field("content", sql::kTypeText, 0),     sql::Field("sentAt", sql::kTypeInteger, 0),
    sql::Field("failedAt", sql::kTypeInteger, 0), sql::Field(sql::kUseEnd),
};

const sql::Field kEdgeRowFields[] = {
    sql::Field("messageId", sql::kTypeText, 0),
    sql::Field("state", sql::kTypeInteger, 0),
    sql::Field("rowid", sql::kTypeInteger, 0),
    sql::Field(sql::kUseEnd),
};

const sql::Field kRowidFields[] = {
    sql::Field("rowid", sql::kTypeInteger, 0),
    sql::Field(sql::kUseEnd),
};

const sql::Field kCountField[] = {
    sql::Field("count", sql::kTypeInteger, 0),
    sql::Field(sql::kUseEnd),
};

// The local-queue rows newer than `seconds` ago; "" (every row) for kAllLocalMessages.
// 64-bit, so a large span reaches back before 1970 instead of wrapping.
std::string LocalQueueCondition(unsigned seconds) {
  if (seconds == ChatManager::kAllLocalMessages) return std::string();
  return "timestamp>" + std::to_string(ObjectManager::NowSeconds() - static_cast<int64_t>(seconds));
}

std::string TimeRangeCondition(int64_t from, int64_t to) {
  return "timestamp<=" + std::to_string(to) + " AND timestamp>=" + std::to_string(from);
}

// Where a cached row of one second stands against a page of messages that reaches into that
// second.
enum class RowPlace { kBefore, kAmong, kAfter };

// The places of the rows of one second (ids in stored order) against a page, which is one run
// of the conversation: rows before the first of the page's rows that the second holds come
// before it, rows after its last one come after it. When the second holds none of them, the
// message the page was fetched before (next_id) and the rows after it come after the page,
// the others before it.
std::vector<RowPlace> PlacesAgainstPage(const std::vector<std::string>& row_ids,
                                        const std::set<std::string>& page,
                                        const std::string& next_id) {
  size_t first = row_ids.size();
  size_t last = 0;
  for (size_t i = 0; i < row_ids.size(); ++i) {
    if (page.count(row_ids[i]) == 0) continue;
    first = std::min(first, i);
    last = i;
  }
  const bool overlaps = first < row_ids.size();
  if (!overlaps) {
    first = row_ids.size();
    if (!next_id.empty()) {
      first =
          static_cast<size_t>(std::find(row_ids.begin(), row_ids.end(), next_id) - row_ids.begin());
    }
  }
  std::vector<RowPlace> places;
  for (size_t i = 0; i < row_ids.size(); ++i) {
    if (i < first) {
      places.push_back(RowPlace::kBefore);
    } else if (!overlaps || i > last) {
      places.push_back(RowPlace::kAfter);
    } else {
      places.push_back(RowPlace::kAmong);
    }
  }
  return places;
}

}  // namespace

ChatManager::ChatManager(Director* director) : ObjectManager(director, "ChatManager") {}

ChatManager::~ChatManager() {
  // The view's queued reads and writes finish while the session is whole.
  view_worker_.Stop();
  {
    std::lock_guard<std::mutex> lock(unstored_mutex_);
    retry_stopping_ = true;
  }
  retry_wake_.notify_all();
  if (retry_thread_.joinable()) retry_thread_.join();
  // Waits for callbacks and sink writes that are using the manager; later ones leave it alone.
  EndLifeline();
  // The last try of this run, one wait for a lock at most; what is still refused stays marked
  // for a sync.
  std::unique_lock<std::mutex> lock(unstored_mutex_);
  if (unstored_.empty()) return;
  StoreUnstoredLocked(lock, false);
  while (!unstored_.empty()) {
    const Unstored left = unstored_.front();
    unstored_.pop_front();
    ForgetLocked(left, true);
  }
}

// Holds the manager's lifeline, never the manager beyond it: the XMPP client may outlive
// the session by a moment.
class ChatManager::Sink : public XmppMessageSink {
 public:
  explicit Sink(const ChatManager* manager) : manager_(manager), lifeline_(manager->lifeline()) {}

  bool SaveMessage(const Message& message) override {
    bool ok = false;
    WhileAlive(lifeline_, [&] { ok = manager_->StoreOrKeep(WriteKind::kReceived, message); });
    return ok;
  }
  bool SaveEcho(const Message& echo) override {
    bool ok = false;
    WhileAlive(lifeline_, [&] { ok = manager_->StoreOrKeep(WriteKind::kEcho, echo); });
    return ok;
  }
  std::optional<std::string> ImPartner(const std::string& im_id) override {
    std::optional<std::string> partner = std::string();
    WhileAlive(lifeline_, [&] {
      // The session's managers go after this one: they are there while it is.
      const IMManager* ims = manager_->director() ? manager_->director()->im_manager() : nullptr;
      std::unique_ptr<IM> im;
      if (ims && !ims->LookUpImByImId(im_id, &im)) partner.reset();
      if (im) partner = im->to_uid();
    });
    return partner;
  }
  std::optional<std::string> ImWith(const std::string& uid) override {
    std::optional<std::string> im_id = std::string();
    WhileAlive(lifeline_, [&] {
      const IMManager* ims = manager_->director() ? manager_->director()->im_manager() : nullptr;
      std::unique_ptr<IM> im;
      if (ims && !ims->LookUpImByToUid(uid, &im)) im_id.reset();
      if (im) im_id = im->im_id();
    });
    return im_id;
  }
  std::optional<bool> IsKnownConversation(const std::string& id) override {
    std::optional<bool> known = false;
    WhileAlive(lifeline_, [&] { known = manager_->KnowsConversation(id); });
    return known;
  }
  void ReloadConversations(const std::vector<ImClaim>& claims, bool channels, bool ims,
                           std::function<void(bool, std::vector<Unconfirmed>)> done) override {
    // The two lists load side by side; whichever ends last ends the reload, ok when both were
    // loaded and stored.
    struct Progress {
      std::mutex mutex;
      int left = 2;
      bool ok = true;
      std::vector<Unconfirmed> unconfirmed;
      std::function<void(bool, std::vector<Unconfirmed>)> done;
    };
    auto progress = std::make_shared<Progress>();
    progress->done = std::move(done);
    Finish finish = [progress](bool ok, std::vector<Unconfirmed> unconfirmed) {
      {
        std::lock_guard<std::mutex> lock(progress->mutex);
        progress->ok = progress->ok && ok;
        for (Unconfirmed& sender : unconfirmed) progress->unconfirmed.push_back(std::move(sender));
        if (--progress->left > 0) return;
      }
      progress->done(progress->ok, std::move(progress->unconfirmed));
    };
    if (!channels) {
      finish(true, {});
    } else {
      ListChannels(manager_, lifeline_, finish);
    }
    if (!ims) {
      finish(true, {});
    } else {
      ListIms(manager_, lifeline_, claims, finish);
    }
  }
  bool MarkMissing(const std::string& conversation, Message::ChannelType type,
                   int64_t since) override {
    bool recorded = false;
    const bool alive = WhileAlive(
        lifeline_, [&] { recorded = manager_->MarkToFetchAgain(conversation, type, since); });
    // Now too, not only by the next sync: the session's first may have gone by already.
    if (alive)
      SyncAgain(lifeline_, manager_, {UnsyncedMarks::Mark{conversation, type, since}}, [] {});
    return recorded;
  }

  int64_t KeepWaiting(const Waiting& waiting) override {
    int64_t seq = 0;
    WhileAlive(lifeline_, [&] { seq = manager_->KeepWaiting(waiting); });
    return seq;
  }
  bool WaitingAfter(int64_t after, size_t limit, std::vector<Waiting>* out) override {
    bool ok = false;
    WhileAlive(lifeline_, [&] { ok = manager_->WaitingAfter(after, limit, out); });
    return ok;
  }
  bool AdmitWaiting(int64_t seq, const Message& message, bool echo) override {
    bool ok = false;
    WhileAlive(lifeline_, [&] { ok = manager_->AdmitWaiting(seq, message, echo); });
    return ok;
  }
  bool DropWaiting(int64_t seq) override {
    bool ok = false;
    WhileAlive(lifeline_, [&] { ok = manager_->DropWaiting(seq); });
    return ok;
  }
  bool MarkWaiting(const WaitingMark& mark) override {
    bool ok = false;
    WhileAlive(lifeline_, [&] {
      ok = manager_->waiting_marks_ &&
           manager_->waiting_marks_->Add(mark.key, mark.type, mark.since);
    });
    return ok;
  }
  std::vector<WaitingMark> WaitingMarks() override {
    std::vector<WaitingMark> marks;
    WhileAlive(lifeline_, [&] {
      if (!manager_->waiting_marks_) return;
      for (const UnsyncedMarks::Mark& mark : manager_->waiting_marks_->All()) {
        marks.push_back({mark.conversation, mark.type, mark.since});
      }
    });
    return marks;
  }
  void ForgetWaitingMark(const std::string& key) override {
    WhileAlive(lifeline_, [&] {
      if (manager_->waiting_marks_) manager_->waiting_marks_->Remove(key);
    });
  }

 private:
  // Runs use with the session's director while this manager lives; false when it has gone.
  static bool WithSession(const ChatManager* manager, const std::shared_ptr<Lifeline>& lifeline,
                          const std::function<void(const Director&)>& use) {
    bool used = false;
    WhileAlive(lifeline, [&] {
      // The session's managers go after this one: they are there while it is.
      const Director* director = manager->director();
      if (!director || !director->im_manager() || !director->channel_manager()) return;
      use(*director);
      used = true;
    });
    return used;
  }
  bool WithSession(const std::function<void(const Director&)>& use) const {
    return WithSession(manager_, lifeline_, use);
  }

  using Finish = std::function<void(bool ok, std::vector<Unconfirmed> unconfirmed)>;

  // Lists the channels; ok only when the cache holds every one the service listed.
  static void ListChannels(const ChatManager* manager, const std::shared_ptr<Lifeline>& lifeline,
                           Finish finish) {
    auto listed = [finish](bool ok, bool stored) { finish(ok && stored, {}); };
    const bool asked = WithSession(manager, lifeline, [&](const Director& director) {
      director.channel_manager()->ReloadChannels(listed);
    });
    if (!asked) finish(false, {});
  }

  // Lists the IMs. Then, for an IM claimed that is still not listed while its sender has none
  // listed, asks the service for the sender's own IM (opened again if the user closed it, and
  // cached): the claim is known only when that is the IM it named. An IM that is not the
  // sender's is never made active nor closed here, so nobody but its other member reopens it.
  // Only the list decides whether the reload answered: a sender whose IM is refused, or not
  // stored, is named unconfirmed, and the others' claims stand.
  static void ListIms(const ChatManager* manager, const std::shared_ptr<Lifeline>& lifeline,
                      std::vector<ImClaim> claims, Finish finish) {
    auto listed = [manager, lifeline, claims, finish](bool ok, bool stored) {
      if (!ok || !stored) {
        finish(false, {});
        return;
      }
      std::vector<std::string> senders;
      WithSession(manager, lifeline, [&](const Director& director) {
        const IMManager* ims = director.im_manager();
        for (const ImClaim& claim : claims) {
          if (!ims->FetchImFromCacheByImId(claim.im_id) &&
              !ims->FetchImFromCacheByToUid(claim.sender)) {
            senders.push_back(claim.sender);
          }
        }
      });
      if (senders.empty()) {
        finish(true, {});
        return;
      }
      // Each ask answers once; the last answer ends the reload.
      struct Asks {
        std::mutex mutex;
        size_t left = 0;
        std::vector<Unconfirmed> unconfirmed;
      };
      auto asks = std::make_shared<Asks>();
      asks->left = senders.size() + 1;
      auto answered = [asks, finish](const std::string& sender, bool had, bool not_member) {
        {
          std::lock_guard<std::mutex> lock(asks->mutex);
          if (!had) asks->unconfirmed.push_back({sender, not_member});
          if (--asks->left > 0) return;
        }
        finish(true, std::move(asks->unconfirmed));
      };
      size_t asked = 0;
      WithSession(manager, lifeline, [&](const Director& director) {
        for (const std::string& sender : senders) {
          director.im_manager()->NewIM(
              sender, [manager, lifeline, sender, answered](bool new_ok, const std::string& error,
                                                            std::unique_ptr<IM> im) {
                bool had = false;
                if (new_ok && im) {
                  WithSession(manager, lifeline, [&](const Director& session) {
                    had = session.im_manager()->FetchImFromCacheByImId(im->im_id()) != nullptr;
                  });
                }
                // Not found: the service has no such member, so no IM of theirs can exist.
                answered(sender, had, !new_ok && error == kImPartnerNotFound);
              });
          ++asked;
        }
      });
      // Those that could not be asked for, and the ask of this call.
      for (size_t i = asked; i < senders.size(); ++i) answered(senders[i], false, false);
      answered(std::string(), true, false);
    };
    const bool asked = WithSession(manager, lifeline, [&](const Director& director) {
      director.im_manager()->ReloadIMs(listed);
    });
    if (!asked) finish(false, {});
  }

  const ChatManager* manager_;
  std::shared_ptr<Lifeline> lifeline_;
};

std::optional<bool> ChatManager::KnowsConversation(const std::string& id) const {
  // The session's managers go after this one: they are there while it is.
  const Director* session = director();
  const IMManager* ims = session ? session->im_manager() : nullptr;
  const ChannelManager* channels = session ? session->channel_manager() : nullptr;
  // A table that could not be read tells nothing, but the other may still know the id: an
  // unreadable IM table holds back no channel's messages, nor the reverse.
  std::optional<bool> known = false;
  if (ims) {
    std::unique_ptr<IM> im;
    if (!ims->LookUpImByImId(id, &im)) known.reset();
    if (im) return true;
  }
  if (channels) {
    std::unique_ptr<Channel> channel;
    if (!channels->LookUpChannel(id, &channel)) return std::nullopt;
    if (channel) return true;
  }
  return known;
}

std::shared_ptr<XmppMessageSink> ChatManager::MessageSink() const {
  return std::make_shared<Sink>(this);
}

bool ChatManager::LocalIdOfTrackingId(const std::string& tracking_id, std::string* local_id) {
  if (tracking_id.empty()) return false;
  int64_t value = 0;
  const char* end = tracking_id.data() + tracking_id.size();
  auto [stop, error] = std::from_chars(tracking_id.data(), end, value);
  if (error != std::errc() || stop != end || value <= 0) return false;
  if (local_id) *local_id = Message::LocalMessageId(value);
  return true;
}

bool ChatManager::SaveEcho(const Message& echo) const {
  if (!LocalIdOfTrackingId(echo.client_tracking_id(), nullptr)) {
    return SaveMessageToCache(echo, 0);
  }
  return Locked("SaveEcho", false, [&] {
    OpenMessageTable(echo.ChannelID());
    OpenSendWindows();
    // One transaction: the conversation holds either the local copy or the delivered message,
    // never both, and the queue lets go of the copy with it.
    sql::Transaction transaction(MainDatabaseHandler());
    UnsafeSaveEcho(echo);
    transaction.commit();
    return true;
  });
}

void ChatManager::UnsafeSaveEcho(const Message& echo) const {
  UnsafeSaveMessageToCache(echo);
  std::string local_id;
  if (!LocalIdOfTrackingId(echo.client_tracking_id(), &local_id)) return;
  OpenMessageTable(echo.ChannelID()).deleteWhereEquals("messageId", local_id);
  local_queue().deleteWhereEquals("messageId", local_id);
  sql::Table windows = OpenSendWindows();
  windows.deleteWhereEquals("messageId", local_id);
  // The service's copy of this send is no other send's: none of their failed copies makes way
  // for it (see UnsafeReplaceFailedCopiesByWindow). Two keyed writes of statements compiled
  // once: marks no window needs go later, in batches, off the acknowledgement's way
  // (UnsafeForgetDeliveredSends).
  const std::string& server_id = echo.message_id();
  if (!server_id.empty() && server_id.rfind("local_", 0) != 0) {
    windows.insertOrReplaceRecord(WindowRecord(windows, server_id, echo.timestamp(), kDelivered));
  }
}

bool ChatManager::InitOrDie() {
  const bool ready = Locked("InitOrDie", false, [&] {
    auto drafts = std::make_unique<sql::Table>(MainDatabaseHandler(), kDraftsTable, kDraftFields);
    auto queue =
        std::make_unique<sql::Table>(MainDatabaseHandler(), kLocalQueueTable, kMessageFields);
    if (!drafts->createIfMissing() || !queue->createIfMissing()) return false;
    drafts_ = std::move(drafts);
    local_queue_ = std::move(queue);
    return true;
  });
  // Without it the XMPP client marks what would wait there: no reason to keep the session out.
  if (ready && !InitWaiting()) log_error("ChatManager: no table for the messages that wait");
  if (ready) {
    marks_ = std::make_unique<UnsyncedMarks>(director()->cache_folder() + "/Unsynced");
    waiting_marks_ = std::make_unique<UnsyncedMarks>(director()->cache_folder() + "/Waiting");
    // An earlier run's marks stay until a sync has filled what they mark.
    std::lock_guard<std::mutex> lock(unstored_mutex_);
    for (const UnsyncedMarks::Mark& mark : marks_->All()) owed_syncs_.insert(mark.conversation);
  }
  // Before this session sends anything: every copy still sending is an earlier run's.
  if (ready) FailSendsOfEarlierRuns();
  return ready;
}

void ChatManager::FailSendsOfEarlierRuns() const {
  Locked("FailSendsOfEarlierRuns", false, [&] {
    const std::string sending = std::to_string(static_cast<int>(Message::kStateSending));
    const std::string failed = std::to_string(static_cast<int>(Message::kStateLocal));
    sql::Table& queue = local_queue();
    // A send of this run never takes the id of a copy an earlier run left (killed within the
    // seconds its ids ran ahead): it would overwrite that copy's text.
    queue.selectWhere("");
    for (int i = 0; i < queue.recordCount(); ++i) {
      const std::string id = queue.recordAt(i)->textNamed("messageId");
      const std::string prefix = "local_";
      int64_t value = 0;
      if (id.rfind(prefix, 0) == 0 &&
          std::from_chars(id.data() + prefix.size(), id.data() + id.size(), value).ec ==
              std::errc()) {
        KeepUniqueTimestampAbove(value);
      }
    }
    queue.selectWhereEquals({{"state", sending}});
    const int left = queue.recordCount();
    sql::Table windows = OpenSendWindows();
    if (left == 0) {
      UnsafeForgetDeliveredSends(windows);
      return true;
    }
    // The queue does not say which conversation a channel's copy is in: each conversation's
    // rows are looked up by id.
    const std::vector<std::string> tables =
        sql::TableNamesStartingWith(MainDatabaseHandler(), kMessageTablePrefix);
    sql::Transaction transaction(MainDatabaseHandler());
    // Each failed now: its window reaches to the latest it could have reached the service, the
    // run's time-outs after it left, or this start when that came first.
    windows.run("UPDATE " + sql::QuoteIdentifier(windows.name()) + " SET failedAt=MIN(" +
                std::to_string(NowSeconds()) + ", sentAt+" + std::to_string(kLongestSendSeconds) +
                ") WHERE failedAt=0 AND messageId IN (SELECT messageId FROM " + kLocalQueueTable +
                " WHERE state=" + sending + ")");
    for (const std::string& table : tables) {
      sql::RecordSet(MainDatabaseHandler())
          .query("UPDATE " + sql::QuoteIdentifier(table) + " SET state=" + failed +
                 " WHERE state=" + sending + " AND messageId IN (SELECT messageId FROM " +
                 kLocalQueueTable + " WHERE state=" + sending + ")");
    }
    queue.run(std::string("UPDATE ") + kLocalQueueTable + " SET state=" + failed +
              " WHERE state=" + sending);
    UnsafeForgetDeliveredSends(windows);
    transaction.commit();
    log("ChatManager: %d sends an earlier run left without an answer are failed", left);
    return true;
  });
}

ChatManager* ChatManager::DefaultManager() {
  Director* director = Director::DefaultDirector();
  return director ? director->chat_manager() : nullptr;
}

bool ChatManager::UpdateTimestamp(int64_t timestamp) const {
  return UpdateTimestampForKey(timestamp, kTimestampKey);
}

int64_t ChatManager::LastTimestamp() const { return LastTimestampForKey(kTimestampKey); }

// ---- Tables and records

sql::Table& ChatManager::drafts() const {
  if (!drafts_) throw sql::Exception("ChatManager: InitOrDie has not run");
  return *drafts_;
}

sql::Table& ChatManager::local_queue() const {
  if (!local_queue_) throw sql::Exception("ChatManager: InitOrDie has not run");
  return *local_queue_;
}

sql::Table ChatManager::OpenMessageTable(const std::string& channel_id) const {
  // The wrapper quotes the name wherever it is not a plain identifier, so any id is safe.
  // The connection remembers the tables it has made sure of: after the first call this
  // asks nothing.
  sql::Table table(MainDatabaseHandler(), kMessageTablePrefix + channel_id, MessageFieldSet(),
                   kMessageIndexes);
  table.createIfMissing();
  return table;
}

sql::Table ChatManager::OpenSendWindows() const {
  // Made where it is first needed: a cache of an earlier version still opens on a full disk.
  sql::Table table(MainDatabaseHandler(), kSendWindowsTable, SendWindowFieldSet(),
                   kSendWindowIndexes);
  table.createIfMissing();
  return table;
}

void ChatManager::UnsafeForgetDeliveredSends(sql::Table& windows) const {
  const std::string name = sql::QuoteIdentifier(windows.name());
  const std::string margin = std::to_string(kSendWindowMarginSeconds);
  // A send made now may still take the service's copy from up to a margin ago for its own.
  const std::string recent = std::to_string(NowSeconds() - 2 * kSendWindowMarginSeconds);
  windows.deleteWhere("failedAt=" + std::to_string(kDelivered) + " AND sentAt<" + recent +
                      " AND NOT EXISTS (SELECT 1 FROM " + name + " c JOIN " + kLocalQueueTable +
                      " q ON q.messageId=c.messageId WHERE c.failedAt>=0 AND " + name +
                      ".sentAt>=c.sentAt-" + margin + " AND (c.failedAt=0 OR " + name +
                      ".sentAt<=c.failedAt+" + margin + "))");
}

sql::Record ChatManager::RecordByMessage(const sql::Table& table, const Message& message) {
  const sql::FieldSet& fields = table.fieldSet();
  // Every row stored goes through here: the columns of the shared field set are found once.
  static const auto* shared = new std::pair<const sql::FieldSet*, std::vector<int>>([] {
    const sql::FieldSet* set = MessageFieldSet().get();
    std::vector<int> columns;
    for (const sql::Field* f = kMessageFields; f->use != sql::kUseEnd; ++f) {
      columns.push_back(set->fieldNamed(f->name)->index);
    }
    return std::make_pair(set, std::move(columns));
  }());
  sql::Record record(&fields);
  size_t next = 0;
  auto column = [&](const char* name) {
    const size_t at = next++;
    if (&fields == shared->first && kMessageFields[at].name == name) return shared->second[at];
    const sql::Field* field = fields.fieldNamed(name);
    if (field == nullptr) throw sql::Exception(std::string("RecordByMessage: no column ") + name);
    return field->index;
  };
  auto text = [&](const char* name, const std::string& value) {
    record.setText(column(name), value);
  };
  // What a sender writes may hold NUL bytes (JSON "\u0000"), which SQL text cannot carry:
  // they are dropped, so one such message cannot keep a whole page out of the cache.
  auto written = [&](const char* name, const std::string& value) {
    const int index = column(name);
    if (value.find('\0') == std::string::npos) {
      record.setText(index, value);
      return;
    }
    std::string kept = value;
    kept.erase(std::remove(kept.begin(), kept.end(), '\0'), kept.end());
    record.setText(index, kept);
  };
  auto number = [&](const char* name, int64_t value) { record.setInt64(column(name), value); };
  auto flag = [&](const char* name, bool value) { record.setFlag(column(name), value); };
  // In the order of kMessageFields.
  text("messageId", message.message_id());
  text("fromId", message.from_id());
  text("toId", message.to_id());
  text("sessionId", message.session_id());
  written("content", message.content());
  written("attachment", message.attachment_json());
  number("channelType", message.channel_type());
  number("timestamp", message.timestamp());
  number("type", message.content_type());
  number("senderType", message.sender_type());
  flag("visible", message.is_visible());
  flag("markdown", message.markdown());
  flag("read", message.is_read());
  text("uid", message.uid());
  written("entityJson", message.entity_json());
  flag("isStarred", message.is_star());
  written("preview", message.preview());
  number("state", message.state());
  return record;
}

std::unique_ptr<Message> ChatManager::MessageFromRecord(const sql::Record& record) {
  auto text = [&](const char* name) {
    const sql::Value* value = record.valueNamed(name);
    return value ? value->text() : std::string();
  };
  auto number = [&](const char* name) {
    const sql::Value* value = record.valueNamed(name);
    return value ? value->asInt64() : int64_t{0};
  };
  auto message = std::make_unique<Message>();
  message->set_message_id(text("messageId"));
  message->set_from_id(text("fromId"));
  message->set_to_id(text("toId"));
  message->set_session_id(text("sessionId"));
  message->set_content(text("content"));
  message->set_attachment_json(text("attachment"));
  message->set_channel_type(static_cast<Message::ChannelType>(number("channelType")));
  message->set_timestamp(number("timestamp"));
  message->set_content_type(static_cast<Message::ContentType>(number("type")));
  message->set_sender_type(static_cast<Message::SenderType>(number("senderType")));
  message->set_visible(number("visible") != 0);
  message->set_markdown(number("markdown") != 0);
  message->set_read(number("read") != 0);
  message->set_uid(text("uid"));
  message->set_entity_json(text("entityJson"));
  message->set_star(number("isStarred") != 0);
  message->set_preview(text("preview"));
  message->set_state(static_cast<Message::State>(number("state")));
  return message;
}

sql::Record ChatManager::RecordByRecentMessage(const sql::Table& table, const Draft& draft) {
  sql::Record record(&table.fieldSet());
  record.setText("channelId", draft.channel_id());
  record.setText("content", draft.content());
  record.setInt64("timestamp", draft.timestamp());
  return record;
}

std::unique_ptr<Draft> ChatManager::DraftFromRecord(const sql::Record& record) {
  const sql::Value* channel_id = record.valueNamed("channelId");
  const sql::Value* content = record.valueNamed("content");
  const sql::Value* timestamp = record.valueNamed("timestamp");
  return std::make_unique<Draft>(channel_id ? channel_id->text() : std::string(),
                                 content ? content->text() : std::string(),
                                 timestamp ? timestamp->asInt64() : 0);
}

// ---- Messages

bool ChatManager::UnsafeSaveMessageToCache(const Message& message) const {
  std::unique_ptr<Message> copy = message.Clone();
  if (copy->message_id().empty()) copy->set_message_id(Message::LocalMessageId(copy->timestamp()));
  sql::Table table = OpenMessageTable(copy->ChannelID());
  // A message stored again keeps its place among the messages of its second.
  return table.upsertRecord(RecordByMessage(table, *copy), "messageId");
}

bool ChatManager::SaveMessageToCache(const Message& message, int64_t /*timestamp*/) const {
  return Locked("SaveMessageToCache", false, [&] { return UnsafeSaveMessageToCache(message); });
}

bool ChatManager::InsertMessageIntoCache(const Message& message, int64_t /*timestamp*/) const {
  return Locked("InsertMessageIntoCache", false, [&] {
    sql::Table table = OpenMessageTable(message.ChannelID());
    return table.insertRecordIfAbsent(RecordByMessage(table, message), "messageId",
                                      message.message_id());
  });
}

void ChatManager::UnsafeReplaceFailedCopies(const std::string& channel_id,
                                            const MessageList& page) const {
  const std::shared_ptr<const User> me = director() ? director()->me() : nullptr;
  if (!me || me->uid().empty()) return;
  const std::string failed = std::to_string(static_cast<int>(Message::kStateLocal));
  sql::Table& queue = local_queue();
  // Asked once a page: usually no failed copy waits, and then no message needs a look-up.
  queue.selectWhere("state=" + failed + " LIMIT 1");
  const bool any_failed = queue.recordCount() > 0;
  std::set<std::string> conversations = {channel_id};
  for (const std::unique_ptr<Message>& message : page) {
    if (message && !message->ChannelID().empty()) conversations.insert(message->ChannelID());
    // A tracking id names the send for certain; the service's history carries none, an echo
    // does.
    std::string local_id;
    if (!any_failed || !message || message->uid() != me->uid() || message->ChannelID().empty() ||
        !LocalIdOfTrackingId(message->client_tracking_id(), &local_id)) {
      continue;
    }
    queue.selectWhereEquals({{"messageId", local_id}, {"state", failed}});
    if (queue.recordCount() == 0) continue;
    // A copy of another conversation is not this one's to replace.
    sql::Table table = OpenMessageTable(message->ChannelID());
    table.selectWhereEquals({{"messageId", local_id}});
    if (table.recordCount() == 0) continue;
    table.deleteWhereEquals("messageId", local_id);
    queue.deleteWhereEquals("messageId", local_id);
    OpenSendWindows().deleteWhereEquals("messageId", local_id);
  }
  // Most pages come while no send has failed: the windows' index says so, and no conversation
  // is read for it. The marks of delivered sends no window needs any more go here too.
  sql::Table windows = OpenSendWindows();
  UnsafeForgetDeliveredSends(windows);
  windows.selectWhere("failedAt>0 LIMIT 1");
  if (windows.recordCount() == 0) return;
  for (const std::string& conversation : conversations) {
    UnsafeReplaceFailedCopiesByWindow(conversation, page, me->uid());
  }
}

void ChatManager::UnsafeReplaceFailedCopiesByWindow(const std::string& conversation,
                                                    const MessageList& page,
                                                    const std::string& uid) const {
  sql::Table table = OpenMessageTable(conversation);
  sql::Table windows = OpenSendWindows();
  // The conversation's copies still queued: the failed ones, and those still waiting for their
  // echo, which may yet be the owner of a message of the service's. The queue leads, each copy
  // looked up by its id: the conversation may hold a million rows.
  sql::RecordSet rows(MainDatabaseHandler(), kQueuedCopyFields);
  rows.query("SELECT m.messageId, m.state, m.content, w.sentAt, w.failedAt FROM " +
             std::string(kLocalQueueTable) + " q CROSS JOIN " + sql::QuoteIdentifier(table.name()) +
             " m ON m.messageId=q.messageId LEFT JOIN " + sql::QuoteIdentifier(windows.name()) +
             " w ON w.messageId=q.messageId WHERE m.state IN (" +
             std::to_string(static_cast<int>(Message::kStateLocal)) + "," +
             std::to_string(static_cast<int>(Message::kStateSending)) + ")");
  struct Copy {
    std::string id, text;
    int64_t from, to;  // the service times that can be its, this machine's clock's margin given
    bool failed;       // and its window known: it may be replaced
  };
  std::vector<Copy> copies;
  std::map<std::string, int> copies_of_text;
  bool any_failed = false;
  for (int i = 0; i < rows.recordCount(); ++i) {
    const sql::Record& row = *rows.recordAt(i);
    const int64_t sent = row.numberNamed("sentAt");
    const int64_t failed_at = row.numberNamed("failedAt");
    Copy copy{row.textNamed("messageId"), row.textNamed("content"),
              std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), false};
    if (row.numberNamed("state") == Message::kStateLocal) {
      // A copy failed without its window (by an earlier version) is left as it is.
      if (sent <= 0 || failed_at <= 0) continue;
      copy.from = sent - kSendWindowMarginSeconds;
      copy.to = failed_at + kSendWindowMarginSeconds;
      copy.failed = true;
      any_failed = true;
    } else if (sent > 0) {
      copy.from = sent - kSendWindowMarginSeconds;
    }
    ++copies_of_text[copy.text];
    copies.push_back(std::move(copy));
  }
  if (!any_failed) return;

  // The user's messages of the service that may be one of them: in the page, and those the cache
  // holds already (one more than the copies of a text is enough to see that one is no copy's).
  struct ServiceCopy {
    std::string id;
    int64_t time;
    std::string text;
  };
  std::map<std::string, ServiceCopy> service;
  for (const std::unique_ptr<Message>& message : page) {
    if (!message || message->uid() != uid || message->ChannelID() != conversation ||
        message->message_id().empty() || message->message_id().rfind("local_", 0) == 0) {
      continue;
    }
    service.try_emplace(
        message->message_id(),
        ServiceCopy{message->message_id(), message->timestamp(), message->content()});
  }
  const std::string normal = std::to_string(static_cast<int>(Message::kStateNormal));
  for (const Copy& copy : copies) {
    if (!copy.failed) continue;
    table.selectWhere("state=" + normal + " AND " + sql::Equals("uid", uid) + " AND " +
                      sql::Equals("content", copy.text) + " AND " +
                      TimeRangeCondition(copy.from, copy.to) + " ORDER BY timestamp LIMIT " +
                      std::to_string(copies_of_text[copy.text] + 1));
    for (int i = 0; i < table.recordCount(); ++i) {
      const sql::Record& row = *table.recordAt(i);
      const std::string id = row.textNamed("messageId");
      service.try_emplace(id,
                          ServiceCopy{id, row.numberNamed("timestamp"), row.textNamed("content")});
    }
  }

  // The service's copies of this device's delivered sends are theirs.
  std::vector<ServiceCopy> candidates;
  for (auto& [id, message] : service) {
    windows.selectWhereEquals({{"messageId", id}});
    const bool delivered =
        windows.recordCount() > 0 && windows.recordAt(0)->numberNamed("failedAt") == kDelivered;
    if (!delivered) candidates.push_back(std::move(message));
  }

  // The copies and the messages that can be theirs fall into groups that share no member. In
  // each, the messages are paired with the copies in time order, each with the copy whose window
  // ends first among those that can still take it: that pairs every message whenever any pairing
  // can. A failed copy makes way for its message; one left without makes none. A group stays as
  // it is where a message has no copy left (one of them is not this device's send, and nothing
  // says which), or where a copy still waits for its echo (it may yet own any of them).
  const size_t n = copies.size();
  std::vector<size_t> group(n + candidates.size());
  for (size_t i = 0; i < group.size(); ++i) group[i] = i;
  std::function<size_t(size_t)> root = [&](size_t i) {
    return group[i] == i ? i : group[i] = root(group[i]);
  };
  auto fits = [&](const Copy& copy, const ServiceCopy& message) {
    return copy.text == message.text && message.time >= copy.from && message.time <= copy.to;
  };
  for (size_t m = 0; m < candidates.size(); ++m) {
    for (size_t c = 0; c < n; ++c) {
      if (fits(copies[c], candidates[m])) group[root(n + m)] = root(c);
    }
  }
  std::vector<size_t> by_time(candidates.size());
  for (size_t m = 0; m < by_time.size(); ++m) by_time[m] = m;
  std::sort(by_time.begin(), by_time.end(), [&](size_t a, size_t b) {
    return std::tie(candidates[a].time, candidates[a].id) <
           std::tie(candidates[b].time, candidates[b].id);
  });
  std::vector<std::string> paired(n);  // the message each copy is paired with
  std::set<size_t> unsettled;          // groups left as they are
  for (size_t c = 0; c < n; ++c) {
    if (!copies[c].failed) unsettled.insert(root(c));
  }
  for (const size_t m : by_time) {
    size_t best = n;
    for (size_t c = 0; c < n; ++c) {
      if (!paired[c].empty() || !fits(copies[c], candidates[m])) continue;
      if (best == n || std::tie(copies[c].to, copies[c].from, copies[c].id) <
                           std::tie(copies[best].to, copies[best].from, copies[best].id)) {
        best = c;
      }
    }
    if (best == n) {
      unsettled.insert(root(n + m));
    } else {
      paired[best] = candidates[m].id;
    }
  }
  bool replaced = false;
  for (size_t c = 0; c < n; ++c) {
    const Copy& copy = copies[c];
    if (!copy.failed || paired[c].empty() || unsettled.count(root(c)) != 0) continue;
    log("ChatManager: a failed send reached the service after all; %s makes way for %s",
        copy.id.c_str(), paired[c].c_str());
    table.deleteWhereEquals("messageId", copy.id);
    local_queue().deleteWhereEquals("messageId", copy.id);
    windows.deleteWhereEquals("messageId", copy.id);
    replaced = true;
  }
  if (replaced) UnsafeForgetDeliveredSends(windows);
}

bool ChatManager::UnsafeStorePage(const std::string& channel_id, const MessageList& page,
                                  const PageEdges* edges) const {
  UnsafeReplaceFailedCopies(channel_id, page);
  int64_t from = std::numeric_limits<int64_t>::max();
  int64_t to = std::numeric_limits<int64_t>::min();
  std::set<std::string> ids;
  for (const std::unique_ptr<Message>& message : page) {
    if (!message || message->ChannelID() != channel_id) continue;
    from = std::min(from, message->timestamp());
    to = std::max(to, message->timestamp());
    ids.insert(message->message_id().empty() ? Message::LocalMessageId(message->timestamp())
                                             : message->message_id());
  }
  sql::Table table = OpenMessageTable(channel_id);
  const std::string next_id = edges ? edges->next_id : std::string();
  const std::string normal = std::to_string(static_cast<int>(Message::kStateNormal));

  // The rows of the page's seconds that stay out of it. Those of its newest second that
  // come after it are laid again after it; with edges, the rows of state normal that the
  // service no longer has go.
  std::vector<int64_t> after;  // rowids, in order
  std::vector<std::string> gone;
  bool stays_before = false;  // a row of the newest second outside the page, kept before it
  std::vector<int64_t> edge_seconds;
  if (!ids.empty()) edge_seconds = from == to ? std::vector<int64_t>{to} : std::vector{from, to};
  for (const int64_t second : edge_seconds) {
    // Only what places each row: a dense second's texts are not read at every page.
    sql::RecordSet rows(MainDatabaseHandler(), kEdgeRowFields);
    rows.query("SELECT messageId, state, rowid FROM " + sql::QuoteIdentifier(table.name()) +
               " WHERE timestamp=" + std::to_string(second) + " ORDER BY rowid");
    std::vector<std::string> row_ids;
    for (int i = 0; i < rows.recordCount(); ++i) {
      row_ids.push_back(rows.recordAt(i)->textNamed("messageId"));
    }
    const std::vector<RowPlace> places = PlacesAgainstPage(row_ids, ids, next_id);
    for (size_t i = 0; i < places.size(); ++i) {
      if (ids.count(row_ids[i]) != 0) continue;
      const sql::Record& row = *rows.recordAt(static_cast<int>(i));
      const sql::Value* state = row.valueNamed("state");
      const bool normal_row = state != nullptr && !state->isNull && state->text() == normal;
      // What comes before the page at its oldest second belongs to the next older page
      // while there is one; what comes after it at its newest second is newer.
      const bool kept = places[i] == RowPlace::kAfter
                            ? second == to
                            : places[i] == RowPlace::kBefore && second == from &&
                                  (edges == nullptr || edges->more);
      if (edges != nullptr && normal_row && !kept) {
        gone.push_back(row_ids[i]);
      } else if (places[i] == RowPlace::kAfter && second == to) {
        after.push_back(row.numberNamed("rowid"));
      } else if (second == to) {
        stays_before = true;
      }
    }
  }
  // Paging back through one dense second: the page's rows of that second go below every stored
  // row instead, so the newer rows stay where they are and each page writes its own rows once.
  std::optional<int64_t> below;
  if (!after.empty() && !stays_before) {
    sql::RecordSet lowest(MainDatabaseHandler(), kRowidFields);
    lowest.query("SELECT min(rowid) FROM " + sql::QuoteIdentifier(table.name()));
    const sql::Value* value = lowest.recordCount() > 0 ? lowest.recordAt(0)->valueAt(0) : nullptr;
    const int64_t lowest_rowid = value ? value->asInt64() : 0;
    const int64_t count = static_cast<int64_t>(page.size());
    if (lowest_rowid > std::numeric_limits<int64_t>::min() / 2) {
      below = lowest_rowid - count;
      after.clear();
    }
  }
  if (edges != nullptr && !ids.empty() && to - from > 1) {
    table.deleteWhere(TimeRangeCondition(from + 1, to - 1) + " AND state=" + normal);
  }
  for (const std::string& id : gone) table.deleteWhereEquals("messageId", id);
  // Replacing gives each row a new rowid: the page's order is the conversation's. A message of
  // another conversation goes to its own.
  auto record_of = [](const sql::Table& into, const Message& message) {
    sql::Record record = RecordByMessage(into, message);
    if (message.message_id().empty()) {
      record.setText("messageId", Message::LocalMessageId(message.timestamp()));
    }
    return record;
  };
  for (const std::unique_ptr<Message>& message : page) {
    if (!message) continue;
    const std::string conversation = message->ChannelID();
    if (conversation != channel_id) {
      sql::Table other = OpenMessageTable(conversation);
      other.insertOrReplaceRecord(record_of(other, *message));
    } else if (below && message->timestamp() == to) {
      table.insertOrReplaceRecordAt(record_of(table, *message), (*below)++);
    } else {
      table.insertOrReplaceRecord(record_of(table, *message));
    }
  }
  for (const int64_t rowid : after) {
    table.selectWhere("rowid=" + std::to_string(rowid));
    if (table.recordCount() > 0) table.insertOrReplaceRecord(*table.recordAt(0));
  }
  return true;
}

bool ChatManager::SaveMessagesToCache(const std::vector<std::unique_ptr<Message>>& messages,
                                      int64_t /*timestamp*/) const {
  return Locked("SaveMessagesToCache", false, [&] {
    // Each conversation's messages in the order given; a list of one conversation (the usual
    // case) is stored as it is, without copies.
    std::vector<std::string> channels;
    std::map<std::string, MessageList> pages;
    auto first =
        std::find_if(messages.begin(), messages.end(), [](const auto& m) { return m != nullptr; });
    if (first != messages.end()) channels.push_back((*first)->ChannelID());
    const bool one =
        !channels.empty() && std::all_of(first, messages.end(), [&](const auto& message) {
          return !message || message->ChannelID() == channels[0];
        });
    if (!one) {
      channels.clear();
      for (const std::unique_ptr<Message>& message : messages) {
        if (!message) continue;
        const std::string channel_id = message->ChannelID();
        auto [page, added] = pages.try_emplace(channel_id);
        if (added) channels.push_back(channel_id);
        page->second.push_back(message->Clone());
      }
    }
    // Tables made before the transaction, so that a rollback takes none away.
    for (const std::string& channel_id : channels) OpenMessageTable(channel_id);
    // Rolls back unless committed, so a page is stored whole or not at all and the shared
    // connection never stays inside a transaction.
    sql::Transaction transaction(MainDatabaseHandler());
    for (const std::string& channel_id : channels) {
      UnsafeStorePage(channel_id, one ? messages : pages[channel_id], nullptr);
    }
    transaction.commit();
    return true;
  });
}

bool ChatManager::ReplaceMessagesInCache(const std::string& channel_id, const MessageList& messages,
                                         const PageEdges& edges) const {
  return Locked("ReplaceMessagesInCache", false, [&] {
    OpenMessageTable(channel_id);
    // One transaction: a page that cannot be stored leaves the messages it would replace.
    sql::Transaction transaction(MainDatabaseHandler());
    UnsafeStorePage(channel_id, messages, &edges);
    transaction.commit();
    return true;
  });
}

std::vector<std::unique_ptr<Message>> ChatManager::FetchMessagesFromCache(
    const std::string& channel_id, int64_t from, int64_t to, int limit, int64_t* newest,
    bool* has_more, bool keep_descending) const {
  std::vector<std::unique_ptr<Message>> messages =
      Locked("FetchMessagesFromCache", std::vector<std::unique_ptr<Message>>(), [&] {
        sql::Table table = OpenMessageTable(channel_id);
        // Messages of one second in the order they were stored in.
        table.selectWhere(TimeRangeCondition(from, to) +
                          " ORDER BY timestamp DESC, rowid DESC LIMIT " + std::to_string(limit));
        std::vector<std::unique_ptr<Message>> rows;
        for (int i = 0; i < table.recordCount(); ++i) {
          rows.push_back(MessageFromRecord(*table.recordAt(i)));
        }
        return rows;
      });
  if (messages.empty()) return messages;
  if (newest) *newest = messages.front()->timestamp();
  if (has_more) *has_more = static_cast<int64_t>(messages.size()) == limit;
  if (!keep_descending) std::reverse(messages.begin(), messages.end());
  return messages;
}

ChatManager::MessageList ChatManager::FetchPageFromCache(const std::string& channel_id,
                                                         const MessagePlace* place, bool newer,
                                                         int limit, bool* more) const {
  if (more) *more = false;
  if (limit <= 0) return MessageList();
  bool beyond = false;
  MessageList messages = Locked("FetchPageFromCache", MessageList(), [&] {
    sql::Table table = OpenMessageTable(channel_id);
    std::string condition = "1";
    if (place != nullptr) {
      // Within the place's second, the stored order (rowid) decides; a message no longer
      // stored leaves the whole second in.
      const std::string second = std::to_string(place->timestamp);
      const std::string row = "(SELECT rowid FROM " + sql::QuoteIdentifier(table.name()) +
                              " WHERE " + sql::Equals("messageId", place->message_id) + ")";
      condition = newer ? "timestamp>" + second + " OR (timestamp=" + second +
                              " AND rowid>COALESCE(" + row + ",-9223372036854775807-1))"
                        : "timestamp<" + second + " OR (timestamp=" + second +
                              " AND rowid<COALESCE(" + row + ",9223372036854775807))";
    }
    const char* order = newer ? "timestamp ASC, rowid ASC" : "timestamp DESC, rowid DESC";
    // One more than asked tells whether there is more.
    table.selectWhere("(" + condition + ") ORDER BY " + order + " LIMIT " +
                      std::to_string(static_cast<int64_t>(limit) + 1));
    MessageList rows;
    for (int i = 0; i < table.recordCount() && i < limit; ++i) {
      rows.push_back(MessageFromRecord(*table.recordAt(i)));
    }
    beyond = table.recordCount() > limit;
    return rows;
  });
  if (more) *more = beyond;
  if (!newer) std::reverse(messages.begin(), messages.end());
  return messages;
}

void ChatManager::FetchPageInBackground(const std::string& channel_id,
                                        std::optional<MessagePlace> place, bool newer, int limit,
                                        PageCallback callback) const {
  view_worker_.Post(
      [this, channel_id, place = std::move(place), newer, limit, callback = std::move(callback)] {
        bool more = false;
        MessageList page =
            FetchPageFromCache(channel_id, place ? &*place : nullptr, newer, limit, &more);
        if (callback) callback(std::move(page), more);
      });
}

void ChatManager::SendMessageInBackground(const Message& message, SendCallback callback) const {
  std::shared_ptr<Message> copy = message.Clone();
  const bool posted = view_worker_.Post([this, copy, callback] { SendMessageW(*copy, callback); });
  if (!posted && callback) callback(false, nullptr);
}

void ChatManager::MarkReadInBackground(const std::string& channel_id, int64_t timestamp,
                                       bool notify) const {
  {
    std::lock_guard<std::mutex> lock(read_marks_mutex_);
    auto [mark, added] = read_marks_.try_emplace(channel_id, timestamp, notify);
    if (!added) {
      // One waits already: it writes this one too.
      mark->second.first = std::max(mark->second.first, timestamp);
      mark->second.second = mark->second.second || notify;
      return;
    }
  }
  view_worker_.Post([this, channel_id] {
    std::pair<int64_t, bool> mark;
    {
      std::lock_guard<std::mutex> lock(read_marks_mutex_);
      auto it = read_marks_.find(channel_id);
      if (it == read_marks_.end()) return;
      mark = it->second;
      read_marks_.erase(it);
    }
    MarkReadCursorForChannelInCache(channel_id, mark.first, mark.second);
  });
}

std::unique_ptr<Message> ChatManager::FetchLastMessageFromCache(
    const std::string& channel_id) const {
  return Locked("FetchLastMessageFromCache", std::unique_ptr<Message>(), [&] {
    sql::Table table = OpenMessageTable(channel_id);
    table.selectWhere("1 ORDER BY timestamp DESC, rowid DESC LIMIT 1");
    const sql::Record* row = table.recordAt(0);
    return row ? MessageFromRecord(*row) : std::unique_ptr<Message>();
  });
}

bool ChatManager::DeleteMessagesFromCache(const std::string& channel_id, int64_t from,
                                          int64_t to) const {
  return Locked("DeleteMessagesFromCache", false, [&] {
    return OpenMessageTable(channel_id).deleteWhere(TimeRangeCondition(from, to));
  });
}

bool ChatManager::DeleteMessagesFromCache(const std::string& channel_id, int64_t from, int64_t to,
                                          Message::State state) const {
  return Locked("DeleteMessagesFromCache", false, [&] {
    return OpenMessageTable(channel_id)
        .deleteWhere(TimeRangeCondition(from, to) +
                     " AND state=" + std::to_string(static_cast<int>(state)));
  });
}

int ChatManager::NumUnreadInChannelFromCache(const std::string& channel_id) const {
  return Locked("NumUnreadInChannelFromCache", 0, [&] {
    sql::Table table = OpenMessageTable(channel_id);
    sql::RecordSet count(MainDatabaseHandler(), kCountField);
    count.query("SELECT COUNT(*) FROM " + sql::QuoteIdentifier(table.name()) + " WHERE read=0");
    const sql::Record* row = count.recordAt(0);
    return row ? static_cast<int>(row->valueAt(0)->asInt64()) : 0;
  });
}

bool ChatManager::WriteReadMark(const std::string& channel_id, int64_t timestamp) const {
  return Locked("MarkReadCursorForChannelInCache", false, [&] {
    sql::Table table = OpenMessageTable(channel_id);
    // Only the unread rows: the read ones stay as they are, and the index finds the others.
    return table.run("UPDATE " + sql::QuoteIdentifier(table.name()) +
                     " SET read=1 WHERE read=0 AND timestamp<=" + std::to_string(timestamp));
  });
}

bool ChatManager::MarkReadCursorForChannelInCache(const std::string& channel_id, int64_t timestamp,
                                                  bool notify) const {
  if (director() == nullptr || MainDatabaseHandler() == nullptr) {
    return WriteReadMark(channel_id, timestamp);
  }
  // Kept like a message when the cache refuses it; its type says how the conversation is
  // fetched again should the mark be given up.
  const TeamRoster* roster = director()->team_roster();
  Message mark;
  if (roster != nullptr && roster->ImById(channel_id) != nullptr) {
    mark.set_channel_type(Message::kChannelTypeIM);
    mark.set_session_id(channel_id);
  } else {
    mark.set_channel_type(Message::kChannelTypeChannel);
    mark.set_channel_id(channel_id);
  }
  mark.set_timestamp(timestamp);
  const bool marked = StoreOrKeep(WriteKind::kReadMark, mark);
  // Outside the cache lock: the XMPP client tells the unread handlers.
  if (std::shared_ptr<XmppClient> xmpp = XmppClient::Shared()) {
    xmpp->SetNumUnread(channel_id, 0, 0, notify);
  } else {
    MemoryCache::SharedCache()->SetNumUnreadInChannel(channel_id, _NumUnread{});
  }
  return marked;
}

bool ChatManager::StarMessage(const std::string& channel_id, const std::string& message_id,
                              bool star, int64_t /*timestamp*/) const {
  if (director() == nullptr) return false;
  CacheLock lock(*this);
  try {
    sql::Table table = OpenMessageTable(channel_id);
    return table.run("UPDATE " + sql::QuoteIdentifier(table.name()) + " SET isStarred=" +
                     (star ? "1" : "0") + " WHERE " + sql::Equals("messageId", message_id));
  } catch (const sql::Exception& e) {
    log_error("Star failed: %s", e.message().c_str());
    return false;
  }
}

bool ChatManager::UpdateMessageStateById(const std::string& message_id, Message::State state,
                                         const std::string& channel_id) const {
  return Locked("UpdateMessageStateById", false, [&] {
    sql::Table table = OpenMessageTable(channel_id);
    return table.run("UPDATE " + sql::QuoteIdentifier(table.name()) +
                     " SET state=" + std::to_string(static_cast<int>(state)) + " WHERE " +
                     sql::Equals("messageId", message_id));
  });
}

bool ChatManager::MarkMessageAsDeliveredById(const std::string& message_id,
                                             const std::string& channel_id) const {
  return Locked("MarkMessageAsDeliveredById", false, [&] {
    sql::Table table = OpenMessageTable(channel_id);
    sql::Table windows = OpenSendWindows();
    // Both copies go together, so the queue never keeps a message that is gone.
    sql::Transaction transaction(MainDatabaseHandler());
    table.deleteWhereEquals("messageId", message_id);
    local_queue().deleteWhereEquals("messageId", message_id);
    windows.deleteWhereEquals("messageId", message_id);
    transaction.commit();
    return true;
  });
}

bool ChatManager::MarkMessageAsDelivered(const Message& message, bool remove) const {
  return Locked("MarkMessageAsDelivered", false, [&] {
    std::unique_ptr<Message> copy = message.Clone();
    if (copy->message_id().empty())
      copy->set_message_id(Message::LocalMessageId(copy->timestamp()));
    const std::string condition = sql::Equals("messageId", copy->message_id());
    sql::Table table = OpenMessageTable(copy->ChannelID());
    if (remove) return table.deleteWhere(condition);
    // Written with the id it is kept under, so the row keeps its key.
    return table.updateRecord(RecordByMessage(table, *copy), condition);
  });
}

// ---- Drafts

bool ChatManager::SaveDraftToCache(const Draft& draft) const {
  return Locked("SaveDraftToCache", false, [&] {
    sql::Table& table = drafts();
    return table.insertOrReplaceRecord(RecordByRecentMessage(table, draft));
  });
}

std::unique_ptr<Draft> ChatManager::FetchDraftFromCacheByChannelId(
    const std::string& channel_id) const {
  return Locked("FetchDraftFromCacheByChannelId", std::unique_ptr<Draft>(), [&] {
    sql::Table& table = drafts();
    table.selectWhere(sql::Equals("channelId", channel_id));
    const sql::Record* row = table.recordAt(0);
    return row ? DraftFromRecord(*row) : std::unique_ptr<Draft>();
  });
}

std::map<std::string, std::unique_ptr<Draft>> ChatManager::FetchDraftsFromCache() const {
  using Drafts = std::map<std::string, std::unique_ptr<Draft>>;
  return Locked("FetchDraftsFromCache", Drafts(), [&] {
    sql::Table& table = drafts();
    table.selectAll();
    Drafts result;
    for (int i = 0; i < table.recordCount(); ++i) {
      std::unique_ptr<Draft> draft = DraftFromRecord(*table.recordAt(i));
      const std::string key = draft->channel_id();
      result[key] = std::move(draft);
    }
    return result;
  });
}

bool ChatManager::DeleteDraftFromCacheByChannelId(const std::string& channel_id) const {
  return Locked("DeleteDraftFromCacheByChannelId", false,
                [&] { return drafts().deleteWhere(sql::Equals("channelId", channel_id)); });
}

bool ChatManager::DeleteAllDraftsFromCache() const {
  return Locked("DeleteAllDraftsFromCache", false, [&] { return drafts().deleteWhere(""); });
}

void ChatManager::KeepDraftInBackground(const Draft& draft,
                                        std::function<void(bool kept)> kept) const {
  view_worker_.Post([this, draft, kept = std::move(kept)] {
    bool stored = false;
    if (const std::unique_ptr<Draft> held = FetchDraftFromCacheByChannelId(draft.channel_id())) {
      stored = held->content() == draft.content();
    } else if (!(stored = SaveDraftToCache(draft))) {
      log_error("ChatManager: the draft of %s was not stored", draft.channel_id().c_str());
    }
    if (kept) kept(stored);
  });
}

void ChatManager::FetchDraftInBackground(const std::string& channel_id,
                                         DraftCallback callback) const {
  view_worker_.Post([this, channel_id, callback = std::move(callback)] {
    std::unique_ptr<Draft> draft = FetchDraftFromCacheByChannelId(channel_id);
    if (callback) callback(std::move(draft));
  });
}

void ChatManager::DeleteDraftInBackground(const std::string& channel_id,
                                          const std::string& content) const {
  view_worker_.Post([this, channel_id, content] {
    const std::unique_ptr<Draft> draft = FetchDraftFromCacheByChannelId(channel_id);
    if (draft != nullptr && draft->content() == content)
      DeleteDraftFromCacheByChannelId(channel_id);
  });
}

// ---- Local queue

bool ChatManager::SaveSendingMessageToCache(const Message& message, int64_t sent_at) const {
  return Locked("SaveSendingMessageToCache", false, [&] {
    const Message& row = message;
    OpenMessageTable(row.ChannelID());
    sql::Table windows = OpenSendWindows();
    // One transaction: a message is in its conversation exactly when it is in the queue, and
    // its send's window with it.
    sql::Transaction transaction(MainDatabaseHandler());
    UnsafeSaveMessageToCache(row);
    sql::Table& table = local_queue();
    table.insertOrReplaceRecord(RecordByMessage(table, row));
    windows.insertOrReplaceRecord(WindowRecord(windows, row.message_id(), sent_at, 0));
    transaction.commit();
    return true;
  });
}

bool ChatManager::MarkSentCopyFailed(const std::string& local_id, const std::string& channel_id,
                                     int64_t failed_at) const {
  return Locked("MarkSentCopyFailed", false, [&] {
    sql::Table table = OpenMessageTable(channel_id);
    sql::Table windows = OpenSendWindows();
    const std::string set_failed =
        " SET state=" + std::to_string(static_cast<int>(Message::kStateLocal)) + " WHERE " +
        sql::Equals("messageId", local_id);
    // The queue's copy says so too: only copies still sending are an earlier run's to fail.
    sql::Transaction transaction(MainDatabaseHandler());
    table.run("UPDATE " + sql::QuoteIdentifier(table.name()) + set_failed);
    local_queue().run(std::string("UPDATE ") + kLocalQueueTable + set_failed);
    windows.run("UPDATE " + sql::QuoteIdentifier(windows.name()) +
                " SET failedAt=" + std::to_string(failed_at) + " WHERE failedAt=0 AND " +
                sql::Equals("messageId", local_id));
    transaction.commit();
    return true;
  });
}

bool ChatManager::SaveLocalMessageToCache(const Message& message) const {
  return Locked("SaveLocalMessageToCache", false, [&] {
    sql::Table& table = local_queue();
    return table.insertOrReplaceRecord(RecordByMessage(table, message));
  });
}

std::vector<std::unique_ptr<Message>> ChatManager::FetchLocalMessagesNotDeliveredFromCache(
    unsigned seconds) const {
  using Messages = std::vector<std::unique_ptr<Message>>;
  return Locked("FetchLocalMessagesNotDeliveredFromCache", Messages(), [&] {
    sql::Table& table = local_queue();
    table.selectWhere(LocalQueueCondition(seconds));
    Messages result;
    for (int i = 0; i < table.recordCount(); ++i) {
      result.push_back(MessageFromRecord(*table.recordAt(i)));
    }
    return result;
  });
}

bool ChatManager::DeleteLocalMessagesFromCache(unsigned seconds) const {
  return Locked("DeleteLocalMessagesFromCache", false, [&] {
    sql::Table windows = OpenSendWindows();
    sql::Transaction transaction(MainDatabaseHandler());
    local_queue().deleteWhere(LocalQueueCondition(seconds));
    windows.deleteWhere(std::string("failedAt>=0 AND messageId NOT IN (SELECT messageId FROM ") +
                        kLocalQueueTable + ")");
    UnsafeForgetDeliveredSends(windows);
    transaction.commit();
    return true;
  });
}

bool ChatManager::DeleteAllLocalMessagesFromCache() const {
  return DeleteLocalMessagesFromCache(kAllLocalMessages);
}

}  // namespace ombrel
