#include "core/net/curl.h"

#include <errno.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <system_error>

#include "core/net/transport_config.h"
#include "core/util/log.h"

namespace {

std::atomic<bool> g_abort_all{false};

// Where the bytes of one transfer go: a buffer in memory, or an open file.
struct Sink {
  std::vector<char>* buffer;
  int fd = -1;
  uint64_t limit = Curl::kMaxBodyBytes;
  uint64_t written = 0;
  bool overflow = false;
  int write_errno = 0;
};

bool WriteAll(int fd, const char* data, size_t bytes, int* error) {
  while (bytes > 0) {
    ssize_t n = write(fd, data, bytes);
    if (n < 0) {
      if (errno == EINTR) continue;
      *error = errno;
      return false;
    }
    data += n;
    bytes -= static_cast<size_t>(n);
  }
  return true;
}

// Returning less than it was given makes libcurl fail the transfer.
size_t WriteToSink(char* data, size_t size, size_t count, void* user) {
  Sink* sink = static_cast<Sink*>(user);
  size_t bytes = size * count;
  if (sink->written + bytes > sink->limit) {
    sink->overflow = true;
    return 0;
  }
  if (sink->fd >= 0) {
    if (!WriteAll(sink->fd, data, bytes, &sink->write_errno)) return 0;
  } else {
    sink->buffer->insert(sink->buffer->end(), data, data + bytes);
  }
  sink->written += bytes;
  return bytes;
}

int AbortCheck(void* cancel, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  if (g_abort_all.load()) return 1;
  return cancel != nullptr && static_cast<const std::atomic<bool>*>(cancel)->load() ? 1 : 0;
}

}  // namespace

int Curl::OnRequestReady(void* self, char*, char*, int, int) {
  // libcurl sends a request again, on a new connection, when a kept one closed without an
  // answer; the server may have acted on the first one, so the transfer fails instead.
  return ++static_cast<Curl*>(self)->attempts_ > 1 ? CURL_PREREQFUNC_ABORT : CURL_PREREQFUNC_OK;
}

std::string Curl::Origin(const std::string& url) {
  const ombrel::CurlLibrary* lib = ombrel::LoadCurlLibrary();
  if (!lib) return "";
  CURLU* u = lib->url();
  if (!u) return "";
  std::string origin;
  if (lib->url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (lib->url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        lib->url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        lib->url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      origin = std::string(scheme) + "://" + host + ":" + port;
    }
    lib->free(scheme);
    lib->free(host);
    lib->free(port);
  }
  lib->url_cleanup(u);
  return origin;
}

namespace {

bool IsHttps(const std::string& url) {
  std::string origin = Curl::Origin(url);
  return origin.rfind("https://", 0) == 0;
}

constexpr int kMaxRedirects = 5;

}  // namespace

void Curl::AbortAll() { g_abort_all.store(true); }

Curl::Curl() : lib_(ombrel::LoadCurlLibrary()) {
  if (lib_) handle_ = lib_->easy_init();
}

Curl::~Curl() {
  if (handle_) lib_->easy_cleanup(handle_);
  if (header_list_) lib_->slist_free_all(header_list_);
  if (connect_to_) lib_->slist_free_all(connect_to_);
}

bool Curl::StartTransfer(uint64_t settings_generation) {
  if (!lib_) {
    // Every request fails with the reason, through the normal failure path.
    own_error_ = ombrel::CurlLibraryError();
    return false;
  }
  if (handle_ && used_) {
    if (settings_generation != settings_generation_) {
      // Other trust or addresses: connections, TLS sessions and the loaded CA store of the
      // old settings go with the old handle.
      lib_->easy_cleanup(handle_);
      handle_ = lib_->easy_init();
    } else {
      // Keeps the live connections and TLS sessions; every option goes back to its default.
      lib_->easy_reset(handle_);
    }
  }
  if (!handle_) handle_ = lib_->easy_init();
  settings_generation_ = settings_generation;
  used_ = true;
  // The handle no longer points at the lists.
  if (header_list_) lib_->slist_free_all(header_list_);
  header_list_ = nullptr;
  if (connect_to_) lib_->slist_free_all(connect_to_);
  connect_to_ = nullptr;
  url_.clear();
  headers_.clear();
  body_ = nullptr;
  header_ = nullptr;
  body_fd_ = -1;
  body_limit_ = kMaxBodyBytes;
  error_buffer_[0] = '\0';
  own_error_.clear();
  return handle_ != nullptr;
}

