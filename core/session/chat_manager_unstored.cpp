// The chat manager's writes the cache refused: kept in order, stored again, and where that
// cannot be, their conversations marked and fetched again from the service.

#include <algorithm>
#include <atomic>
#include <charconv>
#include <string>
#include <utility>

#include "core/net/web_api.h"
#include "core/session/chat_manager.h"
#include "core/storage/sql.h"
#include "core/util/log.h"

namespace ombrel {
namespace {

using Clock = std::chrono::steady_clock;

// A resume entry keeps the id of the page it ends at only up to this size; a longer one (no
// service id is) leaves the second alone, as earlier versions kept it.
constexpr size_t kMaxResumeIdBytes = 256;

// Where a sync that stopped short goes on: "<second>" as earlier versions wrote it, or
// "<second> <message id>" (earlier versions read the second alone). The id is the oldest message
// the last sync stored; the next page is the one before it.
struct ResumeEntry {
  int64_t at = 0;
  std::string before_id;
};

ResumeEntry ParseResume(const std::string& text) {
  ResumeEntry entry;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, entry.at);
  if (error != std::errc()) return ResumeEntry();
  if (stop != end && *stop == ' ') entry.before_id.assign(stop + 1, end);
  return entry;
}

std::string ResumeText(int64_t at, const std::string& before_id) {
  std::string text = std::to_string(at);
  if (!before_id.empty() && before_id.size() <= kMaxResumeIdBytes) text += " " + before_id;
  return text;
}

// What a kept write holds in memory, roughly.
size_t BytesOf(const Message& message) {
  return sizeof(Message) + message.content().size() + message.attachment_json().size() +
         message.entity_json().size() + message.preview().size();
}

}  // namespace

size_t ChatManager::UnstoredCount() const {
  std::lock_guard<std::mutex> lock(unstored_mutex_);
  return unstored_.size();
}

bool ChatManager::Write(const Unstored& write) const {
  const Message& message = *write.message;
  switch (write.kind) {
    case WriteKind::kReceived: return SaveMessageToCache(message, 0);
    case WriteKind::kSendingCopy: return SaveSendingMessageToCache(message, write.at);
    case WriteKind::kEcho: return SaveEcho(message);
    case WriteKind::kFailedCopy:
      return MarkSentCopyFailed(message.message_id(), message.ChannelID(), write.at);
    case WriteKind::kReadMark: return WriteReadMark(message.ChannelID(), message.timestamp());
  }
  return false;
}

bool ChatManager::StoreOrKeep(WriteKind kind, const Message& message,
                              const std::function<void()>& meanwhile) const {
  Unstored write{kind, std::make_shared<const Message>(message), 0, NowSeconds()};
  // Without a cache nothing could ever be stored: the write fails as it is.
  if (MainDatabaseHandler() == nullptr) {
    const bool stored = Write(write);
    if (meanwhile) meanwhile();
    return stored;
  }
  std::lock_guard<std::mutex> lock(unstored_mutex_);
  if (meanwhile) meanwhile();
  // Behind what waits, so that every conversation keeps its order (an echo after its copy);
  // the retry stores it. The message has been shown: it is kept and its conversation marked
  // before anything waits for another process's lock, which the retry thread does, not the
  // caller (the XMPP receive thread among them).
  if (unstored_.empty()) {
    sql::NoLockWait no_wait;
    if (Write(write)) return true;
  }
  KeepLocked(std::move(write));
  return false;
}

void ChatManager::KeepLocked(Unstored write) const {
  if (unstored_.empty()) {
    log_error("ChatManager: the cache refused a message; it is kept to be stored again");
    // At once: a lock another process holds may have been let go already.
    next_retry_ = Clock::now();
    retry_wake_.notify_all();
  }
  const Message& message = *write.message;
  const std::string conversation = message.ChannelID();
  if (unstored_per_conversation_[conversation]++ == 0 && marks_) {
    marks_->Add(conversation, message.channel_type(), message.timestamp());
    DropResumeLocked(conversation);
  }
  unstored_bytes_ += BytesOf(message);
  write.serial = ++unstored_serial_;
  unstored_.push_back(std::move(write));
  // Bounded: the oldest are given up, their conversations fetched again later.
  while (unstored_.size() > kMaxUnstoredWrites || unstored_bytes_ > kMaxUnstoredBytes) {
    const Unstored oldest = unstored_.front();
    unstored_.pop_front();
    ForgetLocked(oldest, true);
  }
  // The stop flag first: once it is set the destructor may be joining the thread.
  if (!retry_stopping_ && !retry_thread_.joinable()) {
    retry_thread_ = std::thread([this] { RetryUnstored(); });
  }
}

