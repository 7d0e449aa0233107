// Messages that name a conversation the session does not know: they wait, within bounds, for
// the service's lists, asked for once for a whole burst; then they are dispatched in the order
// they came, or dropped when the service does not list their conversation. A reload that fails
// is no answer: they wait for the next. What a bound lets go is fetched again later.

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/session/xmpp_client_core.h"
#include "core/session/xmpp_message_sink.h"
#include "core/util/log.h"

namespace ombrel {
namespace {

// A direct message's sender decides which IM it goes to: all of theirs wait together.
std::string SenderKey(const std::string& uid) { return "\n" + uid; }

// The pause after `doublings` reasons to wait longer.
std::chrono::seconds ReloadGap(unsigned doublings) {
  unsigned gap = kConversationReloadGap;
  for (unsigned i = 0; i < doublings && gap < kLongestReloadGap; ++i) gap *= 2;
  return std::chrono::seconds(std::min(gap, kLongestReloadGap));
}

}  // namespace

bool XmppClient::Core::MustWait(const Message& message, Admission admission) const {
  if (admission == Admission::kUnconfirmed) return true;
  if (held_keys_.count(message.ChannelID()) != 0) return true;
  return message.channel_type() == Message::kChannelTypeIM &&
         held_keys_.count(SenderKey(message.uid())) != 0;
}

void XmppClient::Core::Hold(const Stanza& stanza, const Message& message, Admission admission) {
  const std::string sender = SenderKey(message.uid());
  const auto sender_held = held_keys_.find(sender);
  const size_t of_sender = sender_held != held_keys_.end() ? sender_held->second : 0;
  const std::string conversation = message.ChannelID();
  if (held_.size() >= kMaxHeld || held_bytes_ + stanza.xml.size() > kMaxHeldBytes ||
      of_sender >= kMaxHeldPerSender) {
    // Counted with those the service does not list: the log line of the next reload tells.
    ++held_refused_;
    // The service holds it: once it lists the conversation, the next sync fetches it.
    const auto it = let_go_.find(conversation);
    if (it != let_go_.end()) {
      it->second.since = std::min(it->second.since, message.timestamp());
    } else if (let_go_.size() < kMaxHeld) {
      let_go_.emplace(conversation, LetGo{message.channel_type(), message.timestamp(),
                                          message.uid(), admission == Admission::kUnconfirmed});
      MaybeReloadConversations();
    }
    return;
  }
  Held held{stanza,
            {conversation, sender},
            message.uid(),
            conversation,
            message.channel_type() == Message::kChannelTypeIM,
            admission == Admission::kUnconfirmed};
  for (const std::string& key : held.keys) ++held_keys_[key];
  held_bytes_ += stanza.xml.size();
  held_.push_back(std::move(held));
  MaybeReloadConversations();
}

XmppClient::Core::Clock::time_point XmppClient::Core::ReloadDue() const {
  // The first of the messages not covered yet whose sender may ask now.
  Clock::time_point due = Clock::time_point::max();
  for (size_t i = held_in_reload_; i < held_.size(); ++i) {
    const auto backoff = backoff_.find(held_[i].sender);
    due =
        std::min(due, backoff == backoff_.end() ? Clock::time_point{} : backoff->second.not_before);
  }
  for (const auto& [conversation, let_go] : let_go_) {
    if (let_go.asked) continue;
    const auto backoff = backoff_.find(let_go.sender);
    due =
        std::min(due, backoff == backoff_.end() ? Clock::time_point{} : backoff->second.not_before);
  }
  return std::max(due, next_reload_);
}

bool XmppClient::Core::ReloadWanted() const {
  return held_.size() > held_in_reload_ ||
         std::any_of(let_go_.begin(), let_go_.end(),
                     [](const auto& entry) { return !entry.second.asked; });
}

void XmppClient::Core::MaybeReloadConversations() {
  if (reload_in_flight_ || !ReloadWanted()) return;
  const Clock::time_point due = ReloadDue();
  // A timer armed for later gives way to an earlier one.
  if (reload_timer_armed_ && reload_timer_at_ <= due) return;
  const Clock::time_point now = Clock::now();
  reload_timer_armed_ = true;
  reload_timer_at_ = due;
  const uint64_t serial = ++reload_timer_serial_;
  if (now >= due) {
    // After the stanzas already received: one reload answers for the whole burst.
    Post([this, serial] {
      if (serial != reload_timer_serial_) return;
      reload_timer_armed_ = false;
      ReloadConversations();
    });
    return;
  }
  const auto wait = std::chrono::ceil<std::chrono::seconds>(due - now).count();
  AddTimer(static_cast<unsigned>(std::max<decltype(wait)>(wait, 1)), [this, serial] {
    if (serial != reload_timer_serial_) return;
    reload_timer_armed_ = false;
    MaybeReloadConversations();
  });
}

void XmppClient::Core::ReloadConversations() {
  if (reload_in_flight_ || !ReloadWanted()) return;
  reload_in_flight_ = true;
  held_in_reload_ = held_.size();
  const Clock::time_point now = Clock::now();
  next_reload_ = now + ReloadGap(0);
  // What the held messages need, and those a bound let go (their conversations are fetched
  // again only once listed): the lists of their kinds, and the IM each sender named first (the
  // user's IM with the sender is asked for, opening it when closed, and admitted when it is the
  // one named). A sender whose messages named conversations the service did not list asks for
  // nothing while it waits.
  const std::string me = self().uid;
  std::vector<XmppMessageSink::ImClaim> claims;
  std::unordered_set<std::string> claimed_by;
  bool channels = false;
  bool direct = false;
  auto need = [&](bool im, bool unconfirmed, const std::string& sender,
                  const std::string& conversation) {
    (im ? direct : channels) = true;
    if (!im || !unconfirmed || sender.empty() || sender == me) return;
    const auto backoff = backoff_.find(sender);
    if (backoff != backoff_.end() && now < backoff->second.not_before) return;
    if (claims.size() < kMaxActivatedIms && claimed_by.insert(sender).second) {
      claims.push_back({conversation, sender});
    }
  };
  for (const Held& held : held_)
    need(held.direct, held.unconfirmed, held.sender, held.conversation);
  for (auto& [conversation, let_go] : let_go_) {
    need(let_go.type == Message::kChannelTypeIM, let_go.unconfirmed, let_go.sender, conversation);
    let_go.asked = true;
  }
  std::shared_ptr<XmppMessageSink> target = sink();
  if (!target) {
    OnConversationsReloaded(true);
    return;
  }
  log("XMPP client: %zu messages name conversations the session does not know; asking the "
      "service",
      held_in_reload_);
  std::weak_ptr<Core> weak;
  {
    std::lock_guard<std::mutex> lock(loop_mutex_);
    weak = self_;
  }
  target->ReloadConversations(claims, channels, direct, [weak](bool ok) {
    // Back on the client's thread; a client that has stopped drops what it held.
    if (std::shared_ptr<Core> core = weak.lock()) {
      core->Post([raw = core.get(), ok] { raw->OnConversationsReloaded(ok); });
    }
  });
}

void XmppClient::Core::OnConversationsReloaded(bool ok) {
  reload_in_flight_ = false;
  if (!ok) {
    // Not an answer that the conversations are unknown: everything waits for the next try.
    held_in_reload_ = 0;
    ++reload_failures_;
    next_reload_ = Clock::now() + ReloadGap(reload_failures_);
    log_warning(
        "XMPP client: the service's lists could not be loaded; %zu messages wait for "
        "another try",
        held_.size());
    MaybeReloadConversations();
    return;
  }
  reload_failures_ = 0;
  std::deque<Held> waiting;
  waiting.swap(held_);
  const size_t covered = held_in_reload_;
  held_keys_.clear();
  held_bytes_ = 0;
  held_in_reload_ = 0;
  // In arrival order: those that came before the lists were asked for are settled now; later
  // ones wait again for the next lists unless theirs are known by now.
  for (size_t i = 0; i < waiting.size(); ++i) {
    DispatchMessage(waiting[i].stanza, i < covered ? Pass::kAfterReload : Pass::kArrival);
  }
  if (held_refused_ > 0) {
    log_warning("XMPP client: %zu messages of conversations the service does not list dropped",
                held_refused_);
    held_refused_ = 0;
  }

  // Senders whose messages named only what the service lists start afresh; the others ask
  // less and less often.
  const Clock::time_point now = Clock::now();
  for (size_t i = 0; i < covered && i < waiting.size(); ++i) {
    const std::string& sender = waiting[i].sender;
    if (waiting[i].unconfirmed && refused_senders_.count(sender) == 0) backoff_.erase(sender);
  }
  for (const std::string& sender : refused_senders_) {
    auto it = backoff_.find(sender);
    if (it == backoff_.end()) {
      if (backoff_.size() >= kMaxHeld) {
        std::erase_if(backoff_, [&](const auto& entry) { return entry.second.not_before <= now; });
      }
      if (backoff_.size() >= kMaxHeld) continue;
      it = backoff_.emplace(sender, Backoff{}).first;
    }
    it->second.not_before = now + ReloadGap(++it->second.strikes);
  }
  refused_senders_.clear();

  // What a bound let go of a conversation the service lists is fetched again; a conversation
  // it does not list is forgotten unless messages of it still wait, or it was let go after the
  // lists were asked for.
  std::shared_ptr<XmppMessageSink> target = sink();
  for (auto it = let_go_.begin(); it != let_go_.end();) {
    if (target && target->IsKnownConversation(it->first)) {
      log_warning(
          "XMPP client: messages of %s were let go while waiting; it is to be fetched "
          "again",
          it->first.c_str());
      target->MarkMissing(it->first, it->second.type, it->second.since);
      it = let_go_.erase(it);
    } else if (it->second.asked && held_keys_.count(it->first) == 0) {
      it = let_go_.erase(it);
    } else {
      ++it;
    }
  }
  MaybeReloadConversations();
}

}  // namespace ombrel
