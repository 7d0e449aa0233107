// The chat manager's network side: sending over XMPP, history and unread counts from the
// REST service, voice message files.

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/model/action.h"
#include "core/model/entity.h"
#include "core/model/json_util.h"
#include "core/net/curl.h"
#include "core/net/http_client.h"
#include "core/net/http_utils.h"
#include "core/net/url_utils.h"
#include "core/net/web_api.h"
#include "core/session/chat_manager.h"
#include "core/session/director.h"
#include "core/session/handlers.h"
#include "core/session/team_roster.h"
#include "core/session/xmpp_client.h"
#include "core/util/constants.h"
#include "core/util/file_utils.h"
#include "core/util/log.h"
#include "core/util/memory_cache.h"
#include "core/util/unique_id.h"

namespace ombrel {
namespace {

const char kVoiceExtension[] = ".amr";

// Requests one recent sync makes at most while it halves spans whose answer is too large: enough
// to come down from all time to one second a few times over.
constexpr int kMaxRecentSyncRequests = 200;

// A tracking id as this client makes them (UniqueTimestamp()): a positive decimal number.
bool ParseTrackingId(const std::string& text, int64_t* value) {
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, *value);
  return error == std::errc() && stop == end && *value > 0;
}

// Ids from the network become file names in the voice folder: one name, never a path.
bool IsUsableFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\") == std::string::npos && name.find('\0') == std::string::npos;
}

// The transport's own text, or the name of the HTTP status when it has none.
std::string TransferError(const HttpResponse& response) {
  std::string error = response.error_buffer();
  if (error.empty()) {
    error = HttpUtils::SharedUtils()->ErrorMessageFromStateCode(response.response_code());
  }
  return error;
}

// A callback that may be empty becomes one that does nothing, for endpoints that call theirs
// unconditionally.
template <class Callback>
Callback OrNothing(Callback callback) {
  if (!callback) callback = [](auto&&...) {};
  return callback;
}

// Answers a send's callback gets on the thread that sends, while that thread holds the lock
// its copy is written under; run after it lets go.
thread_local std::vector<std::function<void()>>* t_held_answers = nullptr;

class HeldAnswers {
 public:
  explicit HeldAnswers(std::vector<std::function<void()>>* held) { t_held_answers = held; }
  ~HeldAnswers() { t_held_answers = nullptr; }
  HeldAnswers(const HeldAnswers&) = delete;
  HeldAnswers& operator=(const HeldAnswers&) = delete;
};

}  // namespace

// ---- Sending

bool ChatManager::TextFits(const std::string& text) {
  // Quick for the usual short text; counted only when the bytes could be too many.
  if (text.size() <= kMaxTextCharacters) return true;
  size_t characters = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80 && ++characters > kMaxTextCharacters) return false;
  }
  return true;
}

