#include "tests/support/xmpp_peer.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/net/transport_config.h"
#include "core/util/constants.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace ombreltest {
namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr auto kStartLimit = std::chrono::seconds(20);
constexpr auto kProbeLimit = std::chrono::seconds(2);
constexpr auto kStopLimit = std::chrono::seconds(5);
constexpr auto kToolLimit = std::chrono::seconds(60);
constexpr int kStartAttempts = 3;

int MillisecondsUntil(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

std::string DescribeStatus(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "stopped";
}

// Waits (bounded) for the child to exit and reaps it; its status, or nothing on time-out.
std::optional<int> WaitExit(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  for (;;) {
    int status = 0;
    pid_t reaped = waitpid(pid, &status, WNOHANG);
    if (reaped == pid) {
      if (pidfd >= 0) close(pidfd);
      return status;
    }
    if (reaped < 0 && errno != EINTR) {
      if (pidfd >= 0) close(pidfd);
      return std::nullopt;
    }
    const int left = MillisecondsUntil(deadline);
    if (left == 0) {
      if (pidfd >= 0) close(pidfd);
      return std::nullopt;
    }
    if (pidfd >= 0) {
      pollfd fd{pidfd, POLLIN, 0};
      poll(&fd, 1, left);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left, 10)));
    }
  }
}

void KillAndReap(pid_t pid) {
  kill(pid, SIGKILL);
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Starts a program with its output appended to output_file; standard input is stdin_fd
// (or /dev/null when negative).
pid_t Spawn(const std::vector<std::string>& args, int stdin_fd, const std::string& output_file) {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdin_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdin_fd, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output_file.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    throw std::runtime_error("xmpp peer: cannot start " + args[0] + ": " + strerror(rc));
  }
  return pid;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs a tool to its end (bounded); throws with its output when it fails.
void RunTool(const std::vector<std::string>& args, const std::string& output_file) {
  std::error_code ec;
  fs::remove(output_file, ec);
  pid_t pid = Spawn(args, -1, output_file);
  std::optional<int> status = WaitExit(pid, kToolLimit);
  if (!status) {
    KillAndReap(pid);
    throw std::runtime_error("xmpp peer: " + args[0] + " did not finish");
  }
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    throw std::runtime_error("xmpp peer: " + args[0] + " " + DescribeStatus(*status) + ": " +
                             ReadFile(output_file));
  }
}

// A port that was free a moment ago. The server binds it by itself (its configuration names
// it), so another process may take it first: the start is then tried again.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("xmpp peer: socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(fd);
    throw std::runtime_error("xmpp peer: no free port");
  }
  close(fd);
  return ntohs(address.sin_port);
}

// True when the port answers a stream header with features that offer STARTTLS.
bool OffersTls(int port, const std::string& domain) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return false;
  }
  const std::string header = "<?xml version='1.0'?><stream:stream to='" + domain +
                             "' xmlns='jabber:client' "
                             "xmlns:stream='http://etherx.jabber.org/streams' version='1.0'>";
  bool offered = false;
  if (send(fd, header.data(), header.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(header.size())) {
    std::string answer;
    const auto deadline = Clock::now() + kProbeLimit;
    while (!offered && MillisecondsUntil(deadline) > 0) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, MillisecondsUntil(deadline)) <= 0) continue;
      char buffer[2048];
      ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      answer.append(buffer, static_cast<size_t>(n));
      offered = answer.find("urn:ietf:params:xml:ns:xmpp-tls") != std::string::npos;
    }
  }
  close(fd);
  return offered;
}

// The text as the body of a Lua string literal.
std::string LuaText(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

void ReplaceAll(std::string& text, const std::string& field, const std::string& value) {
  for (size_t at = text.find(field); at != std::string::npos;
       at = text.find(field, at + value.size())) {
    text.replace(at, field.size(), value);
  }
}

void WriteFileAtomically(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".new";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) throw std::runtime_error("xmpp peer: cannot write " + temporary);
  }
  // The server reads the file at any time: it sees the old or the new one, never half.
  fs::rename(temporary, path);
}

// The test certificates, shared with the Web API peer, made on first use.
std::string EnsurePki(const std::string& work_dir) {
  const fs::path pki = OMBREL_TEST_PKI_DIR;
  bool complete = true;
  for (const char* name : {"set.json", "ca.pem", "server.pem", "server.key"}) {
    complete = complete && fs::exists(pki / name);
  }
  if (!complete) {
    RunTool({"python3", OMBREL_SOURCE_DIR "/tests/peers/webapi_peer.py", "--pki",
             OMBREL_TEST_PKI_DIR, "--domain", ombrel::kServiceDomain, "--filebox",
             ombrel::kFileBoxHost, "--object-storage", OMBREL_TEST_OBJECT_STORAGE_HOST, "--app-key",
             ombrel::kAppKey, "--app-secret", ombrel::kAppSecret, "--make-pki-only"},
            work_dir + "/pki.out");
  }
  return (pki / "ca.pem").string();
}

}  // namespace

