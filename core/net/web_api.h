#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/model/token.h"
#include "core/model/user.h"

namespace ombrel {

enum SendSmsType : int {
  kSendSmsTypeSignUp = 1,  // goes to the service root: there is no team yet
};

// The client side of the service's REST interface: one member per endpoint. Each returns at
// once; its callback runs exactly once, on the request's worker thread.
class WebApi {
 public:
  using ResultCallback = std::function<void(bool ok, const std::string& error)>;

  static WebApi* Api();
  static void PurgeApi();

  virtual ~WebApi() = default;

  // Miscellaneous.
  void PostSendSmsSecurityCode(const std::string& mobile, SendSmsType type,
                               ResultCallback callback);
  void GetPermisson(
      std::function<void(bool ok, const std::string& error, int64_t permission)> callback);
  void GetClientVersion(
      std::function<void(bool ok, int64_t code, int64_t version_code,
                         const std::string& version_name, const std::string& desc,
                         bool type_is_zero, int64_t type, const std::string& path,
                         const std::string& error)>
          callback);

  // Sign-in. The two pre-sign-in calls answer with a code instead of an error text:
  // the envelope code, the HTTP status on a transport failure, -1 when no request was made.
  void GetTeamLiteBySubdomain(
      const std::string& subdomain,
      std::function<void(bool ok, int64_t code, const std::string& id, const std::string& name,
                         const std::string& domain)>
          callback);
  // ok is true for code 200 (signed in) and 201 (a first password must be set).
  void PostLoginRequest(const std::string& name, const std::string& password,
                        const std::string& team_id, const std::string& subdomain,
                        std::function<void(bool ok, int64_t code, std::unique_ptr<Token> token,
                                           std::unique_ptr<User> user)>
                            callback);
  // Code 8013 when the request got no answer.
  void PutInitPassword(const std::string& password,
                       std::function<void(bool ok, int64_t code)> callback);
  void PostLogoutRequest(ResultCallback callback);

 private:
  WebApi() = default;
};

}  // namespace ombrel
