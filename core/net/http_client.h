#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/net/http_request.h"
#include "core/net/http_response.h"

class Curl;

namespace ombrel {

// The media type an uploaded file is labelled with, by the extension (any case) of the name
// it is sent under, else of its path: "image/jpeg" for "Photo.JPG", "application/pdf", ...;
// "application/octet-stream" for an extension not known here or none.
std::string UploadContentType(const std::string& name, const std::string& file_path);

// Performs every HTTP(S) request of the core on a bounded set of worker threads fed from a
// queue: up to 16 for calls answered in memory and, apart from them, up to 8 for transfers to
// and from files, so a large download never holds the calls back. Each worker keeps its
// libcurl handle, so requests reuse connections and TLS sessions. The worker that performs a
// request also calls its handler, exactly once; handlers of different requests run
// concurrently and in no particular order.
class HttpClient {
 public:
  using Handler = std::function<void(std::unique_ptr<HttpResponse>)>;

  // A transfer to or from a file that someone waits for, or one fetched ahead in case it is
  // wanted (every member's avatar after sign-in). Prefetches queue behind the others and take
  // at most half the workers for files at once, so what the user asked for starts at once.
  enum class Priority { kInteractive, kPrefetch };

  static HttpClient* SharedClient();
  // Deletes the shared client and stops the workers: requests under way get a while to end,
  // then their transfers are cut short (each handler still runs once); the workers' threads
  // are joined, within a bound. Later requests start new workers.
  static void PurgeSharedClient();

  virtual ~HttpClient() = default;

  // Returns at once; the transfer and the handler run on a worker thread. The priority
  // matters for transfers to and from files only.
  void Send(std::unique_ptr<HttpRequest> request, Handler handler,
            Priority priority = Priority::kInteractive);
  // Answers a request that must not go out, on a worker thread like any other answer:
  // succeed false, response code -1 and the given error text.
  void Refuse(std::unique_ptr<HttpRequest> request, const std::string& error, Handler handler);

  // Largest file Upload sends; the whole multipart body is held in memory.
  static constexpr uint64_t kMaxUploadBytes = uint64_t{100} << 20;

  // Multipart upload of one file to the file-box host, signed for the default session:
  // a voice file goes to the voice address as audio/amr, anything else with the media type of
  // its extension (UploadContentType).
  // file_name is not sent (the part is always named "file"). A file that cannot be read
  // (missing, not a regular file, unreadable, over kMaxUploadBytes), or a file or name that
  // holds the form boundary, is not uploaded: the handler gets succeed false, response code
  // -1 and an error text naming the problem. WebApi::PostUploadFile reads the answer.
  void Upload(const std::string& file_path, const std::string& name, const std::string& file_name,
              const std::string& ref_id, bool is_channel, Handler handler);
  void Upload(const std::string& file_path, const std::string& name, const std::string& file_name,
              const std::string& ref_id, bool is_channel, bool is_voice, Handler handler);
  // GET of url into the file path (at most Curl::kMaxFileBodyBytes, streamed to disk). The
  // body goes into a new file beside path that replaces path only once the whole answer has
  // arrived with status 200; on any failure path keeps what it held before and nothing else
  // is left behind. A status other than 200 is reported as by Send (the status in
  // response_code, error_buffer empty); local failures name themselves in error_buffer. The
  // session's access token and signature go only to https addresses of the file-box host and
  // the team's host.
  void Download(const std::string& url, const std::string& path, Handler handler);
  // The same for a file whose whole size is known (0: not known): an answer that ends before it
  // fails as cut short, and path keeps what it held.
  void Download(const std::string& url, const std::string& path, uint64_t whole_bytes,
                Handler handler);

  // Answers every prefetch that has not started, on this thread, without sending it:
  // succeed false, response code -1 and the error text kDropped. Returns how many there were.
  // PurgeSharedClient does this first.
  static size_t DropPrefetches();
  static constexpr char kDropped[] = "dropped before it started";

  // True once no request is in flight; false when the time ran out first.
  static bool WaitUntilIdle(std::chrono::milliseconds timeout);

 private:
  HttpClient() = default;

  static void Start(std::unique_ptr<HttpRequest> request, std::optional<std::string> refusal,
                    Handler handler, Priority priority);
  static std::unique_ptr<HttpResponse> ProcessHttpRequest(std::unique_ptr<HttpRequest> request,
                                                          Curl& curl);

  // PurgeSharedClient lets the requests under way end for kStopGrace, then cuts their
  // transfers short and waits up to kStopBound more for their handlers.
  static constexpr std::chrono::milliseconds kStopGrace{5000};
  static constexpr std::chrono::milliseconds kStopBound{5000};
};

}  // namespace ombrel
