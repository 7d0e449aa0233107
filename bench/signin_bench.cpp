// Signing in to a team of 3,000 members and 300 channels on the project's own peers:
// (a) the program: from the click on the sign-in button to the main window shown, driven through
//     its windows like a person would (RunProgram under the window driver);
// (b) the core alone doing the same loads: the sign-in request, the session set up and its link
//     started, then members, presence, services and the permission, each after the one before.
// Runs of (a) and (b) take turns, each with fresh data and image-cache folders; the medians and
// their ratio are printed. Also printed: the program's memory once its main window is shown
// (resident, private and anonymous; the goal holds the anonymous figure, what the process made
// itself, since "private" also counts library pages no other process happens to map), beside
// the least GTK program that shows a window, and the peak of threads and of open sockets from the
// click until every avatar is in the image cache.
#include <dirent.h>
#include <gdk/gdkkeysyms.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_display.h"
#include "bench/bench_report.h"
#include "bench/child_memory.h"
#include "bench/proc_memory.h"
#include "core/model/team.h"
#include "core/model/token.h"
#include "core/model/user.h"
#include "core/net/auth.h"
#include "core/net/http_client.h"
#include "core/net/transport_config.h"
#include "core/net/web_api.h"
#include "core/session/director.h"
#include "core/session/service_manager.h"
#include "core/session/user_manager.h"
#include "gui/shell/app.h"
#include "gui/shell/gui_utils.h"
#include "gui/signin/session_loading.h"
#include "tests/support/gui_driver.h"
#include "tests/support/team_peers.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kMembers = 3000;
constexpr int kChannels = 300;
constexpr int kRounds = 3;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

int CountEntries(const std::string& folder, bool sockets_only) {
  int count = 0;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    if (sockets_only) {
      char target[64] = {};
      const std::string link = folder + "/" + entry->d_name;
      const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
      if (n <= 0 || std::string(target, n).rfind("socket:", 0) != 0) continue;
    }
    ++count;
  }
  closedir(dir);
  return count;
}

int CountFiles(const std::string& folder) {
  std::error_code error;
  int count = 0;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (it->is_regular_file(error)) ++count;
  }
  return count;
}

// Samples the threads and open sockets of this process until stopped.
class Sampler {
 public:
  Sampler() : thread_([this] { Run(); }) {}
  ~Sampler() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int peak_threads() const { return peak_threads_; }
  int peak_sockets() const { return peak_sockets_; }

