/*
 * Starts the Python Web API peer as a child process, with one pipe on its standard input and one
 * on its standard output, reads the first output line (JSON with the listener ports and the CA
 * file) and points the core's HTTPS transport settings at the good listener. Control requests go
 * through libcurl to that same loopback port, trusting the peer's CA, and each small wrapper below
 * maps to one /_peer/ path. Closing the child's standard input asks it to exit. Stop then waits
 * for end of file on its output and reaps it, killing it at the limit. The destructor resets
 * connect_to and both timeouts to their defaults but leaves ca_file as it is.
 */
#include "tests/support/webapi_peer.h"

#include <curl/curl.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/net/transport_config.h"
#include "core/util/constants.h"

// Passed to posix_spawnp so the child inherits this process's environment, after the constructor
// has removed the proxy variables from it.
extern char** environ;

namespace ombreltest {
namespace {

using Clock = std::chrono::steady_clock;

// Bound on the wait for the first output line; FailStart kills the child when it runs out.
constexpr auto kStartLimit = std::chrono::seconds(30);
// One deadline in Stop covers both draining the output and reaping the process.
constexpr auto kStopLimit = std::chrono::seconds(10);
// Used as both the whole-request and the connect time-out of each control request.
constexpr long kControlTimeoutSeconds = 30;

std::string ConnectTo(int port) { return "::127.0.0.1:" + std::to_string(port); }

// Clamps to 0 once the deadline has passed, and callers treat 0 as "time is up"; a poll given 0
// would return at once.
int MillisecondsUntil(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Keeps a pipe end off descriptors 0-2: dup2 onto the same number would leave close-on-exec
// set, and the child would start without that standard stream.
int AboveStandardStreams(int fd) {
  if (fd > 2) return fd;
  // Takes the lowest free number of 3 or above and keeps close-on-exec. On failure it returns -1
  // after the original has been closed, which MakePipe checks.
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  close(fd);
  return moved;
}

// Both ends are close-on-exec, so the child gets only the ends that dup2 places on 0 and 1 (dup2
// clears the flag on its target). When either end cannot be placed, the ends still open are closed
// before the throw.
void MakePipe(int fds[2]) {
  if (pipe2(fds, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("webapi peer: pipe failed: ") + strerror(errno));
  }
  fds[0] = AboveStandardStreams(fds[0]);
  fds[1] = AboveStandardStreams(fds[1]);
  if (fds[0] < 0 || fds[1] < 0) {
    if (fds[0] >= 0) close(fds[0]);
    if (fds[1] >= 0) close(fds[1]);
    throw std::runtime_error("webapi peer: cannot place pipe descriptors");
  }
}

std::string DescribeStatus(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  // Any status that is neither an exit nor a signal.
  return "stopped";
}

// libcurl write callback; returning the full size * count tells curl every byte was taken.
size_t AppendBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

void InitCurlOnce() {
  static std::once_flag once;
  // curl_global_init is not thread-safe, so call_once runs it a single time per process even when
  // peers are built on several threads.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Two lowercase digits per byte, high half first: byte 0xA5 gives "a5".
std::string ToHex(const std::string& bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 0x0f];
  }
  return out;
}

// Accepts only the lowercase digits ToHex writes, so "A5" throws. Each pair is high * 16 + low:
// "a5" gives 10 * 16 + 5 = 165.
std::string FromHex(const std::string& hex) {
  if (hex.size() % 2 != 0) throw std::runtime_error("webapi peer: odd hex text");
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    throw std::runtime_error("webapi peer: bad hex digit");
  };
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    out += static_cast<char>(digit(hex[i]) * 16 + digit(hex[i + 1]));
  }
  return out;
}

struct CurlCleanup {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct SlistCleanup {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

WebApiPeer::WebApiPeer(int lifetime_seconds) {
  InitCurlOnce();
  // The core honours proxy settings; the loopback peer must be reached directly.
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    // Removed from this whole process's environment, not only the child's.
    unsetenv(name);
  }
  int in_pipe[2];
  int out_pipe[2];
  MakePipe(in_pipe);
  try {
    MakePipe(out_pipe);
  } catch (...) {
    close(in_pipe[0]);
    close(in_pipe[1]);
    throw;
  }

