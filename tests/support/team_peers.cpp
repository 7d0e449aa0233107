#include "tests/support/team_peers.h"

#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace ombreltest {
namespace {

// An item's age ("ago", in seconds) turned into its time.
void Date(nlohmann::json* item, long long now) {
  if (!item->is_object() || !item->contains("ago")) return;
  (*item)["created_at"] = now - (*item)["ago"].get<long long>();
  item->erase("ago");
}

// What the Web API peer takes of a team description: its state keys, with the ages of
// messages, shared files and their comments turned into times.
nlohmann::json PeerState(const nlohmann::json& team) {
  nlohmann::json state = nlohmann::json::object();
  for (const char* key : {"teams", "users", "channels", "ims", "services", "unread", "files"}) {
    if (team.contains(key)) state[key] = team[key];
  }
  const long long now = static_cast<long long>(std::time(nullptr));
  nlohmann::json messages = team.value("messages", nlohmann::json::array());
  for (nlohmann::json& message : messages) Date(&message, now);
  state["messages"] = std::move(messages);
  nlohmann::json entities = team.value("entities", nlohmann::json::array());
  for (nlohmann::json& entity : entities) {
    Date(&entity, now);
    if (entity.contains("comments") && entity["comments"].is_array()) {
      for (nlohmann::json& comment : entity["comments"]) Date(&comment, now);
    }
  }
  if (!entities.empty()) state["entities"] = std::move(entities);
  return state;
}

std::vector<XmppPeer::User> XmppUsers(const nlohmann::json& team) {
  std::vector<XmppPeer::User> users;
  for (const nlohmann::json& user : team.value("users", nlohmann::json::array())) {
    const std::string password = user.value("xmpp_password", "");
    if (!password.empty()) users.push_back({user.value("uid", ""), password});
  }
  return users;
}

std::string Text(const nlohmann::json& object, const char* key) {
  return object.is_object() ? object.value(key, "") : "";
}

}  // namespace

nlohmann::json DemoTeam() {
  const std::string path = OMBREL_SOURCE_DIR "/tests/peers/demo_team.json";
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  nlohmann::json team = nlohmann::json::parse(text.str(), nullptr, false);
  if (!in || team.is_discarded() || !team.is_object()) {
    throw std::runtime_error("cannot read the demo team from " + path);
  }
  return team;
}

nlohmann::json LargeTeam(int members, int channels) {
  const nlohmann::json demo = DemoTeam();
  const nlohmann::json& demo_team = demo["teams"][0];
  const std::string team_id = demo_team["id"];
  nlohmann::json ann;
  for (const nlohmann::json& user : demo["users"]) {
    if (user["name"] == demo["sign_in"]["name"]) ann = user;
  }
  nlohmann::json team = {
      {"sign_in", demo["sign_in"]},
      {"teams", {{{"id", team_id}, {"name", "大团队"}, {"domain", demo_team["domain"]}}}},
      {"users", {ann}},
      {"channels", nlohmann::json::array()}};
  char uid[32];
  for (int i = 1; i < members; ++i) {
    std::snprintf(uid, sizeof uid, "7e4d00000000000000b%05d", i);
    const std::string name = "member" + std::to_string(i);
    team["users"].push_back({{"team_id", team_id},
                             {"uid", uid},
                             {"name", name},
                             {"display_name", "成员" + std::to_string(i)},
                             {"avatar", name + ".png"},
                             {"presence", i % 4},
                             {"password", "ombrel123"}});
  }
  const nlohmann::json& users = team["users"];
  for (int c = 0; c < channels; ++c) {
    nlohmann::json channel_members = nlohmann::json::array();
    const int first = c * 20;
    for (int k = 0; k < (c == 0 ? members : 20); ++k) {
      const nlohmann::json& user = users[(c == 0 ? k : first + k) % members];
      channel_members.push_back({{"uid", user["uid"]}, {"display_name", user["display_name"]}});
    }
    // The sign-in user is in every channel, so every channel's history is hers to load.
    if (c != 0)
      channel_members.push_back({{"uid", ann["uid"]}, {"display_name", ann["display_name"]}});
    std::snprintf(uid, sizeof uid, "7e4d00000000000000c%05d", c);
    team["channels"].push_back({{"team_id", team_id},
                                {"_id", uid},
                                {"name", "频道" + std::to_string(c)},
                                {"visibility", 1},
                                {"created_at", 1700000000},
                                {"created_by", {{"uid", ann["uid"]}}},
                                {"members", std::move(channel_members)}});
  }
  return team;
}

TeamPeers::TeamPeers(const nlohmann::json& team, int lifetime_seconds) : team_(team) {
  const nlohmann::json& sign_in = team_.contains("sign_in") ? team_["sign_in"] : nlohmann::json();
  subdomain_ = Text(sign_in, "subdomain");
  user_name_ = Text(sign_in, "name");
  password_ = Text(sign_in, "password");
  if (team_.contains("teams") && !team_["teams"].empty())
    team_name_ = Text(team_["teams"][0], "name");

  xmpp_ = std::make_unique<XmppPeer>(XmppUsers(team_), lifetime_seconds);
  web_ = std::make_unique<WebApiPeer>(lifetime_seconds);
  web_->SetState(PeerState(team_));
  // What goes through the chat server is in the service's history, and the chat server routes
  // group chat to the channels' members as the service has them, as with the real one.
  web_->LinkChatServer(xmpp_->routed_messages_file(), xmpp_->service_channels_file());
  // Both set what they own of the transport: HTTPS by the Web API peer, XMPP by Prosody's.
  xmpp_->PointCoreAt(xmpp_->port());
}

TeamPeers::~TeamPeers() {
  web_.reset();
  xmpp_.reset();
}

void TeamPeers::Reseed() {
  web_->Reset();
  web_->SetState(PeerState(team_));
}

}  // namespace ombreltest
