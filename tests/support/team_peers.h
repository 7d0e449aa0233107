#pragma once

// A whole team on the project's own peers: the fake Web API service and Prosody, seeded from one
// team description, with the core's transport pointed at both. The demo program and the
// window tests start the demo team (tests/peers/demo_team.json) this way; tests and benches that
// need a big team make one with LargeTeam.

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/support/webapi_peer.h"
#include "tests/support/xmpp_peer.h"

namespace ombreltest {

// A team description is a state patch of the Web API peer (teams, users, channels, ims,
// services, messages, unread; see tests/peers/README.md) plus "sign_in": {"subdomain",
// "name", "password"}, the account to show or use. A user's "xmpp_password" is the fixed
// password of their XMPP account (and the imToken of their sessions); a message's "ago" is its
// age in seconds when seeded.

// The demo team, read from tests/peers/demo_team.json; throws std::runtime_error when the file
// cannot be read.
nlohmann::json DemoTeam();

// A team of `members` users (the demo team's sign-in user "ann" among them, with her password
// and XMPP account) and `channels` public channels of 20 members each, the first of them with
// everyone; every user has an avatar on the object-storage host.
nlohmann::json LargeTeam(int members, int channels);

class TeamPeers {
 public:
  // Starts both peers with the team and points the core's transport (CA file, CONNECT_TO,
  // XMPP address) at them; every seeded user with an XMPP password can log in to Prosody,
  // every channel's members get its group chat (as the Web API peer has them, through joins,
  // leaves, invitations and new channels), and the Web API peer holds every message Prosody
  // routes. The peers stop with this object, when the
  // program dies, or after `lifetime_seconds`. Throws std::runtime_error when a peer cannot
  // start.
  explicit TeamPeers(const nlohmann::json& team = DemoTeam(), int lifetime_seconds = 900);
  ~TeamPeers();
  TeamPeers(const TeamPeers&) = delete;
  TeamPeers& operator=(const TeamPeers&) = delete;

  WebApiPeer& web() { return *web_; }
  XmppPeer& xmpp() { return *xmpp_; }

  // The account of "sign_in", and the team's name.
  const std::string& subdomain() const { return subdomain_; }
  const std::string& user_name() const { return user_name_; }
  const std::string& password() const { return password_; }
  const std::string& team_name() const { return team_name_; }

  // Seeds the team again into a reset Web API peer (its log and sessions are cleared too, and
  // the messages Prosody routed until now).
  void Reseed();

 private:
  nlohmann::json team_;
  std::unique_ptr<WebApiPeer> web_;
  std::unique_ptr<XmppPeer> xmpp_;
  std::string subdomain_, user_name_, password_, team_name_;
};

}  // namespace ombreltest