  // argv below points into these strings, so they must outlive the spawn.
  const std::vector<std::string> args = {"python3",
                                         OMBREL_SOURCE_DIR "/tests/peers/webapi_peer.py",
                                         "--pki",
                                         OMBREL_TEST_PKI_DIR,
                                         "--domain",
                                         ombrel::kServiceDomain,
                                         "--filebox",
                                         ombrel::kFileBoxHost,
                                         "--object-storage",
                                         OMBREL_TEST_OBJECT_STORAGE_HOST,
                                         "--app-key",
                                         ombrel::kAppKey,
                                         "--app-secret",
                                         ombrel::kAppSecret,
                                         "--lifetime",
                                         std::to_string(lifetime_seconds)};
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard error stays the test program's.
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  int rc = posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops the child's ends. Otherwise closing stdin_fd_ would never give the peer end
  // of file, and a dead peer would not give end of file on stdout_fd_.
  close(in_pipe[0]);
  close(out_pipe[1]);
  stdin_fd_ = in_pipe[1];
  stdout_fd_ = out_pipe[0];
  // posix_spawnp returns the error number instead of setting errno, hence strerror(rc).
  if (rc != 0) {
    pid_ = -1;
    close(stdin_fd_);
    close(stdout_fd_);
    stdin_fd_ = stdout_fd_ = -1;
    throw std::runtime_error(std::string("webapi peer: cannot start python3: ") + strerror(rc));
  }

