/*
 * Fills the header map: AddValue keeps a name's first value, SetValue replaces any existing one.
 */
#include "core/net/http_request.h"

namespace ombrel {

void HttpRequest::AddValueToHttpHeaderField(const std::string& name, const std::string& value) {
  request_header_.emplace(name, value);
}

void HttpRequest::SetValueForHttpHeaderField(const std::string& name, const std::string& value) {
  request_header_[name] = value;
}

}  // namespace ombrel