void ChatManager::ForgetLocked(const Unstored& write, bool given_up) const {
  const Message& message = *write.message;
  const std::string conversation = message.ChannelID();
  unstored_bytes_ -= std::min(unstored_bytes_, BytesOf(message));
  if (given_up && owed_syncs_.insert(conversation).second) {
    log_error(
        "ChatManager: messages of %s could not be stored; the conversation is to be "
        "fetched again",
        conversation.c_str());
    // The mark was made when the first write was kept; made again in case that failed.
    if (marks_) marks_->Add(conversation, message.channel_type(), message.timestamp());
    DropResumeLocked(conversation);
  }
  auto it = unstored_per_conversation_.find(conversation);
  if (it == unstored_per_conversation_.end() || --it->second > 0) return;
  unstored_per_conversation_.erase(it);
  if (owed_syncs_.count(conversation) == 0 && marks_) marks_->Remove(conversation);
}

void ChatManager::StoreUnstoredLocked(std::unique_lock<std::mutex>& lock, bool probe) const {
  // Only this stores what waits (new writes join the list while it does), so the lock is let
  // go during each write; a write given up for the bound meanwhile is found gone.
  auto take = [this](uint64_t serial, bool given_up) {
    for (auto it = unstored_.begin(); it != unstored_.end(); ++it) {
      if (it->serial != serial) continue;
      const Unstored write = *it;
      unstored_.erase(it);
      ForgetLocked(write, given_up);
      return;
    }
  };
  // The room a full disk gave the log goes back to the cache first.
  lock.unlock();
  ShrinkCacheLog();
  lock.lock();
  while (!unstored_.empty()) {
    const Unstored first = unstored_.front();
    lock.unlock();
    bool stored = Write(first);
    lock.lock();
    if (stored) {
      take(first.serial, false);
      continue;
    }
    // Refused while the write after it goes in: the cache takes writes, this one never will.
    if (probe && unstored_.size() > 1 && unstored_.front().serial == first.serial) {
      const Unstored second = unstored_[1];
      lock.unlock();
      stored = Write(second);
      lock.lock();
      if (stored) {
        take(first.serial, true);
        take(second.serial, false);
        continue;
      }
    }
    next_retry_ = Clock::now() + std::chrono::seconds(kUnstoredRetrySeconds);
    return;
  }
  log("ChatManager: the messages kept are stored");
  // A quiet moment: what the log took while they were stored goes back to the disk.
  lock.unlock();
  ShrinkCacheLog();
  lock.lock();
}

void ChatManager::RetryUnstored() const {
  std::unique_lock<std::mutex> lock(unstored_mutex_);
  // Asleep while nothing waits: a write kept wakes it.
  while (!retry_stopping_) {
    if (unstored_.empty()) {
      retry_wake_.wait(lock, [this] { return retry_stopping_ || !unstored_.empty(); });
    } else if (Clock::now() < next_retry_) {
      retry_wake_.wait_until(lock, next_retry_);
    } else {
      // Nor does this wait for another process's lock: it would hold the session's cache lock
      // meanwhile, and with it the receive thread's reads. A refused try comes again in turn.
      sql::NoLockWait no_wait;
      StoreUnstoredLocked(lock, true);
    }
  }
}

void ChatManager::SettleSynced(const std::string& conversation) const {
  std::lock_guard<std::mutex> lock(unstored_mutex_);
  owed_syncs_.erase(conversation);
  if (unstored_per_conversation_.count(conversation) == 0 && marks_) marks_->Remove(conversation);
}

bool ChatManager::MarkToFetchAgain(const std::string& conversation, Message::ChannelType type,
                                   int64_t since) const {
  std::lock_guard<std::mutex> lock(unstored_mutex_);
  owed_syncs_.insert(conversation);
  const bool recorded = marks_ && marks_->Add(conversation, type, since);
  DropResumeLocked(conversation);
  return recorded;
}

void ChatManager::DropResumeLocked(const std::string& conversation) const {
  stale_resumes_[conversation] = ++loss_serial_;
  // For the next run too, beside the mark: the cache may take no write now, which is often
  // why the write was lost.
  if (marks_) marks_->NoteResumeStale(conversation);
}

uint64_t ChatManager::LossSerial(const std::string& conversation) const {
  std::lock_guard<std::mutex> lock(unstored_mutex_);
  const auto it = stale_resumes_.find(conversation);
  return it == stale_resumes_.end() ? 0 : it->second;
}

std::string ChatManager::ResumeKey(const std::string& conversation) {
  return "unsynced_resume_" + conversation;
}

void ChatManager::ResumeKept(const std::string& conversation, uint64_t losses) const {
  std::lock_guard<std::mutex> lock(unstored_mutex_);
  const auto it = stale_resumes_.find(conversation);
  if (it != stale_resumes_.end() && it->second != losses) return;
  if (it != stale_resumes_.end()) stale_resumes_.erase(it);
  if (marks_) marks_->ClearResumeStale(conversation);
}

