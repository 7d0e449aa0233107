// Messages that name a conversation the session does not know: they wait in the cache (a quit
// or a kill takes none of them) for the service's lists, asked for once for a whole burst;
// then they are shown in the order they came, or dropped when the service does not list their
// conversation. A reload that fails is no answer: they wait for the next, in this run or a
// later one. What cannot wait in the cache (a bound, a write it refused) leaves a mark beside
// it instead, and its conversation is fetched from the service once listed.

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

using Waiting = XmppMessageSink::Waiting;

// A direct message of another member goes to the user's IM with its sender, whichever IM it
// names: its mark names the sender, after a character no conversation id starts with.
constexpr char kSenderMark = '\n';

std::string MarkKey(const Message& message, const std::string& me) {
  if (message.channel_type() == Message::kChannelTypeIM && !message.uid().empty() &&
      message.uid() != me) {
    return kSenderMark + message.uid();
  }
  return message.ChannelID();
}

// The sender a mark names, "" for a conversation's mark.
std::string MarkedSender(const std::string& key) {
  return !key.empty() && key[0] == kSenderMark ? key.substr(1) : std::string();
}

size_t BytesOf(const Waiting& waiting) { return waiting.xml.size() + waiting.from.size(); }

// The pause after `doublings` reasons to wait longer.
std::chrono::seconds ReloadGap(unsigned doublings) {
  unsigned gap = kConversationReloadGap;
  for (unsigned i = 0; i < doublings && gap < kLongestReloadGap; ++i) gap *= 2;
  return std::chrono::seconds(std::min(gap, kLongestReloadGap));
}

}  // namespace

void XmppClient::Core::LoadWaiting() {
  if (waiting_loaded_) return;
  std::shared_ptr<XmppMessageSink> target = sink();
  if (!target) return;
  // Counted from the cache whole, so what this run kept before a failed read counts once. A
  // read that fails leaves this run's count as it was: the bounds hold by it meanwhile.
  auto conversations = std::move(waiting_conversations_);
  auto senders = std::move(waiting_senders_);
  const size_t count = waiting_count_, direct = waiting_direct_, bytes = waiting_bytes_;
  const int64_t newest = waiting_newest_;
  waiting_conversations_.clear();
  waiting_senders_.clear();
  waiting_count_ = waiting_direct_ = waiting_bytes_ = 0;
  waiting_newest_ = 0;
  int64_t after = 0;
  std::vector<Waiting> page;
  do {
    page.clear();
    if (!target->WaitingAfter(after, kWaitingPage, &page)) {
      log_error("XMPP client: the messages that wait for the service's lists cannot be read");
      waiting_conversations_ = std::move(conversations);
      waiting_senders_ = std::move(senders);
      waiting_count_ = count;
      waiting_direct_ = direct;
      waiting_bytes_ = bytes;
      waiting_newest_ = newest;
      return;
    }
    for (const Waiting& waiting : page) {
      Count(waiting);
      after = waiting.seq;
    }
  } while (page.size() == kWaitingPage);
  for (const XmppMessageSink::WaitingMark& mark : target->WaitingMarks()) {
    if (waiting_marks_.size() >= kMaxWaitingMarks) break;
    waiting_marks_.try_emplace(mark.key, MarkState{mark.type, mark.since});
  }
  waiting_loaded_ = true;
  if (waiting_count_ > 0 || !waiting_marks_.empty()) {
    log("XMPP client: %zu messages and %zu marks of an earlier run wait for the service's lists",
        waiting_count_, waiting_marks_.size());
  }
}

void XmppClient::Core::Count(const Waiting& waiting) {
  ++waiting_count_;
  if (waiting.direct) ++waiting_direct_;
  waiting_bytes_ += BytesOf(waiting);
  waiting_newest_ = std::max(waiting_newest_, waiting.seq);
  ++waiting_conversations_[waiting.conversation];
  WaitingSender& sender = waiting_senders_[waiting.sender];
  ++sender.count;
  if (waiting.direct && waiting.unconfirmed) {
    if (sender.claims++ == 0) sender.claim = waiting.conversation;
  }
  sender.wants = true;
}

