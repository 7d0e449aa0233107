#include "core/net/http_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>

#include "core/net/curl.h"
#include "core/net/http_utils.h"
#include "core/net/http_workers.h"
#include "core/net/multipart_form.h"
#include "core/util/constants.h"
#include "core/util/log.h"

namespace ombrel {
namespace {

// Requests in flight, queued or running, for WaitUntilIdle.
struct InFlight {
  std::mutex mutex;
  std::condition_variable idle;
  int running = 0;
};

InFlight& TheInFlight() {
  // Never destroyed: workers may still reach it while static objects are torn down.
  static InFlight* in_flight = new InFlight;
  return *in_flight;
}

// Calls of the Web API and other requests answered from memory.
constexpr size_t kRequestWorkers = 16;
// Transfers to and from files (downloads, uploads), apart, so that a large one cannot hold
// the small calls back.
constexpr size_t kFileWorkers = 8;

// Never destroyed, like the count: a thread left running at exit still reaches its set.
HttpWorkers& RequestWorkers() {
  static HttpWorkers* workers = new HttpWorkers(kRequestWorkers);
  return *workers;
}

HttpWorkers& FileWorkers() {
  static HttpWorkers* workers = new HttpWorkers(kFileWorkers);
  return *workers;
}

bool IsFileTransfer(const HttpRequest& request) {
  return request.request_type() == HttpRequest::kTypeDownload ||
         request.request_type() == HttpRequest::kTypeMultipart;
}

void StopWorkersAtExit() {
  // Every transfer ends at once; the jobs still answer, then their threads are joined.
  Curl::AbortAll();
  RequestWorkers().Stop(std::chrono::milliseconds(0), std::chrono::seconds(5), true);
  FileWorkers().Stop(std::chrono::milliseconds(0), std::chrono::seconds(5), true);
}

void InitOnce() {
  static std::once_flag once;
  // libcurl itself is loaded and initialised by the first worker's Curl, not on the thread
  // that asks first: that may be the UI thread, before its first window is drawn.
  std::call_once(once, [] {
    RequestWorkers();
    FileWorkers();
    // Registered after every static object of the process was built, so it runs before
    // any of them is destroyed.
    std::atexit(&StopWorkersAtExit);
  });
}

// Exit handlers run in the reverse order of their registration, and libcurl's TLS library
// registers its own clean-up when libcurl is initialised, on the first worker: the stop above
// was registered before it, so it would run after it, ending the workers' handles on a
// library already torn down. Registered again once libcurl is loaded (called with a Curl in
// hand), the stop runs first; the earlier one then finds nothing left to stop, and still
// covers an exit before any transfer began.
void StopWorkersBeforeTlsCleanupAtExit() {
  static std::once_flag once;
  std::call_once(once, [] { std::atexit(&StopWorkersAtExit); });
}

std::mutex g_shared_mutex;
HttpClient* g_shared_client = nullptr;

const char kUploadBoundary[] = "----------G9voKZk40dzmorGSmBC3lb";

std::string ErrnoText(int error) { return std::generic_category().message(error); }

// The text after the last "." of the last path element, in lower case; "" when there is none.
std::string LowerExtension(const std::string& name) {
  const size_t slash = name.find_last_of("/\\");
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string extension = name.substr(dot + 1);
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return extension;
}

bool BuildUploadBody(const std::string& file_path, const std::string& name, bool is_voice,
                     MultipartForm* form, std::string* error) {
  // Checked first, so a refused name costs no reading of the file.
  if (form->Holds(name)) {
    *error = "the name contains the form boundary";
    return false;
  }
  const std::string type = is_voice ? "audio/amr" : UploadContentType(name, file_path);
  if (!form->AddFileAt("file", "file", type, file_path, HttpClient::kMaxUploadBytes, error)) {
    return false;
  }
  return form->AddField("name", name);
}

// A new, empty file beside target (same folder, so a rename can replace target), for its
// owner's eyes only: downloads are people's files and pictures.
int CreateFileBeside(const std::string& target, std::string* temp, std::string* error) {
  static std::atomic<uint64_t> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    *temp = target + ".part-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
    int fd = open(temp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    if (errno != EEXIST) break;
  }
  *error = "cannot write " + target + ": " + ErrnoText(errno);
  return -1;
}

// Streams the answer into a new file beside the target and renames it into place only when
// the whole answer came with status 200, so a failed download never harms a cached copy.
bool DownloadIntoFile(Curl& curl, const HttpRequest& request, std::vector<char>* body,
                      std::vector<char>* header, int64_t* code, std::string* error,
                      bool* length_declared) {
  const std::string target = request.download_path();
  if (target.empty()) {
    *error = "no download path";
    return false;
  }
  struct stat st;
  if (stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    *error = "cannot write " + target + ": it is a folder";
    return false;
  }
  std::string temp;
  int fd = CreateFileBeside(target, &temp, error);
  if (fd < 0) return false;
  const uint64_t max_bytes = request.download_max_bytes() == 0
                                 ? Curl::kMaxFileBodyBytes
                                 : std::min(request.download_max_bytes(), Curl::kMaxFileBodyBytes);
  bool ok =
      curl.Prepare(request, body, header) && curl.SetBodyFile(fd, max_bytes) && curl.Perform(code);
  if (ok && fsync(fd) != 0) {
    *error = "cannot write " + temp + ": " + ErrnoText(errno);
    ok = false;
  }
  // A connection closed early without a length ends the body as a whole one does: only the
  // size the caller knows tells it was cut short. An answer that gave its length was held to it
  // by the transfer itself, whatever size the caller expected.
  if (ok && request.download_whole_bytes() > 0 && !curl.AnswerHadLength() &&
      (fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) < request.download_whole_bytes())) {
    *error = "the answer was cut short";
    ok = false;
  }
  const int64_t declared = ok ? curl.DeclaredLength() : -1;
  *length_declared = declared >= 0 && fstat(fd, &st) == 0 && st.st_size == declared;
  if (close(fd) != 0 && ok) {
    *error = "cannot write " + temp + ": " + ErrnoText(errno);
    ok = false;
  }
  if (ok && std::rename(temp.c_str(), target.c_str()) != 0) {
    *error = "cannot move the download to " + target + ": " + ErrnoText(errno);
    ok = false;
  }
  if (!ok) unlink(temp.c_str());
  return ok;
}

// The access token is made for the service's own hosts; other addresses get none.
bool MaySendCredentials(const std::string& url) {
  const std::string origin = Curl::Origin(url);
  if (origin.rfind("https://", 0) != 0) return false;
  if (origin == Curl::Origin(kFileBoxUrl)) return true;
  const std::string team = HttpUtils::SharedUtils()->BaseUrlForCurrentTeam();
  return !team.empty() && origin == Curl::Origin(team);
}

// The answer's text goes to the log only when contents may be logged.
HttpClient::Handler Logged(const char* what, HttpClient::Handler handler) {
  return [what, handler = std::move(handler)](std::unique_ptr<HttpResponse> response) {
    if (LogContents()) {
      log("%s data response is %s", what, response->response_data().c_str());
    } else {
      log("%s answered: status %lld, %zu bytes", what,
          static_cast<long long>(response->response_code()), response->response_data().size());
    }
    handler(std::move(response));
  };
}

}  // namespace

