// The memory of the program with its main window open after 1,000 messages arrived in the open
// conversation, for the demo team and for a team of 3,000 members and 300 channels, each in a
// process of its own; beside the least GTK program that shows a window. Then, for the demo
// team, the growth of anonymous memory while 20,000 more messages of 10 KB arrive in the open
// conversation (stored by a thread of their own as the XMPP client stores them, and handed to
// the window as its message handler hears them): the view keeps a bounded number of them, the
// rest stay in the cache; and the UI thread's longest wait through that flood (a prober thread
// posts a task to it every 2 ms), against its longest wait with nothing arriving, beside the
// frames the windows' frame clocks drew through the flood (a window that takes work but does
// not repaint shows a short wait and no frames; -1: no window was shown). Goal: the flood keeps
// the UI thread no more than a frame or two (under 50 ms). Memory figures from
// /proc/self/smaps_rollup: resident, private and anonymous. Goal: anonymous under 80 MB. Every
// program measured, the minimal one too, runs while another GTK program is on the display (see
// benchdisplay::HeldDisplay), so that none of them loads the GL stack. The anonymous memory (heap,
// stacks) is what the process made itself; "private" also counts the pages of any library no other
// process happens to map, so it says more about the machine than about the program.
//
// The child signs in through the core (the sign-in request, the session set up and its link
// started, the members loaded), opens the main window as the registry does, lets its start-up
// chain finish, then hands it 1,000 channel messages the way the core's message handler does.
// The view keeps at most MainWnd::kViewMessages of them.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtk/gtk.h>

#include "bench/bench_display.h"
#include "bench/bench_report.h"
#include "bench/bench_session.h"
#include "bench/child_memory.h"
#include "bench/proc_memory.h"
#include "bench/ui_prober.h"
#include "core/model/message.h"
#include "core/model/team.h"
#include "core/model/token.h"
#include "core/model/user.h"
#include "core/net/auth.h"
#include "core/net/http_client.h"
#include "core/net/transport_config.h"
#include "core/net/web_api.h"
#include "core/session/chat_manager.h"
#include "core/session/director.h"
#include "core/session/user_manager.h"
#include "gui/main/main_wnd.h"
#include "gui/platform/container.h"
#include "gui/platform/paint_manager.h"
#include "gui/platform/test_hooks.h"
#include "gui/shell/gui_utils.h"
#include "gui/shell/window_manager.h"
#include "gui/signin/session_loading.h"
#include "tests/support/gui_driver.h"
#include "tests/support/team_peers.h"

namespace {

namespace fs = std::filesystem;

constexpr int kMessagesShown = 1000;
constexpr int kLiveMessages = 20000;
constexpr size_t kLiveMessageBytes = 10 * 1024;
// Set for the child that also measures the 20,000 live messages; it writes its figures into
// this file of its folder.
constexpr char kLiveVariable[] = "OMBREL_BENCH_LIVE";
constexpr char kLiveFile[] = "live.txt";
constexpr int kLargeMembers = 3000;
constexpr int kLargeChannels = 300;

// The text of one live message: about 10 KB of words, numbered.
std::string LiveText(int n) {
  std::string text = "实时消息 " + std::to_string(n) + "：";
  while (text.size() < kLiveMessageBytes) text += "the quick brown fox jumps over the lazy dog ";
  text.resize(kLiveMessageBytes);
  return text;
}

// UI thread: the id of the newest message in the view.
std::string LastShownId() {
  ombrelwnd::MainWnd* main = ombrelwnd::WindowManager::Instance()->main_wnd;
  return main != nullptr ? main->view_state().last_shown : std::string();
}

int DisplayItems() {
  ombrelwnd::MainWnd* main = ombrelwnd::WindowManager::Instance()->main_wnd;
  if (main == nullptr) return -1;
  DuiLib::CPaintManagerUI* manager = DuiLib::testhooks::PaintManagerOf(main->GetHWND());
  auto* display = manager != nullptr
                      ? dynamic_cast<DuiLib::CContainerUI*>(manager->FindControl("chat_display"))
                      : nullptr;
  return display != nullptr ? display->GetCount() : -1;
}

// 20,000 messages of 10 KB into the open conversation, from a thread of their own that stores
// each and hands it to the window, as the XMPP client's thread does; the growth of anonymous
// memory from before the first to after the window has shown the last.
void RunLive(guitest::Driver& d, const std::string& open, const std::string& me,
             const fs::path& folder) {
  const ombrel::ChatManager* chat = ombrel::ChatManager::DefaultManager();
  ombrelwnd::MainWnd* main = ombrelwnd::WindowManager::Instance()->main_wnd;
  // The UI thread's longest wait over a few seconds with nothing arriving: the baseline.
  benchprobe::UiProber prober;
  d.OnUi([] {});
  prober.Reset();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const double quiet_ms = prober.LongestMs();
  prober.Reset();

  // Frames drawn by the frame clocks of the program's shown windows; UI thread only.
  static long long frames = 0;
  std::vector<std::pair<GdkFrameClock*, gulong>> clocks;
  d.OnUi([&] {
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w != nullptr; w = w->next) {
      GtkWidget* window = GTK_WIDGET(w->data);
      GdkFrameClock* clock =
          gtk_widget_get_mapped(window) ? gtk_widget_get_frame_clock(window) : nullptr;
      if (clock == nullptr) continue;
      clocks.emplace_back(
          clock,
          g_signal_connect(clock, "after-paint",
                           G_CALLBACK(+[](GdkFrameClock*, gpointer) { ++frames; }), nullptr));
    }
    g_list_free(windows);
  });