bool Curl::SetBodyFile(int fd, uint64_t max_bytes) {
  if (fd < 0) return false;
  body_fd_ = fd;
  body_limit_ = max_bytes;
  // Fails at once on an announced length over the limit; the sink checks the rest.
  const auto limit = static_cast<curl_off_t>(max_bytes);
  return lib_->easy_setopt(handle_, CURLOPT_MAXFILESIZE_LARGE, limit) == CURLE_OK;
}

bool Curl::SetStringOption(CURLoption option, const std::string& value) {
  return lib_->easy_setopt(handle_, option, value.c_str()) == CURLE_OK;
}

bool Curl::EnableOption(CURLoption option) {
  return lib_->easy_setopt(handle_, option, 1L) == CURLE_OK;
}

bool Curl::SetPostFields(const char* data, size_t size) {
  return lib_->easy_setopt(handle_, CURLOPT_POSTFIELDS, data) == CURLE_OK &&
         lib_->easy_setopt(handle_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size)) ==
             CURLE_OK;
}

bool Curl::SetHeaders(const std::map<std::string, std::string>& headers, bool include_credentials) {
  if (header_list_) {
    lib_->slist_free_all(header_list_);
    header_list_ = nullptr;
  }
  for (const auto& [name, value] : headers) {
    if (!include_credentials && (name == "access-token" || name == "signature")) continue;
    // A line break in a header would let a value add headers of its own.
    if (name.find_first_of("\r\n:") != std::string::npos ||
        value.find_first_of("\r\n") != std::string::npos) {
      own_error_ = "invalid header " + name;
      return false;
    }
    curl_slist* next = lib_->slist_append(header_list_, (name + ":" + value).c_str());
    if (!next) return false;
    header_list_ = next;
  }
  return lib_->easy_setopt(handle_, CURLOPT_HTTPHEADER, header_list_) == CURLE_OK;
}

bool Curl::Prepare(const ombrel::HttpRequest& request, std::vector<char>* body,
                   std::vector<char>* header) {
  uint64_t settings_generation = 0;
  ombrel::TransportOptions options = ombrel::TransportConfig::Get(&settings_generation);
  if (!StartTransfer(settings_generation)) return false;
  body_ = body;
  header_ = header;
  if (lib_->easy_setopt(handle_, CURLOPT_ERRORBUFFER, error_buffer_) != CURLE_OK ||
      lib_->easy_setopt(handle_, CURLOPT_TIMEOUT, options.timeout_seconds) != CURLE_OK ||
      lib_->easy_setopt(handle_, CURLOPT_CONNECTTIMEOUT, options.connect_timeout_seconds) !=
          CURLE_OK) {
    return false;
  }
  lib_->easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);

  // The certificate chain and the host name are always checked.
  if (lib_->easy_setopt(handle_, CURLOPT_SSL_VERIFYPEER, 1L) != CURLE_OK ||
      lib_->easy_setopt(handle_, CURLOPT_SSL_VERIFYHOST, 2L) != CURLE_OK ||
      lib_->easy_setopt(handle_, CURLOPT_PROTOCOLS_STR, "http,https") != CURLE_OK ||
      lib_->easy_setopt(handle_, CURLOPT_FOLLOWLOCATION, 0L) != CURLE_OK) {
    return false;
  }
  if (!options.ca_file.empty() && !SetStringOption(CURLOPT_CAINFO, options.ca_file)) return false;
  if (!options.connect_to.empty()) {
    // libcurl keeps the list only as a pointer: it lives in a list owned by this handle.
    for (const std::string& entry : options.connect_to) {
      curl_slist* next = lib_->slist_append(connect_to_, entry.c_str());
      if (!next) return false;
      connect_to_ = next;
    }
    if (lib_->easy_setopt(handle_, CURLOPT_CONNECT_TO, connect_to_) != CURLE_OK) return false;
  }

  headers_ = request.request_header();
  if (!SetHeaders(headers_, true)) return false;

  url_ = request.url();
  if (!SetStringOption(CURLOPT_URL, url_)) return false;
  if (lib_->easy_setopt(handle_, CURLOPT_WRITEFUNCTION, &WriteToSink) != CURLE_OK ||
      lib_->easy_setopt(handle_, CURLOPT_HEADERFUNCTION, &WriteToSink) != CURLE_OK ||
      lib_->easy_setopt(handle_, CURLOPT_NOPROGRESS, 0L) != CURLE_OK ||
      lib_->easy_setopt(handle_, CURLOPT_XFERINFOFUNCTION, &AbortCheck) != CURLE_OK ||
      lib_->easy_setopt(handle_, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(cancel_)) !=
          CURLE_OK ||
      lib_->easy_setopt(handle_, CURLOPT_PREREQFUNCTION, &Curl::OnRequestReady) != CURLE_OK ||
      lib_->easy_setopt(handle_, CURLOPT_PREREQDATA, this) != CURLE_OK) {
    return false;
  }
  return true;
}

