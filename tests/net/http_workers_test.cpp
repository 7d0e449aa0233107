// The HTTP client's workers: a burst far larger than the open-file limit all arrives on a
// bounded number of threads, calls are not held behind transfers to files, transfers someone
// waits for are not held behind prefetches, kept connections never outlive a change of trust
// or address, and the workers stop within a bound.
#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "core/net/http_client.h"
#include "core/net/transport_config.h"
#include "core/util/constants.h"
#include "tests/support/await.h"
#include "tests/support/peer_test.h"
#include "tests/support/perform.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using ombrel::HttpClient;
using ombrel::HttpRequest;
using ombrel::HttpResponse;
using ombreltest::Await;
using ombreltest::Perform;

// Host of the plain calls the peer answers in these tests; the downloads go to kFileBoxUrl
// instead.
const std::string kTeamHost = "acme." + ombrel::kServiceDomain;

// Counts the entries of /proc/self/task, one per thread of this process on Linux. An error while
// listing ends the count, so the result is 0 when the directory cannot be opened.
int ThreadCount() {
  std::error_code error;
  int n = 0;
  for (fs::directory_iterator it("/proc/self/task", error), end; !error && it != end;
       it.increment(error)) {
    ++n;
  }
  return n;
}

// The soft limit of open files, lowered for the life of the object.
class ScopedFileLimit {
 public:
  // Only the soft limit is lowered, and never above the hard limit, because setrlimit refuses a
  // soft limit over the hard one. ok_ records whether the call succeeded, and the destructor puts
  // back both saved values.
  explicit ScopedFileLimit(rlim_t limit) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    struct rlimit lowered = saved_;
    lowered.rlim_cur = std::min(limit, saved_.rlim_max);
    ok_ = setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~ScopedFileLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }
  bool ok() const { return ok_; }

 private:
  struct rlimit saved_;
  bool ok_ = false;
};

// Answers of many requests, counted as they come, from whichever worker.
class Answers {
 public:
  // The handler captures this, so an Answers must outlive every request sent with it. Each answer
  // counts once and is a success only when it succeeded with status 200; otherwise its error text
  // is kept if none was kept before.
  HttpClient::Handler Handler() {
    return [this](std::unique_ptr<HttpResponse> response) {
      std::lock_guard<std::mutex> lock(mutex_);
      ++count_;
      if (response->is_succeed() && response->response_code() == 200) {
        ++succeeded_;
      } else if (first_error_.empty()) {
        first_error_ = response->error_buffer();
      }
      changed_.notify_all();
    };
  }
  // Waits until `expected` answers came, calling on_wait between looks; false when the time
  // ran out first.
  bool WaitFor(int expected, const std::function<void()>& on_wait = nullptr) {
    // The deadline is fixed at 90 seconds. The 5 ms wait wakes the loop even without a
    // notification, so the deadline is still checked and on_wait samples at a steady pace.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    std::unique_lock<std::mutex> lock(mutex_);
    while (count_ < expected) {
      if (std::chrono::steady_clock::now() > limit) return false;
      changed_.wait_for(lock, std::chrono::milliseconds(5));
      if (on_wait) {
        // The lock is released while on_wait runs, so handlers on worker threads can keep counting
        // in the meantime.
        lock.unlock();
        on_wait();
        lock.lock();
      }
    }
    return true;
  }
  int count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }
  int succeeded() {
    std::lock_guard<std::mutex> lock(mutex_);
    return succeeded_;
  }
  std::string first_error() {
    std::lock_guard<std::mutex> lock(mutex_);
    return first_error_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
  int succeeded_ = 0;
  std::string first_error_;
};

class HttpWorkersTest : public ombreltest::PeerTest {
 protected:
  void SetUp() override {
    // Each test starts from an empty script, with the core pointed back at the peer's port in case
    // an earlier test moved it.
    peer_->Reset();
    peer_->PointCoreAt(peer_->port());
  }
  // A test that leaves transfers running fails here instead of spilling them into the next test.
  void TearDown() override { EXPECT_TRUE(HttpClient::WaitUntilIdle(std::chrono::seconds(60))); }

  static std::unique_ptr<HttpRequest> Get(const std::string& url) {
    auto request = std::make_unique<HttpRequest>();
    request->set_request_type(HttpRequest::kTypeGet);
    request->set_url(url);
    return request;
  }
  static std::unique_ptr<HttpRequest> Download(const std::string& url, const std::string& path) {
    auto request = std::make_unique<HttpRequest>();
    request->set_request_type(HttpRequest::kTypeDownload);
    request->set_url(url);
    request->set_download_path(path);
    return request;
  }
};