// Every program that runs an XMPP session has this object file linked in (it needs this
// server). gloox 1.0.24 leaks inside GnuTLS: each disconnection makes new credentials (with
// the system's trusted roots) that its destructor never frees, and each SCRAM-PLUS login
// leaks the channel-binding data. Those allocations are the library's, made in GnuTLS and
// libtasn1, which nothing else in the project uses; the leak checker is told to skip them.
// Weak: a test program with suppressions of its own (the window tests) keeps those, and lists
// these among them.
extern "C" __attribute__((weak)) const char* __lsan_default_suppressions() {
  return "leak:libgnutls.so\n"
         "leak:libtasn1.so\n";
}

XmppPeer::XmppPeer(const std::vector<User>& users, int lifetime_seconds, bool answers_pings,
                   int stanza_size_limit)
    : dir_(std::make_unique<TempDir>()),
      domain_(ombrel::kXmppDomain),
      lifetime_seconds_(lifetime_seconds),
      answers_pings_(answers_pings),
      stanza_size_limit_(stanza_size_limit) {
  const fs::path root = dir_->path();
  fs::create_directories(root / "data");
  fs::create_directories(root / "certs");
  config_file_ = (root / "prosody.cfg.lua").string();
  log_file_ = (root / "prosody.log").string();
  channels_file_ = (root / "channels.json").string();
  routed_file_ = (root / "routed.jsonl").string();
  service_channels_file_ = (root / "service_channels.json").string();
  ca_file_ = EnsurePki(root.string());
  WriteChannels();

  port_ = FreePort();
  WriteConfig();
  for (const User& user : users) Register(user);
  for (int attempt = 1;; ++attempt) {
    if (Start()) break;
    if (attempt == kStartAttempts) {
      throw std::runtime_error("xmpp peer: no free port after " + std::to_string(attempt) +
                               " attempts: " + LogTail());
    }
    port_ = FreePort();
    WriteConfig();
  }
}

XmppPeer::~XmppPeer() {
  Stop();
  ombrel::TransportOptions options = ombrel::TransportConfig::Get();
  const ombrel::TransportOptions defaults;
  options.xmpp_connect_host = defaults.xmpp_connect_host;
  options.xmpp_connect_port = defaults.xmpp_connect_port;
  ombrel::TransportConfig::Set(options);
}

void XmppPeer::WriteConfig() {
  std::string config = ReadFile(OMBREL_SOURCE_DIR "/tests/peers/prosody/prosody.cfg.lua.in");
  if (config.empty()) throw std::runtime_error("xmpp peer: no configuration template");
  const fs::path root = dir_->path();
  const fs::path pki = OMBREL_TEST_PKI_DIR;
  ReplaceAll(config, "@C2S_PORT@", std::to_string(port_));
  ReplaceAll(config, "@LIFETIME@", std::to_string(lifetime_seconds_));
  ReplaceAll(config, "@PING@", answers_pings_ ? "\"ping\"" : "");
  ReplaceAll(config, "@STANZA_SIZE_LIMIT@", std::to_string(stanza_size_limit_));
  ReplaceAll(config, "@PLUGIN_DIR@", LuaText(OMBREL_SOURCE_DIR "/tests/peers/prosody"));
  ReplaceAll(config, "@DATA_DIR@", LuaText((root / "data").string()));
  ReplaceAll(config, "@CERTS_DIR@", LuaText((root / "certs").string()));
  ReplaceAll(config, "@LOG_FILE@", LuaText(log_file_));
  ReplaceAll(config, "@CHANNELS_FILE@", LuaText(channels_file_));
  ReplaceAll(config, "@SERVICE_CHANNELS_FILE@", LuaText(service_channels_file_));
  ReplaceAll(config, "@ROUTED_FILE@", LuaText(routed_file_));
  ReplaceAll(config, "@DOMAIN@", LuaText(domain_));
  ReplaceAll(config, "@CERTIFICATE@", LuaText((pki / "server.pem").string()));
  ReplaceAll(config, "@KEY@", LuaText((pki / "server.key").string()));
  WriteFileAtomically(config_file_, config);
}

