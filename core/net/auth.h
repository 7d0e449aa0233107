#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/model/token.h"
#include "core/model/user.h"

namespace ombrel {

// What the program uses before a session exists: the client identity, the team lookup,
// sign-in and sign-out. Answers come from the Web API unchanged.
class Auth {
 public:
  static Auth* SharedAuth();
  // Destroys the current instance and keeps auth (which may be null) in its place;
  // handing in the current instance again changes nothing.
  static void ResetSharedAuth(Auth* auth);
  static void PurgeSharedAuth();

  Auth() = default;
  virtual ~Auth() = default;

  // Installs the built-in identity with these values as the process's client identity.
  void Init(const std::string& client_version, const std::string& device_id,
            const std::string& store_name);
  void CheckTeamSubdomain(const std::string& subdomain,
                          std::function<void(bool ok, int64_t code, const std::string& id,
                                             const std::string& name, const std::string& domain)>
                              callback);
  void PostLoginRequest(const std::string& name, const std::string& password,
                        const std::string& team_id, const std::string& subdomain,
                        std::function<void(bool ok, int64_t code, std::unique_ptr<Token> token,
                                           std::unique_ptr<User> user)>
                            callback);
  void Logout(std::function<void(bool ok, const std::string& error)> callback);
};

}  // namespace ombrel