bool Curl::PerformOnce(long* status) {
  Sink body_sink{body_};
  body_sink.fd = body_fd_;
  body_sink.limit = body_limit_;
  Sink header_sink{header_};
  lib_->easy_setopt(handle_, CURLOPT_WRITEDATA, &body_sink);
  lib_->easy_setopt(handle_, CURLOPT_HEADERDATA, &header_sink);
  error_buffer_[0] = '\0';
  attempts_ = 0;
  CURLcode result = lib_->easy_perform(handle_);
  if (result != CURLE_OK) {
    if (result == CURLE_ABORTED_BY_CALLBACK && attempts_ > 1) {
      // What a new connection reports for the same event.
      own_error_ = "Empty reply from server";
    } else if (body_sink.overflow || header_sink.overflow) {
      own_error_ = kTooLargeError;
    } else if (body_sink.write_errno != 0) {
      own_error_ = "cannot write the answer to its file: " +
                   std::generic_category().message(body_sink.write_errno);
    } else if (error_buffer_[0] == '\0') {
      own_error_ = lib_->easy_strerror(result);
    }
    return false;
  }
  CURLcode info = lib_->easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, status);
  if (info != CURLE_OK) {
    ombrel::log_error("Curl curl_easy_getinfo failed: %s", lib_->easy_strerror(info));
    return false;
  }
  return true;
}

int64_t Curl::DeclaredLength() const {
  curl_off_t length = -1;
  if (lib_ == nullptr || handle_ == nullptr ||
      lib_->easy_getinfo(handle_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK) {
    return -1;
  }
  return static_cast<int64_t>(length);
}

bool Curl::Perform(int64_t* code, bool follow_redirects) {
  const std::string origin = Origin(url_);
  for (int hop = 0;; ++hop) {
    long status = 0;
    if (!PerformOnce(&status)) return false;
    *code = status;
    bool redirect =
        status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    char* location = nullptr;
    // A body written into a file cannot be taken back, so such transfers never follow.
    if (!follow_redirects || body_fd_ >= 0 || !redirect ||
        lib_->easy_getinfo(handle_, CURLINFO_REDIRECT_URL, &location) != CURLE_OK || !location) {
      return status == 200;
    }
    std::string next(location);
    if (hop + 1 > kMaxRedirects) {
      own_error_ = "too many redirects";
      return false;
    }
    if (!IsHttps(next)) {
      own_error_ = "redirect to a non-https address refused";
      return false;
    }
    // The access token and its signature stay with the host they were made for.
    if (Origin(next) != origin && !SetHeaders(headers_, false)) return false;
    if (!SetStringOption(CURLOPT_URL, next)) return false;
    body_->clear();
    header_->clear();
  }
}

std::string Curl::ErrorText() const {
  if (!own_error_.empty()) return own_error_;
  return std::string(error_buffer_, strnlen(error_buffer_, sizeof(error_buffer_)));
}