void ChatManager::SendMessageW(const Message& message, SendCallback callback) const {
  if (!TextFits(message.content())) {
    log_error("ChatManager::SendMessageW: a text of %zu bytes is more than one message takes",
              message.content().size());
    if (callback) callback(false, nullptr);
    return;
  }
  std::unique_ptr<Message> copy = message.Clone();
  // Local ids come from tracking ids, which are unique in this process even within one
  // second, so two sends never share a row.
  int64_t tracking = 0;
  if (!ParseTrackingId(copy->client_tracking_id(), &tracking)) {
    tracking = UniqueTimestamp();
    copy->set_client_tracking_id(std::to_string(tracking));
  }
  const std::string tracking_id = copy->client_tracking_id();
  const std::string channel_id = copy->ChannelID();
  const std::string stanza =
      channel_id.empty() ? std::string()
                         : Message::XmppTextMessage(copy->channel_type(), channel_id, copy->to_id(),
                                                    copy->content(), tracking_id);
  if (stanza.empty()) {
    log_error("ChatManager::SendMessageW: message %s has no conversation to go to",
              tracking_id.c_str());
    if (callback) callback(false, nullptr);
    return;
  }

  const std::string local_id = Message::LocalMessageId(tracking);
  copy->set_state(Message::kStateSending);
  copy->set_preview(copy->content());
  copy->set_message_id(local_id);

  // The stanza leaves while the copy is written to the conversation and the queue, under the
  // lock through which its echo and its failure are stored too: an echo always finds the copy
  // to replace (the conversation holds the copy until the echo is stored, in the transaction
  // that takes the copy away, and the echo after), and SendMessageW returns with the copy
  // written, as before. A copy the cache refuses is sent all the same: it is kept to be stored
  // later, and the echo waits behind it.

  // The XMPP client calls this once with the outcome, and once more with true when the echo
  // of a failed send still comes. A failure marks the copy first, so the caller finds it
  // marked.
  auto caller = std::make_shared<SendCallback>(std::move(callback));
  std::shared_ptr<Lifeline> lifeline = this->lifeline();
  const ChatManager* self = this;
  std::shared_ptr<const Message> sent = std::move(copy);
  auto answer = std::make_shared<SendCallback>(
      [lifeline, self, sent, caller](bool ok, std::unique_ptr<Message> echo) {
        if (!ok) {
          WhileAlive(lifeline, [&] { self->StoreOrKeep(WriteKind::kFailedCopy, *sent); });
        }
        if (*caller) (*caller)(ok, std::move(echo));
      });

  // The session's own client: its echoes are stored through this manager.
  std::shared_ptr<XmppClient> xmpp = director() ? director()->xmpp_client() : nullptr;
  if (!xmpp) {
    StoreOrKeep(WriteKind::kSendingCopy, *sent);
    log_error("ChatManager::SendMessageW: no XMPP client");
    (*answer)(false, nullptr);
    return;
  }
  // What the client answers at once, on this thread (a stopped client's failure, a send this
  // one replaces), marks a copy failed: it runs once the lock is let go and the copy written.
  std::vector<std::function<void()>> held;
  SendCallback deferrable = [answer](bool ok, std::unique_ptr<Message> echo) {
    if (t_held_answers == nullptr) {
      (*answer)(ok, std::move(echo));
      return;
    }
    auto kept = std::make_shared<std::unique_ptr<Message>>(std::move(echo));
    t_held_answers->push_back([answer, ok, kept] { (*answer)(ok, std::move(*kept)); });
  };
  StoreOrKeep(WriteKind::kSendingCopy, *sent, [&] {
    HeldAnswers holding(&held);
    xmpp->SendStanza(stanza, tracking_id, std::move(deferrable));
  });
  for (const std::function<void()>& call : held) call();
}

void ChatManager::PostTextMessage(const std::string& channel_id, Message::ChannelType type,
                                  const std::string& text, ResultCallback callback) const {
  WebApi::Api()->PostTextMessage(text, type, channel_id, OrNothing(std::move(callback)));
}

// ---- History

void ChatManager::SyncMessagesWithServer(const std::string& channel_id, Message::ChannelType type,
                                         const std::string& latest_id, int size,
                                         SyncCallback callback) const {
  std::shared_ptr<Lifeline> lifeline = this->lifeline();
  const ChatManager* self = this;
  WebApi::Api()->GetMessages(
      channel_id, type, latest_id, size,
      [lifeline, self, channel_id, latest_id, callback = std::move(callback)](
          bool ok, const std::string& error, MessageList messages, const std::string& latest,
          bool more) {
        // ok covers the storing: a page the cache did not take is no success.
        bool stored = messages.empty();
        if (ok && !messages.empty()) {
          StoreAnswer(lifeline, self, "SyncMessagesWithServer", [&] {
            stored = self->ReplaceMessagesInCache(channel_id, messages, PageEdges{latest_id, more});
            for (const std::unique_ptr<Message>& m : messages) {
              if (m) self->DownloadVoiceMessage(*m, nullptr);
            }
            return stored;
          });
        }
        const bool synced = ok && stored;
        const std::string why = ok && !stored ? std::string("the page was not stored") : error;
        if (callback) callback(synced, why, std::move(messages), latest, more);
      });
}

struct ChatManager::RecentSync {
  int size = 0;
  std::vector<std::pair<int64_t, int64_t>> spans;  // from and to, both included; newest last
  int requests = 0;
  bool stored = true;
  std::map<std::string, bool> open;  // whether each conversation takes messages now
  std::map<std::string, int> kept;   // messages kept of each conversation, newest spans first
  ResultCallback callback;
};

void ChatManager::SyncRecentMessagesWithServer(int size, ResultCallback callback) const {
  auto sync = std::make_shared<RecentSync>();
  sync->size = size;
  sync->spans.emplace_back(0, NowSeconds());
  sync->callback = std::move(callback);
  SyncRecentSpans(lifeline(), this, sync);
}

