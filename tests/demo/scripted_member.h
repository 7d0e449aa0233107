#pragma once

// A member of the demo team who answers: a plain XMPP client signed in to the demo's Prosody
// as that member, which replies to each direct message another user sends it with a friendly
// line, in the stanza form the program itself sends. It makes the demo feel alive; tests use
// it to see a whole round trip through the real server.

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "tests/support/bare_xmpp_client.h"
#include "tests/support/xmpp_peer.h"

namespace ombreltest {

class ScriptedMember {
 public:
  struct Script {
    std::string uid;
    std::string xmpp_password;
    std::string display_name;
    std::string im_id;  // the conversation with the sign-in user, when the message names none
    std::string reply;  // the answer; "{text}" stands for what the other user wrote
  };

  // The script of the team description's "demo_member" ({"name", "im", "reply"}, the member
  // one of its users); nullopt when the team has none or names no user with an XMPP account.
  static std::optional<Script> FromTeam(const nlohmann::json& team);

  // The answer to `text`: the reply with "{text}" replaced by the text, cut to a short
  // length at a character boundary.
  static std::string ReplyTo(const std::string& reply, const std::string& text);

  ScriptedMember(const XmppPeer& xmpp, Script script);
  // Stops answering and signs out, within a bounded time.
  ~ScriptedMember();
  ScriptedMember(const ScriptedMember&) = delete;
  ScriptedMember& operator=(const ScriptedMember&) = delete;

  // Signs in and starts answering; false when the member could not sign in.
  bool Start();
  const Script& script() const { return script_; }
  // Messages answered so far.
  int answered() const { return answered_; }

 private:
  void Run();

  Script script_;
  std::unique_ptr<BareXmppClient> client_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
};

}  // namespace ombreltest
