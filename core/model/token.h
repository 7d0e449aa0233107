/*
 * Declares the credential model; its accessors hand out C strings into its own fields.
 */
#pragma once

#include <memory>
#include <string>

#include "core/model/coding_interface.h"

namespace ombrel {

// Credentials handed out by sign-in.
class Token : public CodingInterface {
 public:
  Token() = default;
  Token(const std::string& uid, const std::string& http_token, const std::string& xmpp_token,
        const std::string& secret);

  // Each pointer points into the token's own string and stays valid only until that field is
  // reassigned or the token is destroyed.
  const char* uid() const { return uid_.c_str(); }
  const char* http_token() const { return http_token_.c_str(); }
  const char* xmpp_token() const { return xmpp_token_.c_str(); }
  const char* secret() const { return secret_.c_str(); }

  // Returned as a copy, unlike xmpp_token(), so it outlives the token.
  std::string XmppPassword() const { return xmpp_token_; }
  // Bare XMPP account name: uid@<xmpp domain>.
  std::string XmppUsername() const;

  std::unique_ptr<Token> Clone() const;

  bool InitWithJsonOrDie(const std::string& json) override;
  std::string ToJson() const override;

 private:
  std::string uid_;
  std::string http_token_;
  std::string xmpp_token_;
  std::string secret_;
};

}  // namespace ombrel