void ChatManager::SyncRecentSpans(const std::shared_ptr<Lifeline>& lifeline,
                                  const ChatManager* self,
                                  const std::shared_ptr<RecentSync>& sync) {
  // Only conversations the session's lists hold get messages: the service also answers with
  // those of conversations it does not list. Nor do those with messages that wait for the
  // lists: stored after these newer ones, they would be out of order within their second.
  // Lifeline held.
  auto takes = [self, sync](const std::string& conversation) {
    auto [it, added] = sync->open.try_emplace(conversation, false);
    if (added) {
      it->second =
          self->KnowsConversation(conversation).value_or(false) && !self->HasWaiting(conversation);
    }
    return it->second;
  };
  auto finish = [lifeline, self, sync, takes](bool ok, const std::string& error) {
    std::vector<UnsyncedMarks::Mark> marks;
    if (ok) {
      WhileAlive(lifeline, [&] {
        marks = self->MarksToSync();
        std::erase_if(marks,
                      [&](const UnsyncedMarks::Mark& mark) { return !takes(mark.conversation); });
      });
    }
    // Then what the cache lost of marked conversations, before the caller goes on.
    const bool synced = ok && sync->stored;
    const std::string why =
        ok && !sync->stored ? std::string("the messages were not stored") : error;
    SyncAgain(lifeline, self, marks, [sync, synced, why] {
      if (sync->callback) sync->callback(synced, why);
    });
  };
  if (sync->spans.empty()) {
    finish(true, std::string());
    return;
  }
  // Plain copies, not a structured binding: lambdas below capture them.
  const int64_t from = sync->spans.back().first;
  const int64_t to = sync->spans.back().second;
  sync->spans.pop_back();
  ++sync->requests;
  auto answered = [lifeline, self, sync, takes, finish, from, to](bool ok, const std::string& error,
                                                                  MessageList messages) {
    // An answer over the cap (a few members' large messages): the span is asked for by halves,
    // and a second that still cannot be carried is fetched conversation by conversation.
    if (!ok && error == Curl::kTooLargeError && sync->requests < kMaxRecentSyncRequests) {
      if (from < to) {
        const int64_t middle = from + (to - from) / 2;
        log("ChatManager: the recent messages from %lld to %lld are too many for one answer; "
            "asked for by halves",
            static_cast<long long>(from), static_cast<long long>(to));
        sync->spans.emplace_back(from, middle);
        sync->spans.emplace_back(middle + 1, to);
        SyncRecentSpans(lifeline, self, sync);
        return;
      }
      ++sync->requests;
      WebApi::Api()->GetRecentConversations(
          from, to,
          [lifeline, self, sync, takes, finish, from](bool listed, const std::string& why,
                                                      WebApi::ConversationList conversations) {
            if (!listed) {
              finish(false, why);
              return;
            }
            WhileAlive(lifeline, [&] {
              size_t marked = 0;
              for (const auto& [conversation, type] : conversations) {
                // One whose messages of that second a sync fetched through its history is not
                // asked for again: it would hold back the others' at every sync. One that only
                // holds some of them (that came while the user was there) is.
                if (!takes(conversation) || self->FetchedWholeAt(conversation, from)) {
                  continue;
                }
                if (!self->MarkToFetchAgain(conversation, type, from)) sync->stored = false;
                ++marked;
              }
              log("ChatManager: the recent messages of %zu conversations at %lld are too large "
                  "for one answer; they are fetched through their histories",
                  marked, static_cast<long long>(from));
            });
            SyncRecentSpans(lifeline, self, sync);
          });
      return;
    }
    if (!ok) {
      finish(false, error);
      return;
    }
    StoreAnswer(lifeline, self, "SyncRecentMessagesWithServer", [&] {
      std::erase_if(messages, [&](const std::unique_ptr<Message>& m) {
        return !m || !takes(m->ChannelID());
      });
      // Each conversation's newest `size` over all spans: older spans come later.
      std::vector<bool> keep(messages.size(), false);
      for (size_t i = messages.size(); i-- > 0;) {
        keep[i] = sync->kept[messages[i]->ChannelID()]++ < sync->size;
      }
      size_t i = 0;
      std::erase_if(messages, [&](const std::unique_ptr<Message>&) { return !keep[i++]; });
      const bool saved = messages.empty() || self->SaveMessagesToCache(messages, 0);
      if (!saved) sync->stored = false;
      return saved;
    });
    SyncRecentSpans(lifeline, self, sync);
  };
  WebApi::Api()->GetAllMessages(sync->size, from, to, std::move(answered));
}

