// A burst of small downloads against the fake Web API service, as a list of 3,000 avatars
// brings: the core's HTTP client against the old way of sending (one new thread and one new
// libcurl handle per request, reproduced here), in the same run, first at the common limit
// of 1,024 open files and then at the process's hard limit.
//
// Each side gets the same work: 3,000 GETs of a 2 KB file from the file-box host over real
// HTTPS, each streamed into a new file beside its target, synced and renamed into place.
// Printed per side: the time until every answer was handled, how many arrived, the failures
// by their text, and the peaks of threads, open descriptors and resident memory while the
// burst ran (sampled every 2 ms by a thread of the bench, not counted). The ratio of the two
// times is printed only when both sides got every answer; where one side fails, the answers
// each got are what compares. The core's side runs first in each round, so the old way's
// leftovers (freed stacks, heap) cannot weigh on it.
// The core's log lines go to /dev/null while it runs (their cost is still counted).
#include <curl/curl.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_report.h"

#include "core/net/http_client.h"
#include "core/net/http_request.h"
#include "core/net/http_response.h"
#include "core/net/transport_config.h"
#include "core/util/constants.h"
#include "tests/support/temp_dir.h"
#include "tests/support/webapi_peer.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kDownloads = 3000;
constexpr int kBodyBytes = 2048;
constexpr rlim_t kCommonFileLimit = 1024;
const char kAvatarPath[] = "/avatars/burst.png";

// ---- What the process looks like from outside

int CountEntries(const char* folder) {
  std::error_code error;
  int n = 0;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    ++n;
  }
  return n;
}

long ResidentKb() {
  long pages_total = 0;
  long pages_resident = 0;
  std::FILE* file = std::fopen("/proc/self/statm", "r");
  if (file == nullptr) return -1;
  const int got = std::fscanf(file, "%ld %ld", &pages_total, &pages_resident);
  std::fclose(file);
  if (got != 2) return -1;
  return pages_resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Peaks of threads, descriptors and resident memory while it lives (its own thread excluded).
class Sampler {
 public:
  Sampler() : start_rss_kb_(ResidentKb()), thread_([this] { Run(); }) {}
  ~Sampler() { Stop(); }

  void Stop() {
    if (!thread_.joinable()) return;
    stop_ = true;
    thread_.join();
  }
  int peak_threads() const { return peak_threads_; }
  int peak_fds() const { return peak_fds_; }
  long peak_rss_kb() const { return peak_rss_kb_; }
  long start_rss_kb() const { return start_rss_kb_; }

 private:
  void Run() {
    while (!stop_) {
      Sample();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    Sample();
  }
  void Sample() {
    peak_threads_ = std::max(peak_threads_, CountEntries("/proc/self/task") - 1);
    peak_fds_ = std::max(peak_fds_, CountEntries("/proc/self/fd"));
    peak_rss_kb_ = std::max(peak_rss_kb_, ResidentKb());
  }

  long start_rss_kb_;
  std::atomic<bool> stop_{false};
  int peak_threads_ = 0;
  int peak_fds_ = 0;
  long peak_rss_kb_ = 0;
  std::thread thread_;
};

using benchreport::Report;

// ---- Outcomes of one side's burst

// A failure's text with its file names and numbers taken out, so that alike failures count
// together.
std::string Kind(const std::string& error) {
  if (error.empty()) return "(no text)";
  std::string kind;
  for (size_t i = 0; i < error.size();) {
    if (error[i] == '/') {
      while (i < error.size() && error[i] != ':' && error[i] != ' ') ++i;
      kind += "<file>";
    } else if (error[i] >= '0' && error[i] <= '9') {
      while (i < error.size() && ((error[i] >= '0' && error[i] <= '9') || error[i] == '.')) ++i;
      kind += "N";
    } else {
      kind += error[i++];
    }
  }
  return kind;
}

class Outcomes {
 public:
  void Add(bool ok, const std::string& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ok) {
      ++arrived_;
    } else {
      ++failures_[Kind(error)];
    }
    ++done_;
    if (done_ == kDownloads) all_done_.notify_all();
  }
  // False when they did not all end within the limit.
  bool WaitForAll(std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return all_done_.wait_for(lock, limit, [this] { return done_ == kDownloads; });
  }
  int arrived() {
    std::lock_guard<std::mutex> lock(mutex_);
    return arrived_;
  }
  int done() {
    std::lock_guard<std::mutex> lock(mutex_);
    return done_;
  }
  std::map<std::string, int> failures() {
    std::lock_guard<std::mutex> lock(mutex_);
    return failures_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable all_done_;
  int done_ = 0;
  int arrived_ = 0;
  std::map<std::string, int> failures_;
};

std::string Url(int i) { return ombrel::kFileBoxUrl + kAvatarPath + "?n=" + std::to_string(i); }

// ---- The old way: a detached thread and a new easy handle for each request

size_t WriteToFd(char* data, size_t size, size_t count, void* user) {
  const int fd = *static_cast<int*>(user);
  size_t left = size * count;
  while (left > 0) {
    const ssize_t n = write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    data += n;
    left -= static_cast<size_t>(n);
  }
  return size * count;
}

size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

void OldWayDownload(const std::string& url, const std::string& target, Outcomes* outcomes) {
  const ombrel::TransportOptions options = ombrel::TransportConfig::Get();
  const std::string temp = target + ".part";
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    outcomes->Add(false, std::string("cannot write the file: ") + std::strerror(errno));
    return;
  }
  char error[CURL_ERROR_SIZE] = {};
  CURL* curl = curl_easy_init();
  curl_slist* connect_to = nullptr;
  for (const std::string& entry : options.connect_to) {
    connect_to = curl_slist_append(connect_to, entry.c_str());
  }
  bool ok = false;
  std::string text;
  if (curl != nullptr) {
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, options.timeout_seconds);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, options.connect_timeout_seconds);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    if (!options.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, options.ca_file.c_str());
    if (connect_to != nullptr) curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connect_to);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &WriteToFd);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &fd);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Discard);
    const CURLcode result = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    ok = result == CURLE_OK && status == 200;
    if (!ok) text = error[0] != '\0' ? error : curl_easy_strerror(result);
    curl_easy_cleanup(curl);
  } else {
    text = "no easy handle";
  }
  curl_slist_free_all(connect_to);
  if (ok && fsync(fd) != 0) ok = false;
  close(fd);
  if (ok && std::rename(temp.c_str(), target.c_str()) != 0) ok = false;
  if (!ok) unlink(temp.c_str());
  outcomes->Add(ok, text);
}

