/*
 * Builds a response that owns its request and keeps the first value given for each header name.
 */
#include "core/net/http_response.h"

namespace ombrel {

HttpResponse::HttpResponse(std::unique_ptr<HttpRequest> request)
    : http_request_(std::move(request)) {}

void HttpResponse::AddValueToHttpHeaderField(const std::string& name, const std::string& value) {
  header_fields_.emplace(name, value);
}

std::string HttpResponse::DownloadPath() const {
  // Empty without a request.
  return http_request_ ? http_request_->download_path() : std::string();
}

}  // namespace ombrel
