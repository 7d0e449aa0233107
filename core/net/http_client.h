#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/net/http_request.h"
#include "core/net/http_response.h"

namespace ombrel {

// Performs every HTTP(S) request of the core. Each request runs on a new worker thread,
// which also calls the handler; the handler is called exactly once per request.
class HttpClient {
 public:
  using Handler = std::function<void(std::unique_ptr<HttpResponse>)>;

  static HttpClient* SharedClient();
  static void PurgeSharedClient();

  virtual ~HttpClient() = default;

  // Returns at once; the transfer and the handler run on a worker thread.
  void Send(std::unique_ptr<HttpRequest> request, Handler handler);
  // Answers a request that must not go out, on a worker thread like any other answer:
  // succeed false, response code -1 and the given error text.
  void Refuse(std::unique_ptr<HttpRequest> request, const std::string& error, Handler handler);

  // True once no request is in flight; false when the time ran out first.
  static bool WaitUntilIdle(std::chrono::milliseconds timeout);

 private:
  HttpClient() = default;

  static void Start(std::unique_ptr<HttpRequest> request, std::optional<std::string> refusal,
                    Handler handler);
  static std::unique_ptr<HttpResponse> ProcessHttpRequest(std::unique_ptr<HttpRequest> request);
};

}  // namespace ombrel
