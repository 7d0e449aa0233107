/*
 * A demo member that signs in with a bare XMPP client and answers each direct chat message from
 * someone else with the script's reply text. FromTeam reads the script from the demo team JSON and
 * the constructor builds the client. Start connects and starts the answering thread. The
 * destructor sets the stop flag and joins that thread before the client goes.
 */
#include "tests/demo/scripted_member.h"

#include <chrono>
#include <set>

#include "core/util/unique_id.h"

namespace ombreltest {
namespace {

// Answers quote at most this many characters of what they answer.
constexpr size_t kQuotedCharacters = 60;
// How often the answering thread looks at its stop flag.
constexpr std::chrono::milliseconds kStopCheck(200);

// Escapes the five XML special characters so that text and addresses can go into the raw stanza
// built in Run; every other byte, UTF-8 included, passes unchanged.
std::string XmlEscaped(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string ChildText(const gloox::Tag& tag, const std::string& name) {
  const gloox::Tag* child = tag.findChild(name);
  return child != nullptr ? child->cdata() : std::string();
}

}  // namespace

std::optional<ScriptedMember::Script> ScriptedMember::FromTeam(const nlohmann::json& team) {
  const nlohmann::json member = team.value("demo_member", nlohmann::json::object());
  // There is no script when demo_member is not an object or the team has no users array; a missing
  // demo_member gives an empty object, whose name is empty.
  if (!member.is_object() || !team.contains("users") || !team["users"].is_array()) {
    return std::nullopt;
  }
  const std::string name = member.value("name", "");
  for (const nlohmann::json& user : team["users"]) {
    // The member is the first user object whose name equals demo_member's name; an empty name
    // matches no user.
    if (!user.is_object() || user.value("name", "") != name || name.empty()) continue;
    // The reply defaults to {text}, which sends the message back as it came.
    Script script{user.value("uid", ""), user.value("xmpp_password", ""),
                  user.value("display_name", ""), member.value("im", ""),
                  member.value("reply", "{text}")};
    // Without a uid or an XMPP password the member cannot sign in, so there is no script.
    if (script.uid.empty() || script.xmpp_password.empty()) return std::nullopt;
    return script;
  }
  return std::nullopt;
}

std::string ScriptedMember::ReplyTo(const std::string& reply, const std::string& text) {
  // Cut after kQuotedCharacters characters: a byte that starts a character ends the cut.
  size_t characters = 0;
  size_t end = 0;
  for (; end < text.size(); ++end) {
    // UTF-8 continuation bytes look like 10xxxxxx; every other byte starts a character.
    const bool starts_character = (static_cast<unsigned char>(text[end]) & 0xC0) != 0x80;
    // The loop stops at the first byte of the 61st character, so end covers 60 characters. With 61
    // ASCII characters, end is 60 and the quote is cut and gets an ellipsis; with 60, end equals
    // the size and nothing is cut.
    if (starts_character && characters++ == kQuotedCharacters) break;
  }
  const std::string quoted = end < text.size() ? text.substr(0, end) + "…" : text;
  std::string answer = reply;
  const std::string marker = "{text}";
  // Only the first {text} is replaced; a reply without one is sent as it stands.
  if (const size_t at = answer.find(marker); at != std::string::npos) {
    answer.replace(at, marker.size(), quoted);
  }
  return answer;
}

ScriptedMember::ScriptedMember(const XmppPeer& xmpp, Script script) : script_(std::move(script)) {
  client_ = std::make_unique<BareXmppClient>(
      xmpp.ClientOptions(script_.uid, script_.xmpp_password, "demo-member"));
}

ScriptedMember::~ScriptedMember() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  client_.reset();
}

bool ScriptedMember::Start() {
  // Calling Start again once the thread runs does nothing and reports success.
  if (thread_.joinable()) return true;
  // No thread starts when the connection fails, so the destructor has nothing to join.
  if (!client_->Connect()) return false;
  thread_ = std::thread([this] { Run(); });
  return true;
}

void ScriptedMember::Run() {
  const std::string own_prefix = script_.uid + "@";
  // Stanzas stay with the client, so their addresses tell the answered ones apart.
  std::set<const gloox::Tag*> seen;
  const auto to_answer = [&](const gloox::Tag& tag) {
    // The insert fails for an address already in seen, so a stanza that WaitFor offers again is
    // never answered twice.
    if (!seen.insert(&tag).second) return false;
    // Direct messages with a text from someone else; the server's echo of the member's own
    // answers comes from the member.
    return tag.name() == "message" && tag.findAttribute("type") == "chat" &&
           tag.findAttribute("from").rfind(own_prefix, 0) != 0 &&
           !tag.findAttribute("from").empty() && !ChildText(tag, "body").empty();
  };
  while (!stop_) {
    BareXmppClient::Stanza message = client_->WaitFor(to_answer, kStopCheck);
    // A null result loops back, so stop_ is looked at again after each wait.
    if (message == nullptr) continue;
    const std::string from = message->findAttribute("from");
    // Answers go to the bare address, from without its resource: "a@host/pc" becomes "a@host".
    const std::string to = from.substr(0, from.find('/'));
    std::string conversation = ChildText(*message, "zr_sid");
    // A message without a zr_sid is answered in the script's im conversation.
    if (conversation.empty()) conversation = script_.im_id;
    const std::string answer = ReplyTo(script_.reply, ChildText(*message, "body"));
    // Counted before it leaves, so whoever sees the answer arrive sees it counted.
    ++answered_;
    client_->SendRaw("<message type='chat' to='" + XmlEscaped(to) + "' client_message_id='" +
                     std::to_string(ombrel::UniqueTimestamp()) +
                     "' client_id='demo-member'><body>" + XmlEscaped(answer) +
                     "</body><zr_ft>1</zr_ft><zr_tt>2</zr_tt><zr_type>1</zr_type>"
                     "<zr_client>14</zr_client><zr_mk>0</zr_mk><zr_ac/><zr_sid>" +
                     XmlEscaped(conversation) + "</zr_sid></message>");
  }
}

}  // namespace ombreltest
