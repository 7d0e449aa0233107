#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/net/http_request.h"

namespace ombrel {

// The outcome of one HttpRequest; owns the request that produced it.
class HttpResponse {
 public:
  explicit HttpResponse(std::unique_ptr<HttpRequest> request);
  virtual ~HttpResponse() = default;

  const HttpRequest* http_request() const { return http_request_.get(); }
  bool is_succeed() const { return succeed_; }
  void set_succeed(bool succeed) { succeed_ = succeed; }
  std::string response_data() const { return response_data_; }
  void set_response_data(const std::string& data) { response_data_ = data; }
  std::vector<char> raw_data() const { return raw_data_; }
  void set_raw_data(std::vector<char> data) { raw_data_ = std::move(data); }
  void AddValueToHttpHeaderField(const std::string& name, const std::string& value);
  std::map<std::string, std::string> header_fields() const { return header_fields_; }
  int64_t response_code() const { return response_code_; }
  void set_response_code(int64_t code) { response_code_ = code; }
  std::string error_buffer() const { return error_buffer_; }
  void set_error_buffer(const std::string& error) { error_buffer_ = error; }
  std::string DownloadPath() const;
  // A download whose answer declared its body's length, and whose file is that long: the
  // sender said where it ends, so it was not cut short on its way (a connection closed early
  // without a length ends the body as a whole one does).
  bool length_declared() const { return length_declared_; }
  void set_length_declared(bool declared) { length_declared_ = declared; }

 private:
  std::unique_ptr<HttpRequest> http_request_;
  bool succeed_ = false;
  std::string response_data_;
  std::map<std::string, std::string> header_fields_;
  int64_t response_code_ = 0;
  std::string error_buffer_;
  std::vector<char> raw_data_;
  bool length_declared_ = false;
};

}  // namespace ombrel
