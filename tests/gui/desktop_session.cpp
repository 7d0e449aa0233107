// The test program's own D-Bus session bus and keyring (see gui_test_support.h). Both live in
// a temporary folder: the keyring's files never touch the user's, and the bus activates
// nothing (it has no service folders), so only what the tests start is on it.

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "gui_test_support.h"

extern char** environ;

namespace guitest {
namespace {

constexpr auto kStartLimit = std::chrono::seconds(10);

std::vector<std::string> EnvironmentWith(const std::vector<std::string>& overrides) {
  std::vector<std::string> result;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const std::string name = text.substr(0, text.find('='));
    bool replaced = false;
    for (const auto& o : overrides)
      replaced = replaced || o.compare(0, name.size() + 1, name + "=") == 0;
    if (!replaced) result.push_back(text);
  }
  result.insert(result.end(), overrides.begin(), overrides.end());
  return result;
}

// Starts `argv` with the environment given, stdin from `stdin_fd` (or /dev/null), stdout to
// `stdout_fd` (or /dev/null), stderr to /dev/null, `close_fd` closed. The child is told to end
// with this process, so a test program that is killed leaves no daemon behind. 0 when it could
// not be started.
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int stdin_fd,
            int stdout_fd, int close_fd) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const int null_in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int null_out = open("/dev/null", O_WRONLY | O_CLOEXEC);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls until exec.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);
    if (close_fd >= 0) close(close_fd);
    dup2(stdin_fd >= 0 ? stdin_fd : null_in, 0);
    dup2(stdout_fd >= 0 ? stdout_fd : null_out, 1);
    dup2(null_out, 2);
    execvpe(args[0], args.data(), envp.data());
    _exit(127);
  }
  close(null_in);
  close(null_out);
  return pid > 0 ? pid : 0;
}

void Stop(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = 0;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  pid = 0;
}

bool NameHasOwner(const std::string& address, const char* name) {
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (connection == nullptr) return false;
  GVariant* reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
      2000, nullptr, nullptr);
  gboolean owned = FALSE;
  if (reply != nullptr) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  g_dbus_connection_close_sync(connection, nullptr, nullptr);
  g_object_unref(connection);
  return owned != FALSE;
}

class DesktopSessionEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // Whatever happens below, no test may reach a desktop's own bus (and its keyring).
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/ombrel-test-bus", 1);
    char folder_template[] = "/tmp/ombrel-desktop-XXXXXX";
    if (mkdtemp(folder_template) == nullptr) return;
    folder_ = folder_template;
    std::filesystem::create_directories(folder_ + "/data");
    std::filesystem::create_directories(folder_ + "/run");
    std::filesystem::permissions(folder_ + "/run", std::filesystem::perms::owner_all);
    // The runtime files of the program under test (the tray icon's pictures) go there too: GLib
    // reads the folder once, and its fallback, the cache folder, is a test's own and goes with it.
    setenv("XDG_RUNTIME_DIR", (folder_ + "/run").c_str(), 1);
    const std::string config = folder_ + "/bus.conf";
    std::ofstream(config) << "<busconfig><type>session</type>"
                             "<listen>unix:dir="
                          << folder_
                          << "</listen><auth>EXTERNAL</auth>"
                             "<policy context=\"default\"><allow send_destination=\"*\" "
                             "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/>"
                             "</policy></busconfig>\n";
    int fds[2];
    if (pipe(fds) != 0) return;
    bus_pid_ = Spawn({"dbus-daemon", "--config-file=" + config, "--nofork", "--print-address=1"},
                     EnvironmentWith({}), -1, fds[1], fds[0]);
    close(fds[1]);
    std::string address;
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    while (bus_pid_ > 0 && address.find('\n') == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      pollfd pfd{fds[0], POLLIN, 0};
      if (poll(&pfd, 1, 100) <= 0) continue;
      char buffer[256];
      const ssize_t n = read(fds[0], buffer, sizeof buffer);
      if (n <= 0) break;
      address.append(buffer, static_cast<size_t>(n));
    }
    close(fds[0]);
    if (address.find('\n') == std::string::npos) {
      std::cerr << "cannot start dbus-daemon\n";
      Stop(bus_pid_);
      return;
    }
    address.resize(address.find('\n'));
    address_ = address;
    setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  }

  void TearDown() override {
    if (bus_ready()) {
      // The process's shared connection ends the process when its bus goes away; the bus going
      // now is expected.
      GDBusConnection* shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
      if (shared != nullptr) {
        g_dbus_connection_set_exit_on_close(shared, FALSE);
        g_object_unref(shared);
      }
    }
    Stop(keyring_pid_);
    Stop(bus_pid_);
    if (!folder_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(folder_, ignored);
    }
  }

  bool bus_ready() const { return !address_.empty(); }

  bool StartKeyring() {
    if (keyring_tried_) return keyring_ready_;
    keyring_tried_ = true;
    if (!bus_ready()) return false;
    // A throw-away password on stdin: the login keyring is made with it and left unlocked (with
    // an empty one gnome-keyring makes no login keyring, and there is no default collection).
    int fds[2];
    if (pipe(fds) != 0) return false;
    keyring_pid_ =
        Spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
              EnvironmentWith({"DBUS_SESSION_BUS_ADDRESS=" + address_,
                               "XDG_DATA_HOME=" + folder_ + "/data",
                               "XDG_RUNTIME_DIR=" + folder_ + "/run"}),
              fds[0], -1, fds[1]);
    close(fds[0]);
    const char password[] = "ombrel-test";
    const bool written = write(fds[1], password, sizeof password - 1) > 0;
    close(fds[1]);
    if (keyring_pid_ <= 0 || !written) {
      std::cerr << "cannot start gnome-keyring-daemon\n";
      return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (NameHasOwner(address_, "org.freedesktop.secrets")) {
        keyring_ready_ = true;
        return true;
      }
      if (waitpid(keyring_pid_, nullptr, WNOHANG) == keyring_pid_) {
        keyring_pid_ = 0;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::cerr << "the keyring did not come up\n";
    Stop(keyring_pid_);
    return false;
  }

 private:
  std::string folder_;
  std::string address_;
  pid_t bus_pid_ = 0;
  pid_t keyring_pid_ = 0;
  bool keyring_tried_ = false;
  bool keyring_ready_ = false;
};

DesktopSessionEnvironment* const session = static_cast<DesktopSessionEnvironment*>(
    ::testing::AddGlobalTestEnvironment(new DesktopSessionEnvironment));

}  // namespace

bool SessionBusReady() { return session->bus_ready(); }

DesktopProgram::DesktopProgram(const std::vector<std::string>& argv)
    : pid_(Spawn(argv, EnvironmentWith({}), -1, -1, -1)) {}

DesktopProgram::~DesktopProgram() { Stop(pid_); }

std::vector<std::string> WindowManagerCommand() {
  return {"openbox", "--sm-disable", "--config-file", "/etc/xdg/openbox/rc.xml"};
}

std::vector<std::string> XEmbedTrayCommand() {
  return {"trayer", "--edge", "top", "--height", "24"};
}

bool SecretServiceReady() { return session->StartKeyring(); }

}  // namespace guitest
