#pragma once

#include <string>

#include "core/model/message.h"
#include "core/model/user.h"
#include "core/util/memory_cache.h"

// The four ways the core reports continuous events to the program. The core keeps plain
// pointers to registered handlers and never deletes one: a handler stays alive until it is
// removed. Every call arrives on a core thread; a handler hands its work to the user
// interface's thread itself, and must not add or remove handlers of its own list from inside
// a call. The destructors are protected because nobody deletes a handler through these types.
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

// Presence of a team member (the signed-in user's own included).
class UserStatusHandler {
 public:
  virtual void HandleUserStatus(const std::string& uid, User::Status status) = 0;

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

}  // namespace ombrel