TEST_F(HttpWorkersTest, ThreeThousandDownloadsAllArriveWithinAThousandOpenFiles) {
  constexpr int kDownloads = 3000;
  const std::string body(2048, 'a');
  peer_->Script({{"method", "GET"}, {"path", "/avatars/burst.png"}, {"body", body}, {"times", 0}});
  ombreltest::TempDir folder;
  ScopedFileLimit limit(1024);
  // If the limit was not lowered, the burst would prove nothing about open files, so the test
  // stops.
  ASSERT_TRUE(limit.ok());

  Answers answers;
  for (int i = 0; i < kDownloads; ++i) {
    HttpClient::SharedClient()->Send(
        Download(ombrel::kFileBoxUrl + "/avatars/burst.png?n=" + std::to_string(i),
                 folder.File("a" + std::to_string(i) + ".png")),
        answers.Handler());
  }
  int peak_threads = 0;
  // Threads are sampled only between waits, so peak_threads is a lower bound of the true peak;
  // even so it must stay within 40 for 3000 downloads.
  ASSERT_TRUE(
      answers.WaitFor(kDownloads, [&] { peak_threads = std::max(peak_threads, ThreadCount()); }));
  EXPECT_EQ(answers.succeeded(), kDownloads) << answers.first_error();
  EXPECT_LE(peak_threads, 40);
  int whole = 0;
  for (int i = 0; i < kDownloads; ++i) {
    std::ifstream in(folder.File("a" + std::to_string(i) + ".png"), std::ios::binary);
    const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file counts only when it holds the whole 2048-byte body, which catches a truncated or
    // mixed-up file.
    whole += got == body ? 1 : 0;
  }
  EXPECT_EQ(whole, kDownloads);
}

TEST_F(HttpWorkersTest, CallsAreNotHeldBehindTransfersToFilesAndTheWorkersStopWithinABound) {
  // More slow downloads than there are workers for files; each is held until the end.
  constexpr int kSlow = 12;
  // The "hold" name ties these answers to the later Release call.
  peer_->Script({{"method", "GET"},
                 {"path", "/files/slow.bin"},
                 {"body", "late"},
                 {"hold", "slow"},
                 {"times", 0}});
  peer_->Script({{"method", "GET"}, {"path", "/quick"}, {"body", "now"}, {"times", 0}});
  ombreltest::TempDir folder;
  Answers slow;
  for (int i = 0; i < kSlow; ++i) {
    HttpClient::SharedClient()->Send(
        Download(ombrel::kFileBoxUrl + "/files/slow.bin?n=" + std::to_string(i),
                 folder.File("slow" + std::to_string(i))),
        slow.Handler());
  }
  for (int i = 0; i < 3; ++i) {
    auto quick = Perform(Get("https://" + kTeamHost + "/quick"));
    EXPECT_TRUE(quick->is_succeed()) << quick->error_buffer();
    EXPECT_EQ(quick->response_data(), "now");
  }
  // Three calls finished while not one slow download had answered, so calls run on other workers
  // than transfers to files.
  EXPECT_EQ(slow.count(), 0);

  // Stopping cuts the transfers short (it would otherwise wait for them); every handler
  // still runs, once, with the failure.
  HttpClient::PurgeSharedClient();
  // Release comes after the purge, so the counts below are of answers the purge produced, not of
  // the peer's "late" body.
  peer_->Release("slow");
  EXPECT_EQ(slow.count(), kSlow);
  EXPECT_EQ(slow.succeeded(), 0);
  // A zero wait passes only if the client is already idle once the purge returns.
  EXPECT_TRUE(HttpClient::WaitUntilIdle(std::chrono::seconds(0)));
  // Downloads that were cut short must leave no file behind in the folder.
  for (const auto& entry : fs::directory_iterator(folder.path())) {
    ADD_FAILURE() << "left behind: " << entry.path();
  }

  // New workers take the next requests.
  auto after = Perform(Get("https://" + kTeamHost + "/quick"));
  // This answer comes from workers started after the purge.
  EXPECT_TRUE(after->is_succeed()) << after->error_buffer();
}

