/*
 * Builds, copies and JSON-encodes sign-in credentials, and derives the XMPP account name from the
 * uid.
 */
#include "core/model/token.h"

#include "core/model/json_util.h"
#include "core/util/constants.h"

namespace ombrel {

Token::Token(const std::string& uid, const std::string& http_token, const std::string& xmpp_token,
             const std::string& secret)
    : uid_(uid), http_token_(http_token), xmpp_token_(xmpp_token), secret_(secret) {}

std::string Token::XmppUsername() const { return uid_ + "@" + kXmppDomain; }

std::unique_ptr<Token> Token::Clone() const {
  return std::make_unique<Token>(uid_, http_token_, xmpp_token_, secret_);
}

bool Token::InitWithJsonOrDie(const std::string& json) {
  nlohmann::json j;
  // A failed parse returns false without a log line, leaving every field unchanged.
  if (!ParseJson(json, &j) || !j.is_object()) return false;
  uid_ = JsonString(j, "uid");
  http_token_ = JsonString(j, "token");
  secret_ = JsonString(j, "secret");
  // The XMPP token is read from and written to the key "imToken", not a key of its own name.
  xmpp_token_ = JsonString(j, "imToken");
  return true;
}

std::string Token::ToJson() const {
  nlohmann::json j = {
      {"uid", uid_}, {"token", http_token_}, {"imToken", xmpp_token_}, {"secret", secret_}};
  return DumpJson(j);
}

}  // namespace ombrel
