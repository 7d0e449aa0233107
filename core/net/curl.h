#pragma once

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "core/net/curl_library.h"
#include "core/net/http_request.h"

// One libcurl easy handle with the settings every transfer of the core shares: verified TLS,
// the configured trust and addresses, time limits and a size limit. A worker thread keeps one
// for the transfers it runs one after another, so that they reuse its connections and TLS
// sessions; each Prepare starts from libcurl's defaults, and a change of the transport settings
// gives the next transfer a new handle, so nothing made under the old settings is reused.
class Curl {
 public:
  // Largest body kept in memory; a bigger answer fails the transfer.
  static constexpr size_t kMaxBodyBytes = 16 * 1024 * 1024;
  // Largest body written into a file (downloads stream to disk, not to memory).
  static constexpr uint64_t kMaxFileBodyBytes = uint64_t{1} << 30;
  // The error text of a transfer whose answer passed its limit.
  static constexpr char kTooLargeError[] = "response too large";

  Curl();
  virtual ~Curl();
  Curl(const Curl&) = delete;
  Curl& operator=(const Curl&) = delete;

  // Basic options, headers, URL and the buffers the answer goes to. Forgets every option and
  // result of the handle's previous transfer.
  bool Prepare(const ombrel::HttpRequest& request, std::vector<char>* body,
               std::vector<char>* header);
  // Runs the transfer, following redirects when follow_redirects is set: only to https, and
  // without the access token once the redirect leaves the request's host. True only for 200.
  bool Perform(int64_t* code, bool follow_redirects = false);

  // After Prepare: the body goes to the open file descriptor fd instead of the body buffer,
  // up to max_bytes. The caller keeps fd open until the transfer has ended, and closes it.
  bool SetBodyFile(int fd, uint64_t max_bytes);
  // After Perform: whether the answer gave the length of its body (Content-Length).
  bool AnswerHadLength() const { return DeclaredLength() >= 0; }

  bool SetStringOption(CURLoption option, const std::string& value);
  bool EnableOption(CURLoption option);
  // The body of a POST or PUT: data, which outlives the transfer, of size bytes.
  bool SetPostFields(const char* data, size_t size);

  // After Perform: the body's length the answer declared (its Content-Length); -1 for none.
  int64_t DeclaredLength() const;

  // libcurl's text, or our own for failures we detect; empty when there was none.
  std::string ErrorText() const;

  // "scheme://host:port" of a URL as libcurl reads it (host lower-cased, the scheme's
  // default port filled in); empty when it cannot be parsed.
  static std::string Origin(const std::string& url);

  // Makes every running and later transfer stop at once (process exit).
  static void AbortAll();
  // Makes this handle's transfers stop at once while *cancel is true; null: no such flag.
  void SetCancelFlag(const std::atomic<bool>* cancel) { cancel_ = cancel; }

 private:
  bool SetHeaders(const std::map<std::string, std::string>& headers, bool include_credentials);
  bool PerformOnce(long* status);
  static int OnRequestReady(void* self, char* remote_ip, char* local_ip, int remote_port,
                            int local_port);
  // Back to a handle without options or results; a new one when the transport settings
  // changed since this one was made.
  bool StartTransfer(uint64_t settings_generation);

  const ombrel::CurlLibrary* lib_;  // null: libcurl could not be loaded
  CURL* handle_ = nullptr;
  uint64_t settings_generation_ = 0;
  bool used_ = false;
  const std::atomic<bool>* cancel_ = nullptr;
  int attempts_ = 0;  // requests sent by the current curl_easy_perform
  curl_slist* header_list_ = nullptr;
  curl_slist* connect_to_ = nullptr;
  std::string url_;
  std::map<std::string, std::string> headers_;
  std::vector<char>* body_ = nullptr;
  std::vector<char>* header_ = nullptr;
  int body_fd_ = -1;
  uint64_t body_limit_ = kMaxBodyBytes;
  char error_buffer_[CURL_ERROR_SIZE] = {};
  std::string own_error_;
};