std::string UploadContentType(const std::string& name, const std::string& file_path) {
  // Media types of the files people commonly share; the rest go as opaque bytes.
  static constexpr std::pair<const char*, const char*> kTypes[] = {
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"bmp", "image/bmp"},
      {"webp", "image/webp"},
      {"svg", "image/svg+xml"},
      {"ico", "image/x-icon"},
      {"pdf", "application/pdf"},
      {"txt", "text/plain"},
      {"log", "text/plain"},
      {"md", "text/markdown"},
      {"htm", "text/html"},
      {"html", "text/html"},
      {"css", "text/css"},
      {"csv", "text/csv"},
      {"json", "application/json"},
      {"xml", "application/xml"},
      {"zip", "application/zip"},
      {"gz", "application/gzip"},
      {"tar", "application/x-tar"},
      {"7z", "application/x-7z-compressed"},
      {"rar", "application/vnd.rar"},
      {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},
      {"amr", "audio/amr"},
      {"mp4", "video/mp4"},
      {"mov", "video/quicktime"},
      {"doc", "application/msword"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xls", "application/vnd.ms-excel"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"ppt", "application/vnd.ms-powerpoint"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
  };
  // The name is what the service files it under; a name without an extension says nothing,
  // and then the file's own name does.
  std::string extension = LowerExtension(name);
  if (extension.empty()) extension = LowerExtension(file_path);
  for (const auto& [known, type] : kTypes) {
    if (extension == known) return type;
  }
  return "application/octet-stream";
}

HttpClient* HttpClient::SharedClient() {
  InitOnce();
  std::lock_guard<std::mutex> lock(g_shared_mutex);
  if (!g_shared_client) g_shared_client = new HttpClient;
  return g_shared_client;
}