void ChatManager::MarkAsRead(const std::string& channel_id, Message::ChannelType type,
                             int64_t cursor, ResultCallback callback) const {
  WebApi::Api()->PutReadCursor(channel_id, type, cursor, OrNothing(std::move(callback)));
}

void ChatManager::SearchMessages(const std::string& keyword, const std::string& ref_id, int page,
                                 int size, SearchCallback callback) const {
  WebApi::Api()->GetSearchMessages(keyword, ref_id, page, size, OrNothing(std::move(callback)));
}

void ChatManager::MentionMessages(int page, int size, MentionCallback callback) const {
  WebApi::Api()->GetMentionMessages(page, size, OrNothing(std::move(callback)));
}

// ---- Unread counters

void ChatManager::GetNumUnreadFromServer(ResultCallback callback) const {
  // What waits for the lists came from the service before this asks: its counters count them.
  const int64_t counted_through = WaitingThrough();
  WebApi::Api()->GetNumUnread(
      [this, life = lifeline(), counted_through, callback = std::move(callback)](
          bool ok, const std::string& error, std::map<std::string, UnreadMessage> unread) {
        // Only conversations the session knows are counted: counters of any other id would
        // show in the badge with nowhere to read them.
        std::unordered_set<std::string> known;
        WhileAlive(life, [&] {
          const TeamRoster* roster = director() ? director()->team_roster() : nullptr;
          if (roster) known = roster->ConversationIds();
        });
        if (ok) {
          std::shared_ptr<XmppClient> xmpp = XmppClient::Shared();
          for (const auto& [channel_id, counts] : unread) {
            if (known.count(channel_id) == 0) continue;
            if (xmpp) {
              xmpp->SetNumUnread(channel_id, counts.show, counts.unread, true, counted_through);
            } else {
              MemoryCache::SharedCache()->SetNumUnreadInChannel(
                  channel_id, _NumUnread{counts.show, counts.unread}, counted_through);
            }
          }
        }
        if (callback) callback(ok, error);
      });
}

_NumUnread ChatManager::NumUnreadInChannelFromMemCache(const std::string& channel_id) const {
  return MemoryCache::SharedCache()->NumUnreadInChannel(channel_id);
}

_NumUnread ChatManager::NumUnreadInCurrentTeam() const {
  return MemoryCache::SharedCache()->TotalNumUnread();
}

std::string ChatManager::FirstChannelHasUnreadMessage() const {
  return MemoryCache::SharedCache()->FirstChannelHasUnreadMessage();
}

void ChatManager::AddMessageHandler(MessageHandler* handler) const {
  if (std::shared_ptr<XmppClient> xmpp = XmppClient::Shared()) xmpp->AddMessageHandler(handler);
}

void ChatManager::RemoveMessageHandler(MessageHandler* handler) const {
  if (std::shared_ptr<XmppClient> xmpp = XmppClient::Shared()) xmpp->RemoveMessageHandler(handler);
}

void ChatManager::AddNumUnreadHandler(NumUnreadHandler* handler) const {
  if (std::shared_ptr<XmppClient> xmpp = XmppClient::Shared()) xmpp->AddNumUnreadHandler(handler);
}

void ChatManager::RemoveNumUnreadHandler(NumUnreadHandler* handler) const {
  if (std::shared_ptr<XmppClient> xmpp = XmppClient::Shared()) {
    xmpp->RemoveNumUnreadHandler(handler);
  }
}

// ---- Voice messages

std::string ChatManager::VoiceMessageBasePath() const {
  const Director* session = director();
  if (!session || !session->current_team() || !session->me()) {
    log_error("ChatManager::VoiceMessageBasePath: no session");
    return std::string();
  }
  // The session checked both ids when it made its cache folder: each is one folder name.
  const std::string base = voice_path_ + "/" + session->current_team()->team_id() + "/" +
                           session->me()->uid() + "/Voice";
  FileUtils* files = FileUtils::SharedFileUtils();
  if (!files->IsDirectoryExist(base) && !files->CreateDirectoryW(base)) {
    log_error("ChatManager: cannot create the voice folder %s", base.c_str());
  }
  return base;
}