void XmppPeer::Register(const User& user) {
  // prosodyctl writes the account files itself, whether the server runs or not; the server
  // reads them at each login.
  RunTool({"prosodyctl", "--config", config_file_, "register", user.uid, domain_, user.password},
          (dir_->path() / "prosodyctl.out").string());
}

void XmppPeer::AddUser(const User& user) {
  std::lock_guard<std::mutex> lock(mutex_);
  Register(user);
}

bool XmppPeer::Start() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("xmpp peer: pipe failed: ") + strerror(errno));
  }
  // Keep the read end off descriptor 0: dup2 onto the same number would leave close-on-exec
  // set, and the server would start without it.
  if (fds[0] == STDIN_FILENO) {
    int moved = fcntl(fds[0], F_DUPFD_CLOEXEC, 3);
    close(fds[0]);
    fds[0] = moved;
  }
  try {
    // The server's standard input is a pipe only this process writes to: when the test
    // program ends, however it ends, the server reads end of file and shuts down.
    pid_ = Spawn({"prosody", "--config", config_file_, "-F"}, fds[0],
                 (dir_->path() / "prosody.out").string());
  } catch (...) {
    close(fds[0]);
    close(fds[1]);
    throw;
  }
  close(fds[0]);
  stdin_fd_ = fds[1];

  // Only a server whose own log says it holds the port is asked: a parallel test's server
  // may have taken the port, and would answer just the same.
  const std::string bound = "Activated service 'c2s' on [127.0.0.1]:" + std::to_string(port_);
  const auto deadline = Clock::now() + kStartLimit;
  for (;;) {
    const std::string log = ReadFile(log_file_);
    if (log.find(bound) != std::string::npos && OffersTls(port_, domain_)) return true;
    if (log.find("Failed to open server port") != std::string::npos) {
      Stop();
      std::error_code ec;
      fs::remove(log_file_, ec);
      return false;
    }
    // Waits a little for the next try, unless the server exits meanwhile.
    std::optional<int> status = WaitExit(pid_, std::chrono::milliseconds(20));
    if (status) {
      pid_ = -1;
      close(stdin_fd_);
      stdin_fd_ = -1;
      throw std::runtime_error("xmpp peer: prosody " + DescribeStatus(*status) + ": " + LogTail() +
                               ReadFile((dir_->path() / "prosody.out").string()));
    }
    if (MillisecondsUntil(deadline) == 0) {
      Stop();
      throw std::runtime_error("xmpp peer: prosody did not offer TLS in time: " + LogTail());
    }
  }
}

void XmppPeer::Stop() {
  if (pid_ <= 0) return;
  close(stdin_fd_);  // the server's own signal to stop
  stdin_fd_ = -1;
  kill(pid_, SIGTERM);
  if (!WaitExit(pid_, kStopLimit)) KillAndReap(pid_);
  pid_ = -1;
}

std::string XmppPeer::LogTail() const {
  const std::string log = ReadFile(log_file_);
  constexpr size_t kTail = 4000;
  return log.size() > kTail ? log.substr(log.size() - kTail) : log;
}

void XmppPeer::SetChannelMembers(const std::string& channel_id,
                                 const std::vector<std::string>& uids) {
  std::lock_guard<std::mutex> lock(mutex_);
  channels_[channel_id] = uids;
  WriteChannels();
}

void XmppPeer::WriteChannels() {
  nlohmann::json members = nlohmann::json::object();
  for (const auto& [channel_id, uids] : channels_) members[channel_id] = uids;
  WriteFileAtomically(channels_file_, members.dump());
}

void XmppPeer::PointCoreAt(int port) {
  ombrel::TransportOptions options = ombrel::TransportConfig::Get();
  options.ca_file = ca_file_;
  options.xmpp_connect_host = "127.0.0.1";
  options.xmpp_connect_port = port;
  ombrel::TransportConfig::Set(options);
}

BareXmppClient::Options XmppPeer::ClientOptions(const std::string& uid, const std::string& password,
                                                const std::string& resource) const {
  BareXmppClient::Options options;
  options.uid = uid;
  options.password = password;
  options.resource = resource;
  options.port = port_;
  options.ca_file = ca_file_;
  return options;
}

std::unique_ptr<BareXmppClient> XmppPeer::ConnectedClient(const std::string& uid,
                                                          const std::string& password,
                                                          const std::string& resource) const {
  auto client = std::make_unique<BareXmppClient>(ClientOptions(uid, password, resource));
  EXPECT_TRUE(client->Connect()) << uid << " could not connect";
  return client;
}

}  // namespace ombreltest