  const benchmem::Memory before = benchmem::Read();
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  const auto start = std::chrono::steady_clock::now();
  std::thread receiver([&] {
    for (int i = 0; i < kLiveMessages; ++i) {
      std::unique_ptr<ombrel::Message> message =
          ombrel::Message::TextMessageForChannel(open, LiveText(i));
      message->set_message_id("live" + std::to_string(i));
      message->set_uid(me);
      message->set_timestamp(now + 1 + i / 10);
      chat->SaveMessageToCache(*message, 0);
      main->HandleChannelMessage(*message);
    }
  });
  receiver.join();
  const double stored_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::string last = "live" + std::to_string(kLiveMessages - 1);
  d.SetWaitLimit(std::chrono::seconds(900));
  const bool done = d.WaitUntil([&] { return LastShownId() == last; });
  const double shown_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  int shown = 0;
  long long flood_frames = 0;
  d.OnUi([&] {
    shown = DisplayItems();
    flood_frames = clocks.empty() ? -1 : frames;
    for (const auto& [clock, handler] : clocks) g_signal_handler_disconnect(clock, handler);
  });
  const double flood_ms = prober.LongestMs();
  const long long probes = static_cast<long long>(prober.Probes());
  const long long slow = static_cast<long long>(prober.SlowProbes());
  const benchmem::Memory after = benchmem::Read();
  if (std::FILE* file = std::fopen((folder / kLiveFile).c_str(), "w")) {
    std::fprintf(file, "%ld %ld %d %d %.1f %.1f %.1f %.1f %lld %lld %lld\n", before.anonymous_kb,
                 after.anonymous_kb, shown, done ? 1 : 0, stored_s, shown_s, quiet_ms, flood_ms,
                 probes, slow, flood_frames);
    std::fclose(file);
  }
}

