/*
 * Keeps the client's sends in a map by tracking id, under one mutex, and moves each through
 * queued, awaiting echo, failed and delivered. Add opens an attempt; TakeForSend and
 * TakeAllForSend put it on a connection; Settle, Fail and LinkLost settle it; DropWaiting clears
 * what still waits. Each settle appends the id and attempt to settled_, and NoteSettled trims that
 * deque to remembered_ entries by erasing the oldest settled record unless a later attempt
 * replaced it. Callbacks are only moved or copied out, for the caller to call after the lock is
 * released.
 */
#include "core/session/xmpp_outbox.h"

namespace ombrel {

uint64_t XmppOutbox::Add(const std::string& tracking_id, const std::string& stanza, int64_t now,
                         SendCallback callback, SendCallback* superseded) {
  std::lock_guard<std::mutex> lock(mutex_);
  // operator[] makes a default entry for a new id (kQueued, no callback), so the check below hands
  // nothing back for it.
  SentMessage& message = messages_[tracking_id];
  // A failed send already heard its outcome; a late echo now belongs to this one.
  if (IsWaiting(message) && message.callback && superseded) {
    *superseded = std::move(message.callback);
  }
  // The whole entry is reset, so sent_on_connection and links_lost start over and the new attempt
  // goes out again on the current link; an older settled_ record of this id no longer matches its
  // attempt and will not erase it.
  message = SentMessage{};
  // Attempts count across all ids: adding "a", "b", then "a" again gives 1, 2, 3, so a timer still
  // holding attempt 1 for "a" finds a mismatch.
  message.attempt = ++next_attempt_;
  message.sent_at = now;
  message.stanza = stanza;
  message.callback = std::move(callback);
  return message.attempt;
}

bool XmppOutbox::TakeForSend(const std::string& tracking_id, uint64_t attempt, uint64_t connection,
                             std::string* stanza) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = messages_.find(tracking_id);
  // Refused too when already sent on this same connection, so one link never carries a stanza
  // twice; a new connection number lets it go out again.
  if (it == messages_.end() || it->second.attempt != attempt || !IsWaiting(it->second) ||
      it->second.sent_on_connection == connection) {
    return false;
  }
  // send_order set here is what LinkLost uses to find the first unechoed stanza of a link.
  MarkSent(&it->second, connection);
  *stanza = it->second.stanza;
  return true;
}

std::vector<std::string> XmppOutbox::TakeAllForSend(uint64_t connection) {
  std::vector<std::string> stanzas;
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [tracking_id, message] : messages_) {
    // Queued entries have sent_on_connection 0, so they are taken on any connection numbered
    // otherwise.
    if (!IsWaiting(message) || message.sent_on_connection == connection) continue;
    MarkSent(&message, connection);
    stanzas.push_back(message.stanza);
  }
  return stanzas;
}

bool XmppOutbox::Waiting(const std::string& tracking_id, uint64_t attempt) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = messages_.find(tracking_id);
  return it != messages_.end() && it->second.attempt == attempt && IsWaiting(it->second);
}

bool XmppOutbox::WaitingStanza(const std::string& tracking_id, std::string* stanza,
                               uint64_t* attempt) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = messages_.find(tracking_id);
  if (it == messages_.end() || !IsWaiting(it->second)) return false;
  *stanza = it->second.stanza;
  *attempt = it->second.attempt;
  return true;
}

bool XmppOutbox::AnyWaiting() const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& entry : messages_) {
    if (IsWaiting(entry.second)) return true;
  }
  return false;
}

bool XmppOutbox::Fail(const std::string& tracking_id, uint64_t attempt, SendCallback* callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = messages_.find(tracking_id);
  if (it == messages_.end() || it->second.attempt != attempt || !IsWaiting(it->second)) {
    return false;
  }
  it->second.state = State::kFailed;
  it->second.stanza.clear();  // not resent any more
  *callback = it->second.callback;
  NoteSettled(tracking_id, attempt);
  return true;
}