void HttpClient::PurgeSharedClient() {
  {
    std::lock_guard<std::mutex> lock(g_shared_mutex);
    delete g_shared_client;
    g_shared_client = nullptr;
  }
  // The requests under way get a while to end; then their transfers are cut short (their
  // handlers still run). Later requests start new workers.
  InitOnce();
  DropPrefetches();
  RequestWorkers().Stop(kStopGrace, kStopBound, false);
  FileWorkers().Stop(kStopGrace, kStopBound, false);
}

size_t HttpClient::DropPrefetches() {
  InitOnce();
  return FileWorkers().DropPrefetches();
}

bool HttpClient::WaitUntilIdle(std::chrono::milliseconds timeout) {
  InFlight& in_flight = TheInFlight();
  std::unique_lock<std::mutex> lock(in_flight.mutex);
  return in_flight.idle.wait_for(lock, timeout, [&] { return in_flight.running == 0; });
}

void HttpClient::Upload(const std::string& file_path, const std::string& name,
                        const std::string& file_name, const std::string& ref_id, bool is_channel,
                        Handler handler) {
  Upload(file_path, name, file_name, ref_id, is_channel, false, std::move(handler));
}

void HttpClient::Upload(const std::string& file_path, const std::string& name,
                        const std::string& /*file_name*/, const std::string& ref_id,
                        bool is_channel, bool is_voice, Handler handler) {
  handler = Logged("UPLOAD", std::move(handler));
  const std::string& url = is_voice ? kUploadAutoUrl : kUploadUrl;
  std::unique_ptr<HttpRequest> request =
      HttpUtils::SharedUtils()->GenBaseRequestForCurrentTeam(HttpRequest::kTypeMultipart);
  if (!request) {
    auto bare = std::make_unique<HttpRequest>();
    bare->set_url(url);
    bare->set_request_type(HttpRequest::kTypeMultipart);
    Refuse(std::move(bare), "no signed-in session", std::move(handler));
    return;
  }
  request->set_url(url);
  request->set_request_type(HttpRequest::kTypeMultipart);
  MultipartForm form(kUploadBoundary);
  std::string error;
  if (!BuildUploadBody(file_path, name, is_voice, &form, &error)) {
    Refuse(std::move(request), error, std::move(handler));
    return;
  }
  request->SetValueForHttpHeaderField("Content-type", form.ContentType());
  std::vector<char> body = form.Finish();
  request->SetValueForHttpHeaderField("Content-Length", std::to_string(body.size()));
  request->SetValueForHttpHeaderField("addition", (is_channel ? "1-" : "2-") + ref_id);
  request->set_raw_data(std::move(body));
  Send(std::move(request), std::move(handler));
}

void HttpClient::Download(const std::string& url, const std::string& path, Handler handler) {
  Download(url, path, 0, std::move(handler));
}

void HttpClient::Download(const std::string& url, const std::string& path, uint64_t whole_bytes,
                          Handler handler) {
  handler = Logged("DOWNLOAD", std::move(handler));
  std::unique_ptr<HttpRequest> request =
      HttpUtils::SharedUtils()->GenBaseRequestForCurrentTeam(HttpRequest::kTypeGet);
  const bool signed_request = request != nullptr;
  if (!signed_request) request = std::make_unique<HttpRequest>();
  request->set_url(url);
  request->set_request_type(HttpRequest::kTypeDownload);
  request->set_download_path(path);
  request->set_download_whole_bytes(whole_bytes);
  if (!signed_request) {
    Refuse(std::move(request), "no signed-in session", std::move(handler));
    return;
  }
  if (!MaySendCredentials(url)) {
    std::map<std::string, std::string> headers = request->request_header();
    headers.erase("access-token");
    headers.erase("signature");
    request->set_request_header(std::move(headers));
  }
  Send(std::move(request), std::move(handler));
}

void HttpClient::Send(std::unique_ptr<HttpRequest> request, Handler handler, Priority priority) {
  Start(std::move(request), std::nullopt, std::move(handler), priority);
}

void HttpClient::Refuse(std::unique_ptr<HttpRequest> request, const std::string& error,
                        Handler handler) {
  log_error("Request refused: %s", error.c_str());
  Start(std::move(request), error, std::move(handler), Priority::kInteractive);
}