std::string ChatManager::ResumePoint(const UnsyncedMarks::Mark& mark) const {
  if (LossSerial(mark.conversation) != 0 || (marks_ && marks_->ResumeStale(mark.conversation))) {
    return std::string();
  }
  const ResumeEntry entry = ParseResume(LastTextForKey(ResumeKey(mark.conversation)));
  // Before the oldest message the last sync stored: each sync gets further, also through a
  // second that holds more messages than one sync fetches.
  if (!entry.before_id.empty()) return entry.at >= mark.since ? entry.before_id : std::string();
  if (entry.at <= mark.since) return std::string();
  // An entry of an earlier version names the second alone: from the newest message of it the
  // cache holds, a page or two is fetched again rather than anything skipped.
  for (const std::unique_ptr<Message>& message : FetchMessagesFromCache(
           mark.conversation, entry.at, entry.at, kSyncPageSize, nullptr, nullptr, true)) {
    const std::string& id = message->message_id();
    if (!id.empty() && id.rfind("local_", 0) != 0) return id;
  }
  return std::string();
}

std::vector<UnsyncedMarks::Mark> ChatManager::MarksToSync() const {
  std::vector<UnsyncedMarks::Mark> marks =
      marks_ ? marks_->All() : std::vector<UnsyncedMarks::Mark>();
  if (marks.size() > kMaxSyncedConversations) marks.resize(kMaxSyncedConversations);
  return marks;
}

bool ChatManager::FetchedWholeAt(const std::string& conversation, int64_t second) const {
  return marks_ && marks_->FetchedWhole(conversation, second);
}

void ChatManager::SyncAgain(const std::shared_ptr<Lifeline>& lifeline, const ChatManager* self,
                            const std::vector<UnsyncedMarks::Mark>& marks,
                            std::function<void()> done) {
  if (marks.empty()) {
    done();
    return;
  }
  log("ChatManager: fetching %zu conversations again whose messages the cache may lack",
      marks.size());
  auto left = std::make_shared<std::atomic<size_t>>(marks.size());
  auto all_done = std::make_shared<std::function<void()>>(std::move(done));
  for (const UnsyncedMarks::Mark& mark : marks) {
    std::string resume;
    uint64_t losses = 0;
    WhileAlive(lifeline, [&] {
      losses = self->LossSerial(mark.conversation);
      resume = self->ResumePoint(mark);
    });
    SyncBackTo(lifeline, self, mark, resume, 0, mark.since, losses, [left, all_done] {
      if (left->fetch_sub(1) == 1) (*all_done)();
    });
  }
}

void ChatManager::SyncBackTo(const std::shared_ptr<Lifeline>& lifeline, const ChatManager* self,
                             const UnsyncedMarks::Mark& mark, const std::string& before_id,
                             int pages, int64_t through, uint64_t losses,
                             std::function<void()> done) {
  WebApi::Api()->GetMessages(
      mark.conversation, mark.type, before_id, kSyncPageSize,
      [lifeline, self, mark, before_id, pages, through, losses, done = std::move(done)](
          bool ok, const std::string& error, MessageList messages, const std::string& oldest_id,
          bool more) mutable {
        bool stored = false;
        WhileAlive(lifeline, [&] {
          stored =
              ok && (messages.empty() || self->ReplaceMessagesInCache(mark.conversation, messages,
                                                                      PageEdges{before_id, more}));
        });
        // The mark stays for the next sync.
        if (!stored) {
          log_error("ChatManager: %s was not fetched again: %s", mark.conversation.c_str(),
                    ok ? "not stored" : error.c_str());
          done();
          return;
        }
        for (const std::unique_ptr<Message>& m : messages) {
          if (m) through = std::max(through, m->timestamp());
        }
        // Older than the oldest message missing: its seconds are all fetched.
        const bool reached =
            messages.empty() || !more || messages.front()->timestamp() < mark.since;
        if (!reached && pages + 1 < kMaxSyncPages) {
          SyncBackTo(lifeline, self, mark, oldest_id, pages + 1, through, losses, done);
          return;
        }
        WhileAlive(lifeline, [&] {
          // A write lost while this sync paged may be newer than its pages: the mark stays,
          // and the next sync starts from the newest.
          if (self->LossSerial(mark.conversation) != losses) return;
          // The mark stays until a sync reaches its start; the next one goes on from here.
          std::string resume = "0";
          if (!reached) {
            log_error(
                "ChatManager: messages of %s older than %d pages are left for the next "
                "sync",
                mark.conversation.c_str(), kMaxSyncPages);
            resume = ResumeText(messages.front()->timestamp(),
                                oldest_id.empty() ? messages.front()->message_id() : oldest_id);
          }
          if (self->UpdateTextForKey(resume, ResumeKey(mark.conversation))) {
            self->ResumeKept(mark.conversation, losses);
          }
          if (!reached) return;
          self->SettleSynced(mark.conversation);
          // What the recent sync may pass by from now on: a conversation that holds only some
          // messages of a second is not taken for one fetched whole.
          if (self->marks_) self->marks_->NoteFetchedWhole(mark.conversation, mark.since, through);
        });
        done();
      });
}

}  // namespace ombrel