TEST_F(HttpWorkersTest, TransfersTheUserAskedForStartAtOnceBehindThousandsOfPrefetches) {
  // Every member's avatar of a large team, fetched ahead; the service holds each answer.
  constexpr int kPrefetches = 3000;
  peer_->Script({{"method", "GET"},
                 {"path", "/avatars/member.png"},
                 {"body", "png"},
                 {"hold", "avatars"},
                 {"times", 0}});
  peer_->Script({{"method", "POST"}, {"path", "/upload"}, {"body", "stored"}, {"times", 0}});
  peer_->Script({{"method", "GET"}, {"path", "/thumbs/t.png"}, {"body", "thumb"}, {"times", 0}});
  ombreltest::TempDir folder;
  Answers prefetched;
  for (int i = 0; i < kPrefetches; ++i) {
    HttpClient::SharedClient()->Send(
        Download(ombrel::kFileBoxUrl + "/avatars/member.png?n=" + std::to_string(i),
                 folder.File("avatar" + std::to_string(i))),
        prefetched.Handler(), HttpClient::Priority::kPrefetch);
  }
  // Waiting until the peer holds avatar requests makes sure the prefetch workers are busy before
  // the user's transfers are sent.
  ASSERT_TRUE(peer_->WaitParked("avatars"));

  auto upload = std::make_unique<HttpRequest>();
  upload->set_request_type(HttpRequest::kTypeMultipart);
  upload->set_url(ombrel::kFileBoxUrl + "/upload");
  upload->set_raw_data({'f', 'i', 'l', 'e'});
  auto uploaded = Perform(std::move(upload));
  EXPECT_TRUE(uploaded->is_succeed()) << uploaded->error_buffer();
  EXPECT_EQ(uploaded->response_data(), "stored");
  auto thumbnail =
      Perform(Download(ombrel::kFileBoxUrl + "/thumbs/t.png", folder.File("thumbnail")));
  EXPECT_TRUE(thumbnail->is_succeed()) << thumbnail->error_buffer();
  // The upload and the thumbnail both finished while every prefetch was still waiting on the peer.
  EXPECT_EQ(prefetched.count(), 0);

  // The prefetches not yet started are dropped: answered, never sent.
  const size_t dropped = HttpClient::DropPrefetches();
  peer_->Release("avatars");
  ASSERT_TRUE(prefetched.WaitFor(kPrefetches));
  // sent is the number of prefetches started before the drop. It must be between 1 and 7, all of
  // them must succeed once released, and the peer's log must hold exactly that many avatar
  // requests, which shows the dropped ones never went out.
  const int sent = kPrefetches - static_cast<int>(dropped);
  EXPECT_GT(sent, 0);
  EXPECT_LT(sent, 8);
  EXPECT_EQ(prefetched.succeeded(), sent);
  int avatar_requests = 0;
  for (const auto& entry : peer_->Log()) {
    // rfind with position 0 only looks at the start of the path, so this is a prefix test.
    avatar_requests += entry["path"].get<std::string>().rfind("/avatars/", 0) == 0 ? 1 : 0;
  }
  EXPECT_EQ(avatar_requests, sent);
}

TEST_F(HttpWorkersTest, AKeptConnectionNeverServesChangedTrustOrAddresses) {
  peer_->Script({{"method", "GET"}, {"path", "/k"}, {"body", "k"}, {"times", 0}});
  const std::string url = "https://" + kTeamHost + "/k";
  const std::string other_ca = (fs::path(peer_->ca_file()).parent_path() / "other_ca.pem").string();
  struct Case {
    const char* what;
    std::function<void()> change;
    bool succeeds;
  };
  const std::vector<Case> cases = {
      {"trusted", [] {}, true},
      {"another CA trusted",
       [&] {
         // The transport options are copied, given another CA file and set back; every request to
         // the peer is then expected to fail.
         ombrel::TransportOptions options = ombrel::TransportConfig::Get();
         options.ca_file = other_ca;
         ombrel::TransportConfig::Set(options);
       },
       false},
      {"trusted again", [&] { peer_->PointCoreAt(peer_->port()); }, true},
      {"a listener of another CA", [&] { peer_->PointCoreAt(peer_->port_other_ca()); }, false},
      {"back", [&] { peer_->PointCoreAt(peer_->port()); }, true},
  };
  // The cases run in order, and each change stays in force for the cases after it. "trusted again"
  // expects PointCoreAt to restore the peer's CA as well as its port, since its requests must
  // succeed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.change();
    // More requests than workers, so every worker's handle meets the change.
    Answers answers;
    constexpr int kRequests = 40;
    for (int i = 0; i < kRequests; ++i)
      HttpClient::SharedClient()->Send(Get(url), answers.Handler());
    ASSERT_TRUE(answers.WaitFor(kRequests));
    // Either all forty succeed or none do; a single worker still holding an old connection would
    // break this.
    EXPECT_EQ(answers.succeeded(), c.succeeds ? kRequests : 0) << answers.first_error();
  }
}

}  // namespace