  // The first line on the peer's standard output names its ports.
  std::string output;
  const auto deadline = Clock::now() + kStartLimit;
  size_t end;
  // Bytes after the first newline may already be read; they stay in output and are not used.
  while ((end = output.find('\n')) == std::string::npos) {
    int wait_ms = MillisecondsUntil(deadline);
    if (wait_ms == 0) FailStart("no ports reported within 30 s");
    pollfd fd{stdout_fd_, POLLIN, 0};
    int ready = poll(&fd, 1, wait_ms);
    if (ready < 0 && errno != EINTR) FailStart(std::string("poll failed: ") + strerror(errno));
    // 0 means the poll timed out, so the next pass sees wait_ms 0 and fails. A poll interrupted by
    // a signal simply retries.
    if (ready <= 0) continue;
    char buffer[4096];
    ssize_t n = read(stdout_fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // 0 is end of file: the peer closed its output or exited.
    if (n <= 0) FailStart("ended before reporting its ports");
    output.append(buffer, static_cast<size_t>(n));
  }

  // With exceptions off, a bad line parses to a discarded value. at() on it throws a json
  // exception, so it is caught below like a missing key.
  nlohmann::json ports = nlohmann::json::parse(output.substr(0, end), nullptr, false);
  try {
    port_ = ports.at("port").get<int>();
    port_other_ca_ = ports.at("port_other_ca").get<int>();
    port_expired_ = ports.at("port_expired").get<int>();
    port_wrong_host_ = ports.at("port_wrong_host").get<int>();
    ca_file_ = ports.at("ca").get<std::string>();
  } catch (const nlohmann::json::exception&) {
    FailStart("reported an unreadable line: " + output.substr(0, end));
  }
  PointCoreAt(port_);
}

// The peer is stopped first, and only the HTTPS routing settings go back to their defaults.
WebApiPeer::~WebApiPeer() {
  Stop();
  ombrel::TransportOptions options = ombrel::TransportConfig::Get();
  ombrel::TransportOptions defaults;
  options.connect_to = defaults.connect_to;
  options.timeout_seconds = defaults.timeout_seconds;
  options.connect_timeout_seconds = defaults.connect_timeout_seconds;
  ombrel::TransportConfig::Set(options);
}

void WebApiPeer::FailStart(const std::string& why) {
  // Called only with pid_ a live child; the reap retries on EINTR and its status goes into the
  // message.
  kill(pid_, SIGKILL);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  close(stdin_fd_);
  close(stdout_fd_);
  stdin_fd_ = stdout_fd_ = -1;
  throw std::runtime_error("webapi peer " + why + " (" + DescribeStatus(status) + ")");
}

void WebApiPeer::Stop() {
  // pid_ is -1 after an earlier Stop or a failed start, so a second call does nothing.
  if (pid_ <= 0) return;
  close(stdin_fd_);  // the peer's signal to exit
  stdin_fd_ = -1;

  // Its standard output reaches end of file when it exits.
  const auto deadline = Clock::now() + kStopLimit;
  // Output is read and dropped until end of file, so a peer writing while it exits is not blocked
  // on a full pipe.
  for (;;) {
    int wait_ms = MillisecondsUntil(deadline);
    if (wait_ms == 0) break;
    pollfd fd{stdout_fd_, POLLIN, 0};
    int ready = poll(&fd, 1, wait_ms);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    char buffer[4096];
    ssize_t n = read(stdout_fd_, buffer, sizeof buffer);
    // Any n > 0 keeps reading; end of file or a real read error ends the wait.
    if (n == 0 || (n < 0 && errno != EINTR)) break;
  }
  close(stdout_fd_);
  stdout_fd_ = -1;

  // The descriptors close a moment before the process can be reaped.
  int status = 0;
  pid_t reaped = 0;
  // Polls in 5 ms steps for whatever is left of the same 10 s deadline. A waitpid error (-1) also
  // leaves the loop, without a kill.
  while ((reaped = waitpid(pid_, &status, WNOHANG)) == 0 && MillisecondsUntil(deadline) > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Killed only when it was still running at the deadline.
  if (reaped == 0) {
    kill(pid_, SIGKILL);
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = -1;
}

void WebApiPeer::PointCoreAt(int port, long timeout_seconds) {
  // Only the HTTPS settings: an XMPP peer may own the others.
  ombrel::TransportOptions options = ombrel::TransportConfig::Get();
  options.ca_file = ca_file_;
  options.connect_to = {ConnectTo(port)};
  options.timeout_seconds = timeout_seconds;
  // The same value bounds both the connect and the whole request.
  options.connect_timeout_seconds = timeout_seconds;
  ombrel::TransportConfig::Set(options);
}

nlohmann::json WebApiPeer::Control(const std::string& method, const std::string& path,
                                   const nlohmann::json& body) {
  std::unique_ptr<CURL, CurlCleanup> curl(curl_easy_init());
  if (!curl) throw std::runtime_error("webapi peer control: curl_easy_init failed");
  std::unique_ptr<curl_slist, SlistCleanup> connect_to(
      curl_slist_append(nullptr, ConnectTo(port_).c_str()));
  // An empty Expect header stops curl from sending "Expect: 100-continue" before a POST body.
  curl_slist* header_list = curl_slist_append(nullptr, "Content-Type: application/json");
  header_list = curl_slist_append(header_list, "Expect:");
  std::unique_ptr<curl_slist, SlistCleanup> headers(header_list);
  if (!connect_to || !headers) throw std::runtime_error("webapi peer control: out of memory");

  // The URL keeps the real service host, so TLS checks that name against the peer's certificate,
  // while CONNECT_TO sends the connection to loopback.
  const std::string url = "https://" + ombrel::kServiceDomain + path;
  // A null body gives an empty payload: the POST then carries zero bytes.
  const std::string payload = body.is_null() ? std::string() : body.dump();
  std::string response;
  char error[CURL_ERROR_SIZE] = "";
  CURL* handle = curl.get();
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_CONNECT_TO, connect_to.get());
  curl_easy_setopt(handle, CURLOPT_CAINFO, ca_file_.c_str());
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  // "*" bypasses any proxy for every host, whatever the environment says.
  curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT, kControlTimeoutSeconds);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, kControlTimeoutSeconds);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &response);
  // POSTFIELDS makes a body request; payload stays alive until curl_easy_perform returns.
  if (method != "GET") {
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  }
  // Replaces only the method word, so a method other than GET or POST still sends the body set
  // above.
  curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, method.c_str());

  const std::string what = "webapi peer control " + method + " " + path;
  CURLcode rc = curl_easy_perform(handle);
  if (rc != CURLE_OK) {
    // The error buffer's text, when curl filled it, is more precise than the generic code text.
    throw std::runtime_error(what + ": " + (error[0] ? error : curl_easy_strerror(rc)));
  }
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    throw std::runtime_error(what + ": HTTP " + std::to_string(status) + " " + response);
  }
  nlohmann::json answer = nlohmann::json::parse(response, nullptr, false);
  if (answer.is_discarded()) throw std::runtime_error(what + ": answer is not JSON: " + response);
  return answer;
}

void WebApiPeer::Reset() { Control("POST", "/_peer/reset"); }