void XmppClient::Core::Forget(const Waiting& waiting) {
  waiting_count_ -= std::min<size_t>(waiting_count_, 1);
  if (waiting.direct) waiting_direct_ -= std::min<size_t>(waiting_direct_, 1);
  waiting_bytes_ -= std::min(waiting_bytes_, BytesOf(waiting));
  const auto conversation = waiting_conversations_.find(waiting.conversation);
  if (conversation != waiting_conversations_.end() && --conversation->second == 0) {
    waiting_conversations_.erase(conversation);
  }
  const auto sender = waiting_senders_.find(waiting.sender);
  if (sender == waiting_senders_.end()) return;
  if (waiting.direct && waiting.unconfirmed && sender->second.claims > 0 &&
      --sender->second.claims == 0) {
    sender->second.claim.clear();
  }
  if (--sender->second.count == 0) waiting_senders_.erase(sender);
}

bool XmppClient::Core::MustWait(const Message& message, Admission admission) const {
  // A feed notice is nobody's message in no conversation: it is never stored, so it has
  // nothing to wait for, whatever waits under the id it names.
  if (message.IsFeedMessage(nullptr)) return false;
  return admission == Admission::kUnconfirmed || admission == Admission::kUnread ||
         waiting_conversations_.count(message.ChannelID()) != 0;
}

void XmppClient::Core::Wait(const Stanza& stanza, const Message& message, Admission admission) {
  std::shared_ptr<XmppMessageSink> target = sink();
  if (!target) return;  // without one every conversation counts as known: nothing waits
  const auto sender = waiting_senders_.find(message.uid());
  const size_t of_sender = sender != waiting_senders_.end() ? sender->second.count : 0;
  // The bounds before anything is kept: a member could name any number of conversations.
  if (waiting_count_ >= kMaxWaiting ||
      waiting_bytes_ + stanza.xml.size() + stanza.from.size() > kMaxWaitingBytes ||
      of_sender >= kMaxWaitingPerSender || Clock::now() < waiting_refused_until_) {
    LeaveMark(message);
    return;
  }
  Waiting waiting;
  waiting.conversation = message.ChannelID();
  waiting.sender = message.uid();
  waiting.direct = message.channel_type() == Message::kChannelTypeIM;
  // One whose look-up failed is asked about as an unknown one, unless it names no
  // conversation: the lists decide nothing for it then, the look-up again does.
  waiting.unconfirmed = admission == Admission::kUnconfirmed ||
                        (admission == Admission::kUnread && !message.ChannelID().empty());
  waiting.from = stanza.from;
  waiting.xml = stanza.xml;
  waiting.seq = target->KeepWaiting(waiting);
  if (waiting.seq == 0) {
    // The cache refused it (another process's lock, a full disk): the mark needs no room there.
    waiting_refused_until_ = Clock::now() + std::chrono::seconds(kConversationReloadGap);
    LeaveMark(message);
    return;
  }
  Count(waiting);
  MaybeReloadConversations();
}

void XmppClient::Core::LeaveMark(const Message& message) {
  ++kept_out_;
  if (Mark(message)) MaybeReloadConversations();
}

bool XmppClient::Core::Mark(const Message& message) {
  std::shared_ptr<XmppMessageSink> target = sink();
  if (!target) return false;
  const std::string key = MarkKey(message, self().uid);
  const auto it = waiting_marks_.find(key);
  if (it != waiting_marks_.end() && it->second.since <= message.timestamp()) return true;
  if (it == waiting_marks_.end() && waiting_marks_.size() >= kMaxWaitingMarks) {
    log_error("XMPP client: no room to mark message %s, which could not wait; it is lost",
              message.message_id().c_str());
    return false;
  }
  if (!target->MarkWaiting({key, message.channel_type(), message.timestamp()})) {
    log_error("XMPP client: message %s could neither wait nor be marked; it is lost",
              message.message_id().c_str());
    return false;
  }
  if (it != waiting_marks_.end()) {
    it->second.since = message.timestamp();
  } else {
    waiting_marks_.emplace(key, MarkState{message.channel_type(), message.timestamp()});
  }
  return true;
}

