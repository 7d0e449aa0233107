#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/model/token.h"
#include "core/net/http_request.h"

namespace ombrel {

class WebApiSetting;

// Builds the signed base requests of the REST client and names the service's error codes.
class HttpUtils {
 public:
  static HttpUtils* SharedUtils();
  static void PurgeSharedUtils();

  virtual ~HttpUtils() = default;

  // A new request with the signed header set for token; type only enters the signature
  // (the request's own type and URL are left for the caller). Null when no client identity
  // is installed.
  std::unique_ptr<HttpRequest> GenBaseRequest(const Token& token, HttpRequest::Type type) const;
  // The same with the default session's token; null when there is no session.
  std::unique_ptr<HttpRequest> GenBaseRequestForCurrentTeam(HttpRequest::Type type) const;
  // "https://<team subdomain>.<service domain>"; empty when there is no session or its
  // subdomain is not a single DNS label.
  std::string BaseUrlForCurrentTeam() const;
  std::string ErrorMessageFromStateCode(int64_t code) const;
  std::string SignatureForLogin(int64_t timestamp) const;

  // The current time in whole seconds since 1970.
  static int64_t Now();
  // The signature over one snapshot of the identity; token is null for a sign-in.
  static std::string SignatureWith(const WebApiSetting& setting, const Token* token,
                                   int64_t timestamp, const std::string& method);

 private:
  HttpUtils() = default;

  std::string Signature(const Token& token, int64_t timestamp, HttpRequest::Type type) const;
  std::string ToString(HttpRequest::Type type) const;
};

}  // namespace ombrel
