#include "core/net/http_client.h"

#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "core/net/curl.h"
#include "core/util/log.h"

namespace ombrel {
namespace {

// Workers are detached, so the process keeps count of them: at exit it stops their
// transfers and waits for them, so none runs on into the objects being destroyed.
struct Workers {
  std::mutex mutex;
  std::condition_variable idle;
  int running = 0;
};

Workers& TheWorkers() {
  // Never destroyed: workers may still reach it while static objects are torn down.
  static Workers* workers = new Workers;
  return *workers;
}

void StopWorkersAtExit() {
  Curl::AbortAll();
  HttpClient::WaitUntilIdle(std::chrono::seconds(10));
}

void InitOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    Curl::GlobalInit();
    // Registered after every static object of the process was built, so it runs before
    // any of them is destroyed.
    std::atexit(&StopWorkersAtExit);
  });
}

std::mutex g_shared_mutex;
HttpClient* g_shared_client = nullptr;

}  // namespace

HttpClient* HttpClient::SharedClient() {
  InitOnce();
  std::lock_guard<std::mutex> lock(g_shared_mutex);
  if (!g_shared_client) g_shared_client = new HttpClient;
  return g_shared_client;
}

void HttpClient::PurgeSharedClient() {
  std::lock_guard<std::mutex> lock(g_shared_mutex);
  delete g_shared_client;
  g_shared_client = nullptr;
}

bool HttpClient::WaitUntilIdle(std::chrono::milliseconds timeout) {
  Workers& workers = TheWorkers();
  std::unique_lock<std::mutex> lock(workers.mutex);
  return workers.idle.wait_for(lock, timeout, [&] { return workers.running == 0; });
}

void HttpClient::Send(std::unique_ptr<HttpRequest> request, Handler handler) {
  Start(std::move(request), std::nullopt, std::move(handler));
}

void HttpClient::Refuse(std::unique_ptr<HttpRequest> request, const std::string& error,
                        Handler handler) {
  log_error("Request refused: %s", error.c_str());
  Start(std::move(request), error, std::move(handler));
}

void HttpClient::Start(std::unique_ptr<HttpRequest> request, std::optional<std::string> refusal,
                       Handler handler) {
  InitOnce();
  Workers& workers = TheWorkers();
  {
    std::lock_guard<std::mutex> lock(workers.mutex);
    ++workers.running;
  }
  auto run = [request = std::move(request), refusal = std::move(refusal),
              handler = std::move(handler)]() mutable {
    {
      std::unique_ptr<HttpResponse> response;
      if (refusal) {
        response = std::make_unique<HttpResponse>(std::move(request));
        response->set_response_code(-1);
        response->set_error_buffer(*refusal);
      } else {
        response = ProcessHttpRequest(std::move(request));
      }
      handler(std::move(response));
      // The handler's captures go before the worker counts as finished.
      handler = nullptr;
    }
    Workers& w = TheWorkers();
    std::lock_guard<std::mutex> lock(w.mutex);
    --w.running;
    w.idle.notify_all();
  };
  // Held apart from the thread object, so that a thread that cannot start leaves it intact.
  auto task = std::make_shared<decltype(run)>(std::move(run));
  try {
    std::thread([task] { (*task)(); }).detach();
  } catch (const std::system_error& e) {
    // No thread to be had: answer here rather than lose the request.
    log_error("HttpClient: cannot start a worker thread: %s", e.what());
    (*task)();
  }
}

std::unique_ptr<HttpResponse> HttpClient::ProcessHttpRequest(std::unique_ptr<HttpRequest> request) {
  log("Request URL is %s, method %d", request->url(), static_cast<int>(request->request_type()));
  std::vector<char> body;
  std::vector<char> header;
  int64_t code = -1;
  bool ok = false;
  std::string error;
  {
    Curl curl;
    // The bodies handed to libcurl are copies that live until the transfer has ended.
    const std::string data = request->request_data();
    const std::vector<char> raw = request->raw_data();
    switch (request->request_type()) {
      case HttpRequest::kTypeGet:
        ok = curl.Prepare(*request, &body, &header) && curl.Perform(&code, true);
        break;
      case HttpRequest::kTypePost:
        ok = curl.Prepare(*request, &body, &header) && curl.EnableOption(CURLOPT_POST) &&
             curl_easy_setopt(curl.handle(), CURLOPT_POSTFIELDS, data.data()) == CURLE_OK &&
             curl.SetPostFieldSize(data.size()) && curl.Perform(&code);
        break;
      case HttpRequest::kTypePut:
        ok = curl.Prepare(*request, &body, &header) &&
             curl.SetStringOption(CURLOPT_CUSTOMREQUEST, "PUT") &&
             curl_easy_setopt(curl.handle(), CURLOPT_POSTFIELDS, data.data()) == CURLE_OK &&
             curl.SetPostFieldSize(data.size()) && curl.Perform(&code);
        break;
      case HttpRequest::kTypeDelete:
        ok = curl.Prepare(*request, &body, &header) &&
             curl.SetStringOption(CURLOPT_CUSTOMREQUEST, "DELETE") && curl.Perform(&code, true);
        break;
      case HttpRequest::kTypeMultipart:
        ok = curl.Prepare(*request, &body, &header) && curl.EnableOption(CURLOPT_POST) &&
             curl_easy_setopt(curl.handle(), CURLOPT_POSTFIELDS, raw.data()) == CURLE_OK &&
             curl.SetPostFieldSize(raw.size()) && curl.Perform(&code);
        break;
      default:
        log_error("HTTPClient: Unsupported HTTP method");
        break;
    }
    error = curl.ErrorText();
  }
  auto response = std::make_unique<HttpResponse>(std::move(request));
  response->set_response_code(code);
  response->set_error_buffer(error);
  response->set_succeed(ok);
  if (ok) {
    response->set_response_data(std::string(body.begin(), body.end()));
    response->set_raw_data(std::move(body));
  }
  return response;
}

}  // namespace ombrel
