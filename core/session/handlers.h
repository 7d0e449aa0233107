#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/model/message.h"
#include "core/model/user.h"
#include "core/util/memory_cache.h"

// The four ways the core reports continuous events to the program. The core keeps plain
// pointers to registered handlers and never deletes one: a handler stays alive until it is
// removed. Every call arrives on a core thread; a handler hands its work to the user
// interface's thread itself. Removing a handler from inside a call waits for the calls of that
// list on other threads (never for the calls it is part of), so two handlers on two threads
// must not remove each other's handlers from inside their calls. The destructors are
// protected because nobody deletes a handler through these types.
namespace ombrel {

// Incoming and failed messages. Every operation does nothing unless overridden.
class MessageHandler {
 public:
  // Every message stanza except the echo of this client's own pending send.
  virtual void HandleMessage(const Message& /*message*/) {}
  // After the message was cached: a direct message, then a channel message.
  virtual void HandleDirectMessage(const Message& /*message*/) {}
  virtual void HandleChannelMessage(const Message& /*message*/) {}
  // A sent message that the server did not acknowledge in time.
  virtual void HandleMessageFailure(const std::string& /*client_tracking_id*/) {}

 protected:
  MessageHandler() = default;
  MessageHandler(const MessageHandler&) = default;
  MessageHandler& operator=(const MessageHandler&) = default;
  ~MessageHandler() = default;
};

// New unread counters of one channel or IM.
class NumUnreadHandler {
 public:
  virtual void HandleNumUnread(const std::string& channel_id, _NumUnread counts) = 0;

 protected:
  NumUnreadHandler() = default;
  NumUnreadHandler(const NumUnreadHandler&) = default;
  NumUnreadHandler& operator=(const NumUnreadHandler&) = default;
  ~NumUnreadHandler() = default;
};

// Presence of a team member (the signed-in user's own included), and changes of the members'
// cached records.
class UserStatusHandler {
 public:
  virtual void HandleUserStatus(const std::string& uid, User::Status status) = 0;
  // The members' records changed in the cache (fetched again, or one of them updated): names
  // and pictures shown from them may be out of date. Does nothing unless overridden.
  virtual void HandleUsersChanged() {}

 protected:
  UserStatusHandler() = default;
  UserStatusHandler(const UserStatusHandler&) = default;
  UserStatusHandler& operator=(const UserStatusHandler&) = default;
  ~UserStatusHandler() = default;
};

// State of the XMPP connection.
class ConnectionStateHandler {
 public:
  enum State : int {
    kConnected = 0,
    kReconnecting = 1,  // a reconnection attempt has been made
    kDisconnected = 2,  // lost, unreachable, or reconnection attempts used up
  };

  // One of State.
  virtual void HandleConnectionState(int state) = 0;

 protected:
  ConnectionStateHandler() = default;
  ConnectionStateHandler(const ConnectionStateHandler&) = default;
  ConnectionStateHandler& operator=(const ConnectionStateHandler&) = default;
  ~ConnectionStateHandler() = default;
};

// What a HandlerList keeps apart from its handlers: the calls in progress, each numbered in
// order of start, and which of them run on the calling thread.
class HandlerCalls {
 public:
  HandlerCalls() = default;
  HandlerCalls(const HandlerCalls&) = delete;
  HandlerCalls& operator=(const HandlerCalls&) = delete;

  // Removals of this list that are waiting for calls on other threads (tests watch it).
  int waiting_removals() const;

 protected:
  ~HandlerCalls() = default;

  // mutex_ held: a call starts on this thread; the number to end it with.
  uint64_t BeginCall();
  // mutex_ not held.
  void EndCall(uint64_t call);
  // mutex_ held through `lock`: waits until every call that began before now on another
  // thread has ended. Calls of this list that this thread is inside are not waited for: they
  // cannot end before this returns.
  void WaitForCallsOnOtherThreads(std::unique_lock<std::mutex>& lock);

  mutable std::mutex mutex_;

 private:
  std::condition_variable ended_;
  std::vector<uint64_t> calls_;  // in progress, ascending
  uint64_t next_call_ = 0;
  int waiting_removals_ = 0;
};

// A list of plain handler pointers. Calls are made on a copy, outside the lock; a removal
// returns only when no call that may still reach the removed handler is running on another
// thread, so a removed handler is never called after its removal returned.
template <class Handler>
class HandlerList : public HandlerCalls {
 public:
  void Add(Handler* handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    handlers_.push_back(handler);
  }

  void Remove(Handler* handler) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto it = std::find(handlers_.begin(), handlers_.end(), handler);
    if (it != handlers_.end()) handlers_.erase(it);
    WaitForCallsOnOtherThreads(lock);
  }

  template <class Call>
  void ForEach(Call call) {
    std::vector<Handler*> copy;
    uint64_t number = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (handlers_.empty()) return;
      copy = handlers_;
      number = BeginCall();
    }
    struct End {
      HandlerList* list;
      uint64_t number;
      ~End() { list->EndCall(number); }
    } end{this, number};
    for (Handler* handler : copy) call(handler);
  }

 private:
  std::vector<Handler*> handlers_;
};

}  // namespace ombrel