// The program alone in a process of its own: the transport settings come in the arguments,
// the peers are the parent's.
int RunChild(int argc, char** argv) {
  benchchild::Args args;
  if (!benchchild::Parse(argc, argv, &args)) return 2;
  const fs::path& folder = args.folder;
  fs::create_directories(folder);
  setenv("XDG_DATA_HOME", (folder / "data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (folder / "cache").c_str(), 1);
  // On the display, as the program opens it: without it the windows have nothing to draw on.
  if (!DuiLib::CPaintManagerUI::SetInstance()) {
    std::fprintf(stderr, "no display\n");
    std::_Exit(1);
  }

  const std::unique_ptr<ombrel::Team> team = benchsession::LookUpTeam(args.subdomain);
  if (team == nullptr || !benchsession::SignIn(*team, args.user, args.password)) {
    std::fprintf(stderr, "sign-in failed\n");
    std::_Exit(1);
  }
  benchmem::Memory memory;
  int shown = 0;
  guitest::Driver::Run(
      [] {
        ombrelwnd::WindowManager::Instance()->ShowMainWnd();
        return 0;
      },
      [&](guitest::Driver& d) {
        d.SetWaitLimit(std::chrono::seconds(120));
        if (!d.WaitForWindow("MainWindow")) return;
        // A conversation opens once the start-up chain has brought the channels.
        std::string open;
        if (!d.WaitUntil([&] {
              ombrelwnd::MainWnd* main = ombrelwnd::WindowManager::Instance()->main_wnd;
              open = main != nullptr ? main->current_session_id() : "";
              return !open.empty();
            })) {
          return;
        }
        ombrel::HttpClient::WaitUntilIdle(std::chrono::seconds(60));
        int before = 0;
        d.OnUi([&] { before = DisplayItems(); });
        ombrelwnd::MainWnd* main = ombrelwnd::WindowManager::Instance()->main_wnd;
        const std::string me = ombrel::Director::DefaultDirector()->me()->uid();
        const int64_t now = static_cast<int64_t>(std::time(nullptr));
        for (int i = 0; i < kMessagesShown; ++i) {
          std::unique_ptr<ombrel::Message> message = ombrel::Message::TextMessageForChannel(
              open, "第 " + std::to_string(i) +
                        " 条消息：今天的进度都同步在频道里了，:smile: 请查看 "
                        "https://example.com/report/" +
                        std::to_string(i));
          message->set_message_id("bench" + std::to_string(i));
          message->set_uid(me);
          message->set_timestamp(now - kMessagesShown + i);
          // As the core's XMPP thread does for a message of the open channel.
          main->HandleChannelMessage(*message);
        }
        // The last one shown: the view has taken every message it keeps.
        const std::string last = "bench" + std::to_string(kMessagesShown - 1);
        d.WaitUntil([&] { return DisplayItems() > 0 && LastShownId() == last; });
        d.OnUi([&] { shown = DisplayItems(); });
        memory = benchmem::Read();
        if (std::getenv(kLiveVariable) != nullptr) RunLive(d, open, me, folder);
      });
  benchchild::Report(memory, shown);
  std::_Exit(memory.rss_kb > 0 ? 0 : 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--child") return RunChild(argc, argv);
  benchreport::Report report;
  const benchdisplay::Display screen;
  const benchdisplay::HeldDisplay held(OMBREL_MINIMAL_GTK);
  const fs::path root = fs::temp_directory_path() / ("ombrel-mainmem-" + std::to_string(getpid()));
  fs::create_directories(root);
  const auto line = [&](const char* what, const benchmem::Memory& m, const char* note) {
    report.Line("%-46s resident %6.1f MB, private %6.1f MB, anonymous %6.1f MB%s", what,
                m.rss_kb / 1024.0, m.private_kb / 1024.0, m.anonymous_kb / 1024.0, note);
  };
  bool ok = true;
  benchchild::Result demo, large;
  {
    ombreltest::TeamPeers peers(ombreltest::DemoTeam(), 900);
    setenv(kLiveVariable, "1", 1);
    demo = benchchild::Run(argv[0], peers, root / "demo");
    unsetenv(kLiveVariable);
  }
  {
    report.Line("seeding a team of %d members and %d channels...", kLargeMembers, kLargeChannels);
    ombreltest::TeamPeers peers(ombreltest::LargeTeam(kLargeMembers, kLargeChannels), 1800);
    large = benchchild::Run(argv[0], peers, root / "large");
  }
  const benchmem::Memory minimal = benchchild::MinimalGtkMemory(OMBREL_MINIMAL_GTK);
  report.Line("memory with the main window open and %d messages shown:", kMessagesShown);
  line("  the demo team:", demo.memory, "");
  line("  3,000 members, 300 channels:", large.memory, "  (goal: anonymous under 80 MB)");
  line("  the minimal GTK window program:", minimal, "");
  if (minimal.anonymous_kb > 0) {
    report.Line("anonymous memory against the minimal GTK window: demo %.2fx, large team %.2fx",
                static_cast<double>(demo.memory.anonymous_kb) / minimal.anonymous_kb,
                static_cast<double>(large.memory.anonymous_kb) / minimal.anonymous_kb);
  }
  report.Line("messages in the view: demo %d, large team %d", demo.shown, large.shown);
  long live_before = 0, live_after = 0;
  int live_shown = 0, live_done = 0;
  double stored_s = 0, shown_s = 0, quiet_ms = 0, flood_ms = 0;
  long long probes = 0, slow = 0, flood_frames = 0;
  if (std::FILE* file = std::fopen((root / "demo" / kLiveFile).c_str(), "r")) {
    if (std::fscanf(file, "%ld %ld %d %d %lf %lf %lf %lf %lld %lld %lld", &live_before, &live_after,
                    &live_shown, &live_done, &stored_s, &shown_s, &quiet_ms, &flood_ms, &probes,
                    &slow, &flood_frames) != 11) {
      live_done = 0;
    }
    std::fclose(file);
  }
  report.Line("%d live messages of %zu KB in the open conversation (demo team):", kLiveMessages,
              kLiveMessageBytes / 1024);
  report.Line("  anonymous memory %.1f MB before, %.1f MB after: growth %.1f MB",
              live_before / 1024.0, live_after / 1024.0, (live_after - live_before) / 1024.0);
  report.Line(
      "  messages in the view afterwards: %d (at most %d); stored in %.1f s, all shown "
      "after %.1f s",
      live_shown, ombrelwnd::MainWnd::kViewMessages, stored_s, shown_s);
  report.Line(
      "  the UI thread's longest wait: %.1f ms through the flood (goal: under 50 ms), %.1f ms "
      "with nothing arriving; frames drawn through the flood: %lld, %.1f per second",
      flood_ms, quiet_ms, flood_frames, shown_s > 0 ? flood_frames / shown_s : 0.0);
  report.Line("  probes that waited 100 ms or more: %lld of %lld", slow, probes);
  if (quiet_ms > 0) report.Line("  flood against quiet: %.2fx", flood_ms / quiet_ms);
  ok = demo.memory.rss_kb > 0 && large.memory.rss_kb > 0 && demo.shown > 0 && large.shown > 0 &&
       live_done == 1;
  fs::remove_all(root);
  return ok ? 0 : 1;
}