void HttpClient::Start(std::unique_ptr<HttpRequest> request, std::optional<std::string> refusal,
                       Handler handler, Priority priority) {
  InitOnce();
  {
    InFlight& in_flight = TheInFlight();
    std::lock_guard<std::mutex> lock(in_flight.mutex);
    ++in_flight.running;
  }
  const bool to_file = !refusal && request && IsFileTransfer(*request);
  // Shared, because a queued job must be copyable; it runs once.
  auto state = std::make_shared<
      std::tuple<std::unique_ptr<HttpRequest>, std::optional<std::string>, Handler>>(
      std::move(request), std::move(refusal), std::move(handler));
  HttpWorkers::Job job = [state](Curl* curl) {
    if (curl != nullptr) StopWorkersBeforeTlsCleanupAtExit();
    auto& [request, refusal, handler] = *state;
    {
      std::unique_ptr<HttpResponse> response;
      if (refusal || curl == nullptr) {
        response = std::make_unique<HttpResponse>(std::move(request));
        response->set_response_code(-1);
        response->set_error_buffer(refusal ? *refusal : std::string(kDropped));
      } else {
        response = ProcessHttpRequest(std::move(request), *curl);
      }
      handler(std::move(response));
      // The handler's captures go before the request counts as finished.
      handler = nullptr;
    }
    InFlight& in_flight = TheInFlight();
    std::lock_guard<std::mutex> lock(in_flight.mutex);
    --in_flight.running;
    in_flight.idle.notify_all();
  };
  HttpWorkers& workers = to_file ? FileWorkers() : RequestWorkers();
  if (!workers.Post(job, to_file && priority == Priority::kPrefetch)) {
    // No worker to be had (none could start, or the process is exiting): answer here rather
    // than lose the request.
    Curl curl;
    job(&curl);
  }
}

std::unique_ptr<HttpResponse> HttpClient::ProcessHttpRequest(std::unique_ptr<HttpRequest> request,
                                                             Curl& curl) {
  log("Request URL is %s, method %d", LoggableUrl(request->url()).c_str(),
      static_cast<int>(request->request_type()));
  // Bodies carry messages, passwords and tokens: only a debugging run logs them.
  const bool log_contents = LogContents();
  if (log_contents && !request->request_data().empty()) {
    log("Request body is %s", request->request_data().c_str());
  }
  std::vector<char> body;
  std::vector<char> header;
  int64_t code = -1;
  bool ok = false;
  std::string error;
  std::string local_error;  // a failure of ours rather than of the transfer
  bool length_declared = false;
  {
    // The bodies handed to libcurl are copies that live until the transfer has ended.
    const std::string data = request->request_data();
    const std::vector<char> raw = request->raw_data();
    switch (request->request_type()) {
      case HttpRequest::kTypeGet:
        ok = curl.Prepare(*request, &body, &header) && curl.Perform(&code, true);
        break;
      case HttpRequest::kTypePost:
        ok = curl.Prepare(*request, &body, &header) && curl.EnableOption(CURLOPT_POST) &&
             curl.SetPostFields(data.data(), data.size()) && curl.Perform(&code);
        break;
      case HttpRequest::kTypePut:
        ok = curl.Prepare(*request, &body, &header) &&
             curl.SetStringOption(CURLOPT_CUSTOMREQUEST, "PUT") &&
             curl.SetPostFields(data.data(), data.size()) && curl.Perform(&code);
        break;
      case HttpRequest::kTypeDelete:
        ok = curl.Prepare(*request, &body, &header) &&
             curl.SetStringOption(CURLOPT_CUSTOMREQUEST, "DELETE") && curl.Perform(&code, true);
        break;
      case HttpRequest::kTypeMultipart:
        ok = curl.Prepare(*request, &body, &header) && curl.EnableOption(CURLOPT_POST) &&
             curl.SetPostFields(raw.data(), raw.size()) && curl.Perform(&code);
        break;
      case HttpRequest::kTypeDownload:
        ok =
            DownloadIntoFile(curl, *request, &body, &header, &code, &local_error, &length_declared);
        break;
      default: log_error("HTTPClient: Unsupported HTTP method"); break;
    }
    error = local_error.empty() ? curl.ErrorText() : local_error;
  }
  auto response = std::make_unique<HttpResponse>(std::move(request));
  response->set_response_code(code);
  response->set_error_buffer(error);
  response->set_succeed(ok);
  response->set_length_declared(ok && length_declared);
  if (log_contents && !body.empty()) {
    log("Response body is %.*s", static_cast<int>(std::min<size_t>(body.size(), INT_MAX)),
        body.data());
  }
  if (ok) {
    response->set_response_data(std::string(body.begin(), body.end()));
    response->set_raw_data(std::move(body));
  }
  return response;
}

}  // namespace ombrel