 private:
  void Run() {
    while (!stop_) {
      peak_threads_ = std::max(peak_threads_.load(), CountEntries("/proc/self/task", false));
      peak_sockets_ = std::max(peak_sockets_.load(), CountEntries("/proc/self/fd", true));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  std::atomic<bool> stop_{false};
  std::atomic<int> peak_threads_{0}, peak_sockets_{0};
  std::thread thread_;
};

// Fresh data and image-cache folders for one run.
void FreshFolders(const fs::path& root, int run) {
  const fs::path base = root / ("run" + std::to_string(run));
  fs::create_directories(base);
  setenv("XDG_DATA_HOME", (base / "data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (base / "cache").c_str(), 1);
}

struct GuiRun {
  double click_to_main_ms = -1;
  benchmem::Memory memory;
  int peak_threads = 0, peak_sockets = 0, avatars = 0;
};

GuiRun RunProgram(const ombreltest::TeamPeers& peers, int expected_avatars) {
  GuiRun result;
  guitest::Driver::Run(ombrelwnd::RunProgram, [&](guitest::Driver& d) {
    if (!d.WaitForWindow("SubdomainWnd") || !d.Type("subdomain_edit", peers.subdomain()) ||
        !d.Click("continue_btn") || !d.WaitForWindow("LoginWindow") ||
        !d.Type("username_edit", peers.user_name()) || !d.Type("password_edit", peers.password())) {
      std::fprintf(stderr, "could not reach the sign-in window\n");
      return;
    }
    d.SetWaitLimit(std::chrono::seconds(120));
    auto sampler = std::make_unique<Sampler>();
    const auto start = Clock::now();
    if (!d.Click("login_btn") || !d.WaitForWindow("MainWindow")) {
      std::fprintf(stderr, "the main window did not open\n");
      return;
    }
    result.click_to_main_ms = Ms(Clock::now() - start);
    result.memory = benchmem::Read();
    // Every avatar in the cache (bounded).
    const std::string cache = ombrelwnd::GetImageCacheDir();
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    while (Clock::now() < deadline && CountFiles(cache) < expected_avatars) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ombrel::HttpClient::WaitUntilIdle(std::chrono::seconds(30));
    sampler->Stop();
    result.avatars = CountFiles(cache);
    result.peak_threads = sampler->peak_threads();
    result.peak_sockets = sampler->peak_sockets();
  });
  return result;
}

// The same loads through the core alone; milliseconds from the sign-in request to the
// permission, or -1.
double RunCoreAlone(const ombreltest::TeamPeers& peers, const ombrel::Team& team) {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false, ok = false;
  auto finish = [&](bool success) {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
    ok = success;
    done_cv.notify_all();
  };
  const auto start = Clock::now();
  ombrelwnd::InstallSignInIdentity();
  ombrel::Auth::SharedAuth()->PostLoginRequest(
      peers.user_name(), peers.password(), team.team_id(), team.team_subdomain(),
      [&](bool signed_in, int64_t, std::unique_ptr<ombrel::Token> token,
          std::unique_ptr<ombrel::User> user) {
        if (!signed_in || !token || !user ||
            !ombrelwnd::StartSession(team, peers.user_name(), peers.password(), *user, *token,
                                     ombrelwnd::WideToLocal(ombrelwnd::GetDataDir()))) {
          return finish(false);
        }
        ombrel::UserManager::DefaultManager()->GetTeamMembers(
            [&](bool members_ok, const std::string&, ombrel::UserManager::UserList) {
              if (!members_ok) return finish(false);
              ombrel::UserManager::DefaultManager()->GetUsersStatus([&](bool presence_ok,
                                                                        const std::string&) {
                if (!presence_ok) return finish(false);
                ombrel::ServiceManager::DefaultManager()->GetServices(
                    [&](bool services_ok, const std::string&, ombrel::ServiceManager::ServiceList) {
                      if (!services_ok) return finish(false);
                      ombrel::WebApi::Api()->GetPermisson(
                          [&](bool permission_ok, const std::string&, int64_t permission) {
                            if (permission_ok) {
                              ombrel::Director::DefaultDirector()->set_permission(permission);
                            }
                            finish(permission_ok);
                          });
                    });
              });
            });
      });
  std::unique_lock<std::mutex> lock(mutex);
  done_cv.wait_for(lock, std::chrono::seconds(120), [&] { return done; });
  const double ms = Ms(Clock::now() - start);
  return done && ok ? ms : -1;
}

// The program alone in a process of its own, so that its memory is not mixed with the bench's:
// the transport settings come in the arguments, the peers are the parent's.
int RunChild(int argc, char** argv) {
  benchchild::Args args;
  if (!benchchild::Parse(argc, argv, &args)) return 2;
  const std::string &subdomain = args.subdomain, &user = args.user, &password = args.password;
  FreshFolders(args.folder, 0);
  GuiRun result;
  guitest::Driver::Run(ombrelwnd::RunProgram, [&](guitest::Driver& d) {
    if (!d.WaitForWindow("SubdomainWnd") || !d.Type("subdomain_edit", subdomain) ||
        !d.Click("continue_btn") || !d.WaitForWindow("LoginWindow") ||
        !d.Type("username_edit", user) || !d.Type("password_edit", password)) {
      return;
    }
    d.SetWaitLimit(std::chrono::seconds(120));
    if (!d.Click("login_btn") || !d.WaitForWindow("MainWindow")) return;
    result.memory = benchmem::Read();
  });
  benchchild::Report(result.memory);
  std::_Exit(result.memory.rss_kb > 0 ? 0 : 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--child") return RunChild(argc, argv);
  benchreport::Report report;
  const benchdisplay::Display screen;
  const fs::path root = fs::temp_directory_path() / ("ombrel-signin-" + std::to_string(getpid()));
  fs::create_directories(root);
  report.Line("seeding a team of %d members and %d channels...", kMembers, kChannels);
  ombreltest::TeamPeers peers(ombreltest::LargeTeam(kMembers, kChannels), 1800);
  // The team as the lookup finds it, for the core-alone runs.
  std::unique_ptr<ombrel::Team> team;
  {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    ombrel::WebApi::Api()->GetTeamLiteBySubdomain(
        peers.subdomain(), [&](bool ok, int64_t, const std::string& id, const std::string& name,
                               const std::string& subdomain) {
          std::lock_guard<std::mutex> lock(mutex);
          if (ok) team = std::make_unique<ombrel::Team>(id, subdomain, name);
          done = true;
          cv.notify_all();
        });
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return done; });
  }
  if (!team) {
    std::fprintf(stderr, "the team lookup failed\n");
    return 1;
  }

  // What the bench itself holds before the program runs (the team's description, the peers'
  // handles, the display connection): part of the figures below, not of the program.
  const benchmem::Memory before = benchmem::Read();
  std::vector<double> gui_ms, core_ms;
  GuiRun first, last;
  int run = 0;
  for (int round = 0; round < kRounds; ++round) {
    // The program first: its memory figure is the first run's, before anything else of the
    // bench has used the heap.
    FreshFolders(root, ++run);
    const GuiRun gui = RunProgram(peers, kMembers);
    ombrel::Director::ResetDefaultDirector(nullptr);
    if (round == 0) first = gui;
    FreshFolders(root, ++run);
    const double core = RunCoreAlone(peers, *team);
    ombrel::HttpClient::WaitUntilIdle(std::chrono::seconds(30));
    ombrel::Director::ResetDefaultDirector(nullptr);
    report.Line("round %d: core alone %.1f ms, program click to main window %.1f ms, %d images",
                round + 1, core, gui.click_to_main_ms, gui.avatars);
    if (core > 0) core_ms.push_back(core);
    if (gui.click_to_main_ms > 0) gui_ms.push_back(gui.click_to_main_ms);
    last = gui;
  }
  const double gui = Median(gui_ms), core = Median(core_ms);
  report.Line(
      "sign-in click to main window, median: program %.1f ms, core alone %.1f ms, "
      "ratio %.2f",
      gui, core, core > 0 ? gui / core : 0.0);
  const benchmem::Memory minimal = benchchild::MinimalGtkMemory(OMBREL_MINIMAL_GTK);
  const benchmem::Memory alone = benchchild::Run(argv[0], peers, root / "child").memory;
  const auto memory_line = [&](const char* what, const benchmem::Memory& m, const char* note) {
    report.Line("%-44s resident %6.1f MB, private %6.1f MB, anonymous %6.1f MB%s", what,
                m.rss_kb / 1024.0, m.private_kb / 1024.0, m.anonymous_kb / 1024.0, note);
  };
  report.Line("memory once the main window is shown:");
  memory_line("  the program in a process of its own:", alone, "  (goal: anonymous under 60 MB)");
  memory_line("  the minimal GTK window program:", minimal, "");
  memory_line("  this bench in its first run (peers' data too):", first.memory, "");
  memory_line("  this bench before that run:", before, "");
  report.Line(
      "avatar prefetch (last run): %d images cached for %d members and the services, "
      "peak threads %d, peak open sockets %d",
      last.avatars, kMembers, last.peak_threads, last.peak_sockets);
  fs::remove_all(root);
  return gui_ms.empty() || core_ms.empty() ? 1 : 0;
}
