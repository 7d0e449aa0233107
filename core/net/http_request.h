#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace ombrel {

// One HTTP request of the core: what to send, where and how.
class HttpRequest {
 public:
  enum Type {
    kTypeGet = 0,
    kTypePost = 1,
    kTypePut = 2,
    kTypeDelete = 3,
    kTypeMultipart = 4,  // POST of raw_data
    kTypeDownload = 5,   // GET into download_path
    kTypeUnset = 6,      // a new request; the client refuses it
  };

  HttpRequest() = default;
  virtual ~HttpRequest() = default;

  Type request_type() const { return request_type_; }
  void set_request_type(Type type) { request_type_ = type; }
  const char* url() const { return url_.c_str(); }
  void set_url(const std::string& url) { url_ = url; }
  std::string request_data() const { return request_data_; }
  void set_request_data(const std::string& data) { request_data_ = data; }
  std::string tag() const { return tag_; }
  void set_tag(std::string tag) { tag_ = std::move(tag); }
  // Kept in byte-wise name order, which is also the order they are sent in.
  std::map<std::string, std::string> request_header() const { return request_header_; }
  void set_request_header(std::map<std::string, std::string> header) {
    request_header_ = std::move(header);
  }
  // Adds the header only when the name is not there yet.
  void AddValueToHttpHeaderField(const std::string& name, const std::string& value);
  // Adds or overwrites.
  void SetValueForHttpHeaderField(const std::string& name, const std::string& value);
  std::vector<char> raw_data() const { return raw_data_; }
  void set_raw_data(std::vector<char> data) { raw_data_ = std::move(data); }
  std::string download_path() const { return download_path_; }
  void set_download_path(const std::string& path) { download_path_ = path; }
  // The most a download may write (0: Curl::kMaxFileBodyBytes); a longer answer fails there.
  uint64_t download_max_bytes() const { return download_max_bytes_; }
  void set_download_max_bytes(uint64_t bytes) { download_max_bytes_ = bytes; }
  // The size of the whole file when the caller knows it (0: not known): an answer that ends
  // before it was cut short and fails, as a transfer error does.
  uint64_t download_whole_bytes() const { return download_whole_bytes_; }
  void set_download_whole_bytes(uint64_t bytes) { download_whole_bytes_ = bytes; }

 private:
  Type request_type_ = kTypeUnset;
  std::string url_;
  std::string request_data_;
  std::string tag_;
  std::map<std::string, std::string> request_header_;
  std::vector<char> raw_data_;
  std::string download_path_;
  uint64_t download_max_bytes_ = 0;
  uint64_t download_whole_bytes_ = 0;
};

}  // namespace ombrel
