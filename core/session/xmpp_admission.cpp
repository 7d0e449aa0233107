// Messages that name a conversation the session does not know: they wait, within bounds, for
// the service's lists, asked for once for a whole burst; then they are dispatched in the order
// they came, or dropped when the service does not list their conversation.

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
  if (held_.size() >= kMaxHeld || held_bytes_ + stanza.xml.size() > kMaxHeldBytes ||
      of_sender >= kMaxHeldPerSender) {
    // Counted with those the service does not list: the log line of the next reload tells.
    ++held_refused_;
    return;
  }
  Held held{stanza, {message.ChannelID(), sender}};
  for (const std::string& key : held.keys) ++held_keys_[key];
  held_bytes_ += stanza.xml.size();
  held_.push_back(std::move(held));

  const bool direct = message.channel_type() == Message::kChannelTypeIM;
  (direct ? reload_ims_ : reload_channels_) = true;
  // An IM of another member's that the user closed is listed again once it is made active.
  const std::string me = self().uid;
  if (direct && admission == Admission::kUnconfirmed && message.uid() != me && of_sender == 0 &&
      ims_to_activate_.size() < kMaxActivatedIms) {
    ims_to_activate_.push_back(message.ChannelID());
  }
  MaybeReloadConversations();
}

void XmppClient::Core::MaybeReloadConversations() {
  if (held_.size() <= held_in_reload_ || reload_in_flight_ || reload_timer_armed_) return;
  const Clock::time_point next = last_reload_ + std::chrono::seconds(kConversationReloadGap);
  const Clock::time_point now = Clock::now();
  reload_timer_armed_ = true;
  if (last_reload_ == Clock::time_point{} || now >= next) {
    // After the stanzas already received: one reload answers for the whole burst.
    Post([this] {
      reload_timer_armed_ = false;
      ReloadConversations();
    });
    return;
  }
  const auto wait = std::chrono::ceil<std::chrono::seconds>(next - now).count();
  AddTimer(static_cast<unsigned>(std::max<decltype(wait)>(wait, 1)), [this] {
    reload_timer_armed_ = false;
    MaybeReloadConversations();
  });
}

void XmppClient::Core::ReloadConversations() {
  reload_in_flight_ = true;
  held_in_reload_ = held_.size();
  last_reload_ = Clock::now();
  std::vector<std::string> ims;
  ims.swap(ims_to_activate_);
  const bool channels = reload_channels_;
  const bool direct = reload_ims_;
  reload_channels_ = reload_ims_ = false;
  std::shared_ptr<XmppMessageSink> target = sink();
  if (!target) {
    OnConversationsReloaded();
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
  target->ReloadConversations(ims, channels, direct, [weak] {
    // Back on the client's thread; a client that has stopped drops what it held.
    if (std::shared_ptr<Core> core = weak.lock()) {
      core->Post([raw = core.get()] { raw->OnConversationsReloaded(); });
    }
  });
}

void XmppClient::Core::OnConversationsReloaded() {
  std::deque<Held> waiting;
  waiting.swap(held_);
  const size_t covered = held_in_reload_;
  held_keys_.clear();
  held_bytes_ = 0;
  held_in_reload_ = 0;
  reload_in_flight_ = false;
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
  MaybeReloadConversations();
}

}  // namespace ombrel