XmppOutbox::Echo XmppOutbox::Settle(const std::string& tracking_id, SendCallback* callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = messages_.find(tracking_id);
  // Also the answer for an id whose settled record was already trimmed by NoteSettled.
  if (it == messages_.end()) return Echo::kUnknown;
  SentMessage& message = it->second;
  switch (message.state) {
    // No callback is handed out, so *callback is left as the caller passed it.
    case State::kDelivered: return Echo::kRepeated;
    case State::kFailed:
      *callback = std::move(message.callback);
      message.callback = nullptr;
      // Its settled_ record was made by Fail, so it is not noted again and keeps its place in the
      // trimming order.
      message.state = State::kDelivered;  // stays in the settled list where it is
      return Echo::kLateAck;
    case State::kQueued:
    case State::kAwaitingEcho: break;
  }
  *callback = std::move(message.callback);
  message.callback = nullptr;
  message.stanza.clear();
  message.state = State::kDelivered;
  NoteSettled(tracking_id, message.attempt);
  return Echo::kAck;
}

void XmppOutbox::LinkLost(uint64_t connection, unsigned max_links_lost,
                          std::vector<std::pair<std::string, SendCallback>>* failed) {
  std::lock_guard<std::mutex> lock(mutex_);
  SentMessage* first = nullptr;
  std::string first_id;
  for (auto& [tracking_id, message] : messages_) {
    // Queued sends are never charged: only stanzas actually written on the lost link count.
    if (message.state != State::kAwaitingEcho || message.sent_on_connection != connection) {
      continue;
    }
    if (first == nullptr || message.send_order < first->send_order) {
      first = &message;
      first_id = tracking_id;
    }
  }
  // Counted before comparing: with max_links_lost 2, sends of order 7 and 9 awaiting on link 3
  // charge 7, which fails when it leads a second lost link; with 1 (or 0) it fails at the first.
  if (first == nullptr || ++first->links_lost < max_links_lost) return;
  first->state = State::kFailed;
  first->stanza.clear();  // not resent any more
  // Copied so the entry keeps it for a late echo.
  failed->emplace_back(first_id, first->callback);
  NoteSettled(first_id, first->attempt);
}

std::vector<XmppOutbox::SendCallback> XmppOutbox::DropWaiting() {
  std::vector<SendCallback> callbacks;
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = messages_.begin(); it != messages_.end();) {
    if (IsWaiting(it->second)) {
      if (it->second.callback) callbacks.push_back(std::move(it->second.callback));
      // Waiting entries have no settled_ record for their current attempt, so erasing leaves none
      // pointing at a live attempt.
      it = messages_.erase(it);
    } else {
      ++it;
    }
  }
  return callbacks;
}

bool XmppOutbox::StateOf(const std::string& tracking_id, State* state) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = messages_.find(tracking_id);
  if (it == messages_.end()) return false;
  *state = it->second.state;
  return true;
}

void XmppOutbox::MarkSent(SentMessage* message, uint64_t connection) {
  message->sent_on_connection = connection;
  // The counter spans every connection, so orders from different links never tie.
  message->send_order = ++next_send_order_;
  message->state = State::kAwaitingEcho;
}

void XmppOutbox::NoteSettled(const std::string& tracking_id, uint64_t attempt) {
  settled_.emplace_back(tracking_id, attempt);
  // With remembered_ 4096, the 4097th settle drops the oldest record.
  while (settled_.size() > remembered_) {
    const auto& [oldest, oldest_attempt] = settled_.front();
    auto it = messages_.find(oldest);
    // A later send under the same id has its own attempt number and stays.
    if (it != messages_.end() && it->second.attempt == oldest_attempt && !IsWaiting(it->second)) {
      messages_.erase(it);
    }
    settled_.pop_front();
  }
}

}  // namespace ombrel