void OldWay(const std::filesystem::path& folder, Outcomes* outcomes) {
  for (int i = 0; i < kDownloads; ++i) {
    const std::string target = (folder / ("a" + std::to_string(i) + ".png")).string();
    std::string url = Url(i);
    try {
      std::thread([url, target, outcomes] { OldWayDownload(url, target, outcomes); }).detach();
    } catch (const std::system_error&) {
      OldWayDownload(url, target, outcomes);
    }
  }
}

// ---- The core's client

void CoreWay(const std::filesystem::path& folder, Outcomes* outcomes) {
  for (int i = 0; i < kDownloads; ++i) {
    auto request = std::make_unique<ombrel::HttpRequest>();
    request->set_request_type(ombrel::HttpRequest::kTypeDownload);
    request->set_url(Url(i));
    request->set_download_path((folder / ("a" + std::to_string(i) + ".png")).string());
    ombrel::HttpClient::SharedClient()->Send(
        std::move(request), [outcomes](std::unique_ptr<ombrel::HttpResponse> response) {
          outcomes->Add(response->is_succeed() && response->response_code() == 200,
                        response->error_buffer());
        });
  }
}

struct Figures {
  double seconds = 0;
  int arrived = 0;
  int ended = 0;
  int peak_threads = 0;
  int peak_fds = 0;
  long start_rss_kb = 0;
  long peak_rss_kb = 0;
  std::map<std::string, int> failures;
};

template <typename Burst>
Figures RunSide(const Burst& burst) {
  ombreltest::TempDir folder;
  malloc_trim(0);
  // Left to leak when some never end: their threads still hold it.
  auto* outcomes_ptr = new Outcomes;
  Outcomes& outcomes = *outcomes_ptr;
  Figures f;
  bool all_ended = false;
  {
    Sampler sampler;
    const Clock::time_point start = Clock::now();
    burst(folder.path(), &outcomes);
    all_ended = outcomes.WaitForAll(std::chrono::seconds(300));
    f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    sampler.Stop();
    f.peak_threads = sampler.peak_threads();
    f.peak_fds = sampler.peak_fds();
    f.start_rss_kb = sampler.start_rss_kb();
    f.peak_rss_kb = sampler.peak_rss_kb();
  }
  // Detached threads of the old way may still be on their way out.
  ombrel::HttpClient::WaitUntilIdle(std::chrono::seconds(60));
  f.arrived = outcomes.arrived();
  f.ended = outcomes.done();
  f.failures = outcomes.failures();
  if (all_ended) delete outcomes_ptr;
  return f;
}

void Print(Report& report, const char* side, const Figures& f) {
  report.Line(
      "  %-26s %7.3f s, %d of %d arrived%s, peak threads %d, peak descriptors %d, "
      "resident memory %.1f MB at the start, %.1f MB at the peak (+%.1f MB)",
      side, f.seconds, f.arrived, kDownloads, f.ended == kDownloads ? "" : " (some never ended)",
      f.peak_threads, f.peak_fds, f.start_rss_kb / 1024.0, f.peak_rss_kb / 1024.0,
      (f.peak_rss_kb - f.start_rss_kb) / 1024.0);
  for (const auto& [text, count] : f.failures) {
    report.Line("      failed %d x: %s", count, text.c_str());
  }
}

void Round(Report& report, rlim_t limit) {
  struct rlimit files;
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = std::min(limit, files.rlim_max);
  if (setrlimit(RLIMIT_NOFILE, &files) != 0) {
    report.Line("cannot set the open-file limit to %lu", static_cast<unsigned long>(limit));
    return;
  }
  report.Line("%d downloads of %d bytes, open-file limit %lu:", kDownloads, kBodyBytes,
              static_cast<unsigned long>(files.rlim_cur));
  const Figures core = RunSide(CoreWay);
  Print(report, "core client:", core);
  const Figures old = RunSide(OldWay);
  Print(report, "one thread per request:", old);
  if (core.arrived == kDownloads && old.arrived == kDownloads) {
    report.Line("  time, one thread per request / core client: %.2f", old.seconds / core.seconds);
  } else {
    // A side that failed part of the burst did less work: its time compares with nothing.
    report.Line(
        "  answers, core client / one thread per request: %d / %d of %d (no time ratio: "
        "not every download arrived)",
        core.arrived, old.arrived, kDownloads);
  }
}

}  // namespace

int main() {
  Report report;
  ombreltest::WebApiPeer peer;
  peer.Script({{"method", "GET"},
               {"path", kAvatarPath},
               {"body", std::string(kBodyBytes, 'a')},
               {"times", 0}});
  struct rlimit files;
  getrlimit(RLIMIT_NOFILE, &files);
  const rlim_t hard = files.rlim_max;
  Round(report, kCommonFileLimit);
  Round(report, hard);
  return 0;
}