bool XmppClient::Core::ClaimAllowed(const std::string& sender, Clock::time_point now) const {
  const auto backoff = backoff_.find(sender);
  return backoff == backoff_.end() || now >= backoff->second.not_before;
}

XmppClient::Core::Clock::time_point XmppClient::Core::ReloadDue() const {
  // The first of those not asked about yet whose sender may ask now.
  Clock::time_point due = Clock::time_point::max();
  auto consider = [&](const std::string& sender) {
    const auto backoff = backoff_.find(sender);
    due =
        std::min(due, backoff == backoff_.end() ? Clock::time_point{} : backoff->second.not_before);
  };
  for (const auto& [sender, waiting] : waiting_senders_) {
    if (waiting.wants) consider(sender);
  }
  for (const auto& [key, mark] : waiting_marks_) {
    if (!mark.asked) consider(MarkedSender(key));
  }
  return std::max(due, next_reload_);
}

bool XmppClient::Core::ReloadWanted() const {
  return std::any_of(waiting_senders_.begin(), waiting_senders_.end(),
                     [](const auto& entry) { return entry.second.wants; }) ||
         std::any_of(waiting_marks_.begin(), waiting_marks_.end(),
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
  std::shared_ptr<XmppMessageSink> target = sink();
  if (!target) return;
  reload_in_flight_ = true;
  asked_through_ = waiting_newest_;
  asked_claims_.clear();
  const Clock::time_point now = Clock::now();
  next_reload_ = now + ReloadGap(0);
  // What the waiting messages and marks need: the lists of their kinds, and the IM each
  // sender named first (the user's IM with the sender is asked for, opening it when closed,
  // and admitted when it is the one named). A sender backing off asks for nothing meanwhile;
  // what needs its claim waits for a later reload.
  const std::string me = self().uid;
  std::vector<XmppMessageSink::ImClaim> claims;
  auto claim = [&](const std::string& sender, const std::string& im_id) {
    if (sender.empty() || sender == me || asked_claims_.count(sender) != 0) return true;
    if (!ClaimAllowed(sender, now) || claims.size() >= kMaxActivatedIms) return false;
    claims.push_back({im_id, sender});
    asked_claims_.insert(sender);
    return true;
  };
  for (auto& [sender, waiting] : waiting_senders_) {
    if (waiting.claims > 0 && !claim(sender, waiting.claim)) continue;
    waiting.wants = false;
  }
  bool channels = waiting_count_ > waiting_direct_;
  bool direct = waiting_direct_ > 0;
  for (auto& [key, mark] : waiting_marks_) {
    const std::string sender = MarkedSender(key);
    if (!sender.empty()) {
      const auto waiting = waiting_senders_.find(sender);
      if (!claim(sender, waiting != waiting_senders_.end() ? waiting->second.claim : "")) continue;
    }
    mark.asked = true;
    (mark.type == Message::kChannelTypeIM ? direct : channels) = true;
  }
  log("XMPP client: %zu messages and %zu marks name conversations the session does not know; "
      "asking the service",
      waiting_count_, waiting_marks_.size());
  if (kept_out_ > 0) {
    log_warning(
        "XMPP client: %zu messages could not wait in the cache; their conversations are "
        "fetched again once listed",
        kept_out_);
    kept_out_ = 0;
  }
  std::weak_ptr<Core> weak;
  {
    std::lock_guard<std::mutex> lock(loop_mutex_);
    weak = self_;
  }
  target->ReloadConversations(
      claims, channels, direct,
      [weak](bool ok, std::vector<XmppMessageSink::Unconfirmed> unconfirmed) {
        // Back on the client's thread; a client that has stopped leaves what waits in the
        // cache for the next run.
        if (std::shared_ptr<Core> core = weak.lock()) {
          core->Post([raw = core.get(), ok, unconfirmed = std::move(unconfirmed)] {
            raw->OnConversationsReloaded(ok, unconfirmed);
          });
        }
      });
}

void XmppClient::Core::OnConversationsReloaded(
    bool ok, const std::vector<XmppMessageSink::Unconfirmed>& unconfirmed) {
  reload_in_flight_ = false;
  if (!ok) {
    // Not an answer that the conversations are unknown: everything waits for the next try.
    ++reload_failures_;
    next_reload_ = Clock::now() + ReloadGap(reload_failures_);
    for (auto& [sender, waiting] : waiting_senders_) waiting.wants = true;
    for (auto& [key, mark] : waiting_marks_) mark.asked = false;
    log_warning(
        "XMPP client: the service's lists could not be loaded; %zu messages wait for "
        "another try",
        waiting_count_);
    MaybeReloadConversations();
    return;
  }
  reload_failures_ = 0;
  // A sender whose IM the service refused, or did not give, leaves only that claim open: it
  // asks again after a pause of its own. Not for good: one the service has no member for
  // cannot have an IM, and one refused again and again is left to a mark.
  Answer answer;
  answer.through = asked_through_;
  answer.confirmed = asked_claims_;
  const Clock::time_point now = Clock::now();
  for (const XmppMessageSink::Unconfirmed& refusal : unconfirmed) {
    const std::string& sender = refusal.sender;
    if (answer.confirmed.erase(sender) == 0) continue;
    Backoff* backoff = BackOff(sender);
    if (backoff && backoff->refusals++ == 0) backoff->first_refusal = now;
    if (refusal.not_member) {
      log_warning(
          "XMPP client: the service has no member who sent messages waiting for an IM; "
          "they go");
      answer.refused_for_good[sender] = true;
      continue;
    }
    if (backoff && backoff->refusals >= kMaxImRefusals &&
        now - backoff->first_refusal >= std::chrono::seconds(kImRefusalSpan)) {
      log_warning(
          "XMPP client: the IM with a sender was refused %u times in %lld s; their "
          "waiting messages go, and a mark has the IM fetched if it is ever listed",
          backoff->refusals,
          static_cast<long long>(
              std::chrono::duration_cast<std::chrono::seconds>(now - backoff->first_refusal)
                  .count()));
      answer.refused_for_good[sender] = false;
      continue;
    }
    log_warning("XMPP client: the IM with a sender could not be had; their messages wait");
    const auto waiting = waiting_senders_.find(sender);
    if (waiting != waiting_senders_.end()) waiting->second.wants = true;
  }
  answer_ = std::move(answer);
  SettleWaiting();
  MaybeReloadConversations();
}

XmppClient::Core::Backoff* XmppClient::Core::BackOff(const std::string& sender) {
  if (sender.empty()) return nullptr;
  const Clock::time_point now = Clock::now();
  auto it = backoff_.find(sender);
  if (it == backoff_.end()) {
    if (backoff_.size() >= kMaxBackoffs) {
      std::erase_if(backoff_, [&](const auto& entry) { return entry.second.not_before <= now; });
    }
    if (backoff_.size() >= kMaxBackoffs) return nullptr;
    it = backoff_.emplace(sender, Backoff{}).first;
  }
  it->second.not_before = now + ReloadGap(++it->second.strikes);
  return &it->second;
}

bool XmppClient::Core::SettleMarks(SettlePass* pass) {
  std::shared_ptr<XmppMessageSink> target = sink();
  if (!target || !answer_) return true;
  // What a mark stands for, of a conversation the session knows now, is fetched from the
  // service (once nothing of it waits); the mark of one the answer did not list goes.
  for (auto it = waiting_marks_.begin(); it != waiting_marks_.end();) {
    MarkState& mark = it->second;
    const std::string sender = MarkedSender(it->first);
    const std::optional<std::string> conversation =
        sender.empty() ? it->first : target->ImWith(sender);
    const std::optional<bool> known =
        conversation && !conversation->empty() ? target->IsKnownConversation(*conversation) : false;
    // A failed read is no answer that the conversation is not listed.
    if (!conversation || !known) return false;
    if (*known) {
      if (waiting_conversations_.count(*conversation) != 0) {
        ++it;
        continue;
      }
      log_warning("XMPP client: messages of %s could not wait; it is fetched again",
                  conversation->c_str());
      pass->Fetch(*conversation, mark.type, mark.since);
      // It goes once the fetch is recorded (EndPass): a kill before then leaves it marked.
      pass->marks[*conversation].push_back(it->first);
      ++it;
      continue;
    } else if (!mark.asked) {
      ++it;  // made after the lists were asked for: the next answer tells
      continue;
    } else if (!sender.empty() && answer_->confirmed.count(sender) == 0) {
      const auto refused = answer_->refused_for_good.find(sender);
      if (refused == answer_->refused_for_good.end() || !refused->second) {
        mark.asked = false;  // its claim is still open
        ++it;
        continue;
      }
      // No member's: no IM of theirs can hold what it stands for.
    }
    target->ForgetWaitingMark(it->first);
    it = waiting_marks_.erase(it);
  }
  return true;
}

void XmppClient::Core::SettleWaiting() {
  std::shared_ptr<XmppMessageSink> target = sink();
  if (!target || !answer_) return;
  SettlePass pass;
  int64_t after = 0;
  std::vector<Waiting> page;
  bool whole = true;
  do {
    page.clear();
    if (!target->WaitingAfter(after, kWaitingPage, &page)) {
      whole = false;
      break;
    }
    for (const Waiting& waiting : page) {
      after = waiting.seq;
      if (!SettleOne(waiting, &pass)) {
        whole = false;
        break;
      }
    }
  } while (whole && page.size() == kWaitingPage);
  if (whole) whole = SettleMarks(&pass);
  EndPass(pass);
  if (whole || settle_retry_armed_) return;
  // The cache refused a write or a read: the rest wait, in order, for another pass.
  log_warning("XMPP client: the cache refused a waiting message; it is settled later");
  settle_retry_armed_ = true;
  AddTimer(kConversationReloadGap, [this] {
    settle_retry_armed_ = false;
    SettleWaiting();
    MaybeReloadConversations();
  });
}

bool XmppClient::Core::SettleOne(const Waiting& waiting, SettlePass* pass) {
  std::shared_ptr<XmppMessageSink> target = sink();
  if (!target) return false;
  auto drop = [&] {
    if (!target->DropWaiting(waiting.seq)) return false;
    Forget(waiting);
    return true;
  };
  // Behind one that still waits: its own columns tell, so what is held back costs no parse.
  if (pass->blocked.count(waiting.conversation) != 0) return true;
  Message message;
  Admission admission = Admission::kDropped;
  bool own_send = false;
  if (!Route({"message", std::string(), waiting.from, waiting.xml}, &message, &admission,
             &own_send)) {
    return drop();
  }
  if (message.IsFeedMessage(nullptr)) {
    // Kept beside messages of the id it names (as an earlier version did): it is told, never
    // stored, and opens no table for that id.
    if (!drop()) return false;
    Show(message, own_send, /*store=*/false, /*count=*/false);
    return true;
  }
  // Its conversation could not be looked up: it and those after it wait for another pass.
  if (admission == Admission::kUnread) return false;
  const bool covered = waiting.seq <= answer_->through;
  if (admission == Admission::kUnconfirmed) {
    const std::string me = self().uid;
    const bool claimed = message.channel_type() == Message::kChannelTypeIM &&
                         !message.uid().empty() && message.uid() != me &&
                         answer_->confirmed.count(message.uid()) == 0;
    const auto refused =
        claimed ? answer_->refused_for_good.find(message.uid()) : answer_->refused_for_good.end();
    const bool for_good = refused != answer_->refused_for_good.end();
    if (!covered || (claimed && !for_good)) {
      // No answer about it yet: it waits, and what comes after it in its conversation too.
      pass->blocked.insert(waiting.conversation);
      return true;
    }
    if (for_good) {
      // No member's message has an IM to go to; one refused again and again goes to its
      // sender's mark, which has the IM fetched once listed (it waits while it cannot be
      // marked).
      if (!refused->second && !Mark(message)) {
        pass->blocked.insert(waiting.conversation);
        return true;
      }
      if (!drop()) return false;
      ++(refused->second ? pass->of_no_member : pass->refused_for_good);
      return true;
    }
    // Nothing is stored, shown or counted for a conversation the service does not list: a
    // member could otherwise make the cache a table per id they name.
    if (!drop()) return false;
    ++pass->dropped;
    pass->refused.insert(message.uid());
    return true;
  }
  const std::string repeat = RepeatKey(message);
  if (!repeat.empty() && seen_incoming_.count(repeat) != 0) {
    log("XMPP client: repeated message %s dropped", message.client_tracking_id().c_str());
    return drop();
  }
  if (!target->AdmitWaiting(waiting.seq, message, own_send)) return false;
  Forget(waiting);
  RememberSeen(repeat);
  if (covered && waiting.unconfirmed) pass->listed.insert(message.uid());
  pass->Fetch(message.ChannelID(), message.channel_type(), message.timestamp());
  // Those of an earlier run are in the counters the service gave this one; what this one kept
  // is counted, however often the waiting ones were counted again, unless the counters the
  // service gave meanwhile have it.
  Show(message, own_send, /*store=*/false, /*count=*/!waiting.earlier, waiting.seq);
  return true;
}

void XmppClient::Core::EndPass(const SettlePass& pass) {
  if (pass.dropped > 0) {
    log_warning("XMPP client: %zu messages of conversations the service does not list dropped",
                pass.dropped);
  }
  if (pass.of_no_member > 0) {
    log_warning(
        "XMPP client: %zu waiting messages of senders the service has no member for "
        "dropped",
        pass.of_no_member);
  }
  if (pass.refused_for_good > 0) {
    log_warning(
        "XMPP client: %zu waiting messages of senders whose IM was refused again and "
        "again left to their marks",
        pass.refused_for_good);
  }
  // Senders whose messages named only what the service lists start afresh; the others ask
  // less and less often.
  for (const std::string& sender : pass.listed) {
    if (pass.refused.count(sender) == 0) backoff_.erase(sender);
  }
  for (const std::string& sender : pass.refused) BackOff(sender);
  // What the service holds of a conversation let in is fetched once its waiting messages are
  // in, in order: syncs page back through what is stored (and the session's first sync left
  // it out while it had messages waiting).
  std::shared_ptr<XmppMessageSink> target = sink();
  if (!target) return;
  for (const auto& [conversation, since] : pass.fetch) {
    if (waiting_conversations_.count(conversation) != 0) continue;
    const bool recorded = target->MarkMissing(conversation, since.first, since.second);
    const auto marks = pass.marks.find(conversation);
    if (marks == pass.marks.end()) continue;
    if (!recorded) {
      // Its marks stay, on disk too: a later pass or run fetches what they stand for.
      log_error("XMPP client: the fetch of %s could not be recorded; its mark stays",
                conversation.c_str());
      continue;
    }
    for (const std::string& key : marks->second) {
      target->ForgetWaitingMark(key);
      waiting_marks_.erase(key);
    }
  }
}

}  // namespace ombrel
