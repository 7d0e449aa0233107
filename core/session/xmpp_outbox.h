#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/model/message.h"

namespace ombrel {

// The messages the XMPP client sent, each in exactly one state, under one lock: queued (not
// on the current link yet), awaiting its echo, failed (no echo within the time-out; kept for
// an echo that comes late) or delivered. Every send carries an attempt number, so that the
// timers of a send that was replaced (a resend under the same tracking id) find nothing.
// Settled messages are remembered in one bounded list, oldest forgotten first.
//
// Callbacks are never called here: they are handed back to be called outside the lock.
class XmppOutbox {
 public:
  using SendCallback = std::function<void(bool ok, std::unique_ptr<Message> echo)>;
  enum class State { kQueued, kAwaitingEcho, kFailed, kDelivered };
  // What an echo of one of our tracking ids means.
  enum class Echo {
    kUnknown,   // no such send (or forgotten): not an acknowledgement
    kAck,       // the send was waiting: delivered now
    kLateAck,   // the send had failed: delivered now after all
    kRepeated,  // delivered before: a copy of the same echo
  };

  explicit XmppOutbox(size_t remembered = 4096) : remembered_(remembered) {}

  // Starts a send; answers its attempt number. A send of the same tracking id that still
  // waited is replaced: its callback goes to *superseded (to be told it failed).
  uint64_t Add(const std::string& tracking_id, const std::string& stanza, int64_t now,
               SendCallback callback, SendCallback* superseded);
  // The stanza of that attempt when it still waits and has not gone out on `connection`;
  // it then counts as sent there and awaits its echo.
  bool TakeForSend(const std::string& tracking_id, uint64_t attempt, uint64_t connection,
                   std::string* stanza);
  // Every waiting stanza not yet sent on `connection`, in tracking id order, now counted as
  // sent there.
  std::vector<std::string> TakeAllForSend(uint64_t connection);
  // True while that attempt waits for its echo (queued or sent).
  bool Waiting(const std::string& tracking_id, uint64_t attempt) const;
  bool AnyWaiting() const;
  // The stanza and attempt of a send that still waits for its echo; false otherwise.
  bool WaitingStanza(const std::string& tracking_id, std::string* stanza, uint64_t* attempt) const;
  // The time-out of that attempt: true and its callback when it was still waiting (it is
  // failed now); false when it was settled or replaced meanwhile.
  bool Fail(const std::string& tracking_id, uint64_t attempt, SendCallback* callback);
  // The echo of tracking_id arrived; for kAck and kLateAck *callback is the sender's.
  Echo Settle(const std::string& tracking_id, SendCallback* callback);
  // The link `connection` ended. The send that went out first on it and still awaited its
  // echo is the likeliest cause (a server closes the stream at the stanza it refuses, so
  // those after it were never read): it is charged with the loss. One charged with
  // `max_links_lost` losses is failed, not to be sent again, and goes to *failed with its
  // callback (kept for an echo that still comes).
  void LinkLost(uint64_t connection, unsigned max_links_lost,
                std::vector<std::pair<std::string, SendCallback>>* failed);
  // Every waiting send is dropped with its callback (the client stops).
  std::vector<SendCallback> DropWaiting();

  // The state of a tracking id, false when it is unknown or forgotten (for tests).
  bool StateOf(const std::string& tracking_id, State* state) const;

 private:
  struct SentMessage {
    State state = State::kQueued;
    uint64_t attempt = 0;
    int64_t sent_at = 0;
    std::string stanza;               // kept until settled: resent on every new link
    SendCallback callback;            // kept through a failure, for a late echo
    uint64_t sent_on_connection = 0;  // 0: on no link yet
    uint64_t send_order = 0;          // when it went out on that link, across all sends
    unsigned links_lost = 0;          // links that ended while it was the first unechoed
  };

  static bool IsWaiting(const SentMessage& m) {
    return m.state == State::kQueued || m.state == State::kAwaitingEcho;
  }
  // Lock held: counts as sent on `connection` now.
  void MarkSent(SentMessage* message, uint64_t connection);
  // Lock held: the message became failed or delivered.
  void NoteSettled(const std::string& tracking_id, uint64_t attempt);

  const size_t remembered_;
  mutable std::mutex mutex_;
  std::map<std::string, SentMessage> messages_;           // by tracking id, the resend order
  std::deque<std::pair<std::string, uint64_t>> settled_;  // oldest first
  uint64_t next_attempt_ = 0;
  uint64_t next_send_order_ = 0;
};

}  // namespace ombrel