std::string ChatManager::VoiceMessagePathByCurrentTime() const {
  const std::string base = VoiceMessageBasePath();
  if (base.empty()) return base;
  return base + "/" + std::to_string(UniqueTimestamp()) + kVoiceExtension;
}

std::string ChatManager::VoiceMessageSavePathWithMessage(const Message& message) const {
  Entity entity;
  if (!entity.InitWithJsonOrDie(message.entity_json())) return std::string();
  if (!IsUsableFileName(entity.entity_id())) {
    log_error("ChatManager: a voice entity id that cannot name a file");
    return std::string();
  }
  const std::string base = VoiceMessageBasePath();
  if (base.empty()) return base;
  return base + "/" + entity.entity_id() + kVoiceExtension;
}

void ChatManager::SendVoiceMessage(const std::string& path, const std::string& ref_id,
                                   bool is_channel, ResultCallback callback) const {
  const std::vector<std::string> pieces = split_string(path, "/");
  const std::string file_name = pieces.empty() ? "voice" : pieces.back();
  const std::string base = VoiceMessageBasePath();
  WebApi::Api()->PostUploadFile(
      path, "file", ref_id, is_channel, /*is_voice=*/true,
      [base, file_name, callback = std::move(callback)](bool ok, const std::string& error,
                                                        std::unique_ptr<Entity> entity) {
        if (!ok) {
          log_error("ChatManager: voice upload failed: %s", error.c_str());
          if (callback) callback(false, error);
          return;
        }
        const std::string entity_id = entity ? entity->entity_id() : std::string();
        if (!IsUsableFileName(entity_id)) {
          log_error("ChatManager: the voice upload was answered without a usable entity id");
          if (callback) callback(false, "the upload was answered without a usable entity id");
          return;
        }
        // The recording keeps its bytes under the name that a download would give it.
        if (!base.empty() && IsUsableFileName(file_name)) {
          const std::string from = base + "/" + file_name;
          const std::string to = base + "/" + entity_id + kVoiceExtension;
          std::error_code ec;
          if (!std::filesystem::exists(from, ec)) {
            log("ChatManager: no recording %s in the voice folder to rename", file_name.c_str());
          } else if (std::filesystem::rename(from, to, ec); ec) {
            log_error("ChatManager: cannot rename %s to %s: %s", from.c_str(), to.c_str(),
                      ec.message().c_str());
          }
        }
        log("ChatManager: voice message uploaded as %s", entity_id.c_str());
        if (callback) callback(true, std::string());
      });
}

void ChatManager::DownloadVoiceMessage(const Message& message, DownloadCallback callback) const {
  if (message.content_type() != Message::kContentTypeVoice) return;
  Entity entity;
  if (!entity.InitWithJsonOrDie(message.entity_json())) return;
  const std::string entity_id = entity.entity_id();
  if (!IsUsableFileName(entity_id)) {
    log_error("ChatManager: a voice entity id that cannot name a file");
    if (callback) callback(false, std::string(), "the voice message has no usable entity id");
    return;
  }
  const std::string base = VoiceMessageBasePath();
  if (base.empty()) {
    if (callback) callback(false, std::string(), "no signed-in session");
    return;
  }
  const std::string local_path = base + "/" + entity_id + kVoiceExtension;
  if (FileUtils::SharedFileUtils()->IsFileExist(local_path)) {
    if (callback) callback(true, local_path, std::string());
    return;
  }
  // The size the entity gives tells a file cut short from a whole one: one kept short would
  // be answered from the folder from then on, never fetched again.
  const uint64_t whole_bytes =
      entity.file_size() > 0 ? static_cast<uint64_t>(entity.file_size()) : 0;
  HttpClient::SharedClient()->Download(
      kEntitiesUrl + "/" + UrlEncode(entity_id), local_path, whole_bytes,
      [local_path, callback = std::move(callback)](std::unique_ptr<HttpResponse> response) {
        if (!callback) return;
        const int64_t code = response->response_code();
        if (response->is_succeed() && code >= 200 && code <= 299) {
          callback(true, local_path, std::string());
        } else {
          callback(false, local_path, TransferError(*response));
        }
      });
}

}  // namespace ombrel