void WebApiPeer::SetState(const nlohmann::json& state) { Control("POST", "/_peer/state", state); }

void WebApiPeer::Script(const nlohmann::json& rule) { Control("POST", "/_peer/script", rule); }

void WebApiPeer::ClearScripts() { Control("POST", "/_peer/script/clear"); }

void WebApiPeer::Hold(const std::string& gate) { Control("POST", "/_peer/hold", {{"name", gate}}); }

void WebApiPeer::Release(const std::string& gate) {
  Control("POST", "/_peer/release", {{"name", gate}});
}

// The peer itself waits up to timeout_ms. A limit beyond kControlTimeoutSeconds would end the
// request by curl time-out first, and that throws instead of returning false.
bool WebApiPeer::WaitParked(const std::string& gate, int count, std::chrono::milliseconds limit) {
  const nlohmann::json answer = Control(
      "POST", "/_peer/parked", {{"name", gate}, {"count", count}, {"timeout_ms", limit.count()}});
  return answer.at("parked").get<int>() >= count;
}

nlohmann::json WebApiPeer::Log() { return Control("GET", "/_peer/log"); }

void WebApiPeer::ClearLog() { Control("POST", "/_peer/log/clear"); }

WebApiPeer::Session WebApiPeer::OpenSession(const std::string& uid, const std::string& team_id) {
  nlohmann::json answer = Control("POST", "/_peer/session", {{"uid", uid}, {"team_id", team_id}});
  return Session{answer.at("token").get<std::string>(), answer.at("secret").get<std::string>(),
                 answer.at("imToken").get<std::string>()};
}

// Goes through the state endpoint under the key "messages".
void WebApiPeer::AddMessages(const nlohmann::json& messages) { SetState({{"messages", messages}}); }

void WebApiPeer::LinkChatServer(const std::string& routed_file, const std::string& channels_file) {
  nlohmann::json link = {{"routed_file", routed_file}};
  // The key is sent only for a non-empty channels_file.
  if (!channels_file.empty()) link["channels_file"] = channels_file;
  Control("POST", "/_peer/chat_server", link);
}

nlohmann::json WebApiPeer::Uploads() { return Control("GET", "/_peer/uploads"); }

std::string WebApiPeer::StoredUpload(const std::string& entity_id) {
  // Linear search; the first upload whose "id" equals entity_id wins.
  for (const nlohmann::json& upload : Uploads()) {
    if (upload.at("id") == entity_id) return FromHex(upload.at("data_hex").get<std::string>());
  }
  throw std::runtime_error("webapi peer: no upload " + entity_id);
}

void WebApiPeer::AddEntity(const std::string& entity_id, const std::string& bytes) {
  Control("POST", "/_peer/entity", {{"id", entity_id}, {"data_hex", ToHex(bytes)}});
}

nlohmann::json WebApiPeer::Feedback() { return Control("GET", "/_peer/feedback"); }

nlohmann::json WebApiPeer::SharedFiles(const std::string& ref_id) {
  return Control("POST", "/_peer/entities", {{"ref_id", ref_id}});
}

nlohmann::json WebApiPeer::ReadCursors() { return Control("GET", "/_peer/read_cursors"); }

nlohmann::json WebApiPeer::ViewAs(const std::string& uid, const std::string& team_id,
                                  const std::string& path) {
  return Control("POST", "/_peer/view", {{"uid", uid}, {"team_id", team_id}, {"path", path}});
}

// Turns code points U+0000 to U+00FF back into bytes. Byte 0xE9 is logged as C3 A9, giving ((0xC3
// & 3) << 6) | (0xA9 & 0x3F) = 192 + 41 = 0xE9. A C2 or C3 as the last character, or any other
// lead byte of 0x80 or above, throws.
std::string WebApiPeer::LoggedBody(const nlohmann::json& entry) {
  // Each byte came through as one character below 256, written here as UTF-8.
  const std::string text = entry.at("body").get<std::string>();
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      bytes += static_cast<char>(c);
    } else if ((c == 0xc2 || c == 0xc3) && i + 1 < text.size()) {
      unsigned char next = static_cast<unsigned char>(text[++i]);
      bytes += static_cast<char>(((c & 0x03) << 6) | (next & 0x3f));
    } else {
      throw std::runtime_error("webapi peer: logged body holds a character above 255");
    }
  }
  return bytes;
}

}  // namespace ombreltest
