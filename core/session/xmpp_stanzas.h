#pragma once

#include <string>

#include "core/model/user.h"

// The small stanzas of the XMPP session besides messages: the keep-alive ping, its reply,
// and a team member's presence.
namespace ombrel {

// An XMPP ping (urn:xmpp:ping) to the server.
class Ping {
 public:
  Ping() = default;
  Ping(const std::string& from, const std::string& to, const std::string& id)
      : from_(from), to_(to), id_(id) {}
  virtual ~Ping() = default;

  std::string from() const { return from_; }
  std::string to() const { return to_; }
  std::string id() const { return id_; }

  // <iq from to id type="get"><ping xmlns="urn:xmpp:ping"/></iq>; "to" only when not empty.
  std::string ToXml() const;

 private:
  std::string from_;
  std::string to_;
  std::string id_;
};

// A reply to an iq: a result or an error.
class Pong {
 public:
  enum Type : int { kTypeUnknown = 0, kTypeResult = 1, kTypeError = 2 };

  Pong() = default;
  virtual ~Pong() = default;

  std::string id() const { return id_; }
  Type type() const { return type_; }

  // False unless the text has an "iq" element of type "result" or "error".
  bool InitWithXml(const std::string& xml);

 private:
  std::string id_;
  Type type_ = kTypeUnknown;
};

// A presence from the server: whose it is, to whom, and the status it tells.
struct PresenceStanza {
  std::string uid;  // the local part of the sender's JID
  std::string to;   // the local part of the recipient's JID
  User::Status status = User::kStatusOffline;

  // Unavailable is offline; priority "5" is online whatever "show" says; else show "busy"
  // or "away". Any other presence is not understood: false.
  bool InitWithXml(const std::string& xml);
};

}  // namespace ombrel
