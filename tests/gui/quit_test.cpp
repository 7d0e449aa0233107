// Quitting the program: from the tray's menu on either kind of desktop tray, from the close
// button where no tray icon is shown, with other windows of the program open; and the whole
// program's end, which ends its session.

// The status icon is reached through GTK's deprecated API.
#define GDK_DISABLE_DEPRECATION_WARNINGS
#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "gui/platform/message_loop.h"
#include "gui/shell/app.h"
#include "gui_test_support.h"
#include "main_window_fixture.h"
#include "status_notifier_host.h"

namespace maintest {
namespace {

using guitest::Driver;
using ombrelwnd::WindowManager;

// Runs the main window, noting when it has returned: the script then knows the program ended
// by itself, before the driver's own quit at the script's end.
int ShowMainWindowUntilQuit(std::atomic<bool>* ended, bool desktop_tray) {
  // The desktop's own tray, in place of the driver's.
  if (desktop_tray) DuiLib::SetTrayBackendFactory(nullptr);
  const int code = ShowMainWindow();
  ended->store(true);
  return code;
}

using QuitTest = MainWindowTest;

// The main window on a desktop whose tray speaks StatusNotifierItem, played by `host` on the
// test program's own bus.
class StatusNotifierDesktop {
 public:
  // Runs the main window with the desktop's tray while `script` runs; `ended` tells whether the
  // program has ended by itself.
  int Run(const std::function<void(Driver&, HWND main)>& script) {
    return Driver::Run([&] { return ShowMainWindowUntilQuit(&ended, true); },
                       [&](Driver& d) {
                         driver_ = &d;
                         ASSERT_TRUE(d.WaitForWindow(kMainWindow));
                         script(d, d.Window(kMainWindow));
                       });
  }

 private:
  Driver* driver_ = nullptr;

 public:
  guitest::StatusNotifierHost host{
      // An icon whose first indicator lost the library's race shows only once one made again
      // connects, some seconds later.
      [this](const std::function<bool()>& condition) {
        return driver_->WaitUntil(condition, std::chrono::seconds(45));
      }};
  std::atomic<bool> ended{false};
};

bool Minimised(HWND hwnd) { return (GetWindowLongW(hwnd, GWL_STYLE) & WS_MINIMIZE) != 0; }

TEST_F(QuitTest, TheStatusNotifierMenusQuitEndsTheProgram) {
  ASSERT_TRUE(guitest::SessionBusReady());
  StatusNotifierDesktop desktop;
  ASSERT_TRUE(desktop.host.ready());
  const int code = desktop.Run([&](Driver& d, HWND main) {
    guitest::StatusNotifierHost::Item item;
    ASSERT_TRUE(desktop.host.WaitForItem(&item));
    std::vector<std::string> labels;
    for (const auto& entry : desktop.host.BuiltMenu(item)) labels.push_back(entry.label);
    EXPECT_EQ(labels, (std::vector<std::string>{"意见反馈", "退出Ombrel"}));
    // A click on the icon opens only its menu: the close
    // button leaves the window on the taskbar.
    ASSERT_TRUE(d.Click("customCloseBtn"));
    EXPECT_TRUE(d.WaitUntil([main] { return Minimised(main); }));
    EXPECT_FALSE(desktop.ended.load());
    ASSERT_TRUE(desktop.host.ClickLabel(item, "退出Ombrel"));
    EXPECT_TRUE(d.WaitUntil([&] { return desktop.ended.load(); }));
    EXPECT_TRUE(d.WaitWindowGone(kMainWindow));
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(desktop.ended.load());
}

// A StatusNotifierItem tray whose watcher is not up yet when the icon registers: the icon made
// again a few seconds later shows, and the close button leaves the window on the taskbar. One
// that never answers: while no icon made again has connected either, there is no icon and the
// close button quits.
TEST_F(QuitTest, TheCloseButtonQuitsOnlyWhereTheStatusNotifierIconNeverConnected) {
  ASSERT_TRUE(guitest::SessionBusReady());
  using Answer = guitest::StatusNotifierHost::Answer;
  const struct {
    const char* tray;
    Answer later;  // after the icon's first registration
    bool quits;
  } cases[] = {{"a watcher that comes up late", Answer::kAtOnce, false},
               {"a watcher that never answers", Answer::kNever, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tray);
    StatusNotifierDesktop desktop;
    guitest::StatusNotifierHost& host = desktop.host;
    ASSERT_TRUE(host.ready());
    host.SetAnswer(Answer::kNotYet);
    const int code = desktop.Run([&](Driver& d, HWND main) {
      ASSERT_TRUE(d.WaitUntil([&] { return host.Registrations() >= 1; }));
      host.SetAnswer(c.later);
      // Made again: its registration, answered or not.
      ASSERT_TRUE(d.WaitUntil([&] { return host.Registrations() >= 2; }, std::chrono::seconds(30)));
      if (c.quits) {
        ASSERT_TRUE(d.Click("customCloseBtn"));
        EXPECT_TRUE(d.WaitUntil([&] { return desktop.ended.load(); }));
        EXPECT_TRUE(d.WaitWindowGone(kMainWindow));
        return;
      }
      ASSERT_TRUE(
          d.WaitUntil([main] { return DuiLib::TrayIconShown(main, 0); }, std::chrono::seconds(45)));
      ASSERT_TRUE(d.Click("customCloseBtn"));
      EXPECT_TRUE(d.WaitUntil([main] { return Minimised(main); }));
      EXPECT_FALSE(desktop.ended.load());
      guitest::StatusNotifierHost::Item item;
      ASSERT_TRUE(host.WaitForItem(&item));
      ASSERT_TRUE(host.ClickLabel(item, "退出Ombrel"));
      EXPECT_TRUE(d.WaitUntil([&] { return desktop.ended.load(); }));
    });
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(desktop.ended.load());
  }
}

TEST_F(QuitTest, TheOldTraysMenuOpensWhereTheIconWasClickedAndQuits) {
  std::atomic<bool> ended{false};
  POINT menu_at{-1, -1};
  const int code = Driver::Run(
      [&] {
        // Answers the menu as the user would, noting where it opened.
        DuiLib::SetPopupMenuChooser([&](const std::vector<DuiLib::PopupMenuItem>&, POINT at) {
          menu_at = at;
          return ombrelwnd::kCmdQuit;
        });
        return ShowMainWindowUntilQuit(&ended, true);
      },
      [&](Driver& d) {
        ASSERT_TRUE(d.WaitForWindow(kMainWindow));
        const HWND main = d.Window(kMainWindow);
        d.OnUi([&] {
          GtkStatusIcon* icon = DuiLib::TrayStatusIcon(main, 0);
          ASSERT_NE(icon, nullptr);
          // A right click on the icon, at the top right of the screen where such trays sit.
          for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
            GdkEvent* event = gdk_event_new(type);
            event->button.button = 3;
            event->button.x_root = 1012;
            event->button.y_root = 9;
            event->button.window = GDK_WINDOW(g_object_ref(gdk_get_default_root_window()));
            gboolean handled = FALSE;
            g_signal_emit_by_name(
                icon, type == GDK_BUTTON_PRESS ? "button-press-event" : "button-release-event",
                event, &handled);
            gdk_event_free(event);
          }
        });
        EXPECT_TRUE(d.WaitUntil([&] { return ended.load(); }));
        EXPECT_TRUE(d.WaitWindowGone(kMainWindow));
      });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(ended.load());
  EXPECT_EQ(menu_at.x, 1012);
  EXPECT_EQ(menu_at.y, 9);
}

TEST_F(QuitTest, WithNoTrayIconShownTheCloseButtonQuits) {
  // No StatusNotifierWatcher on the bus, and no XEmbed tray on the display: GTK's status icon
  // is made but nothing shows it.
  std::atomic<bool> ended{false};
  const int code = Driver::Run([&] { return ShowMainWindowUntilQuit(&ended, true); },
                               [&](Driver& d) {
                                 ASSERT_TRUE(d.WaitForWindow(kMainWindow));
                                 const HWND main = d.Window(kMainWindow);
                                 bool shown = true;
                                 d.OnUi([&] { shown = DuiLib::TrayIconShown(main, 0); });
                                 EXPECT_FALSE(shown);
                                 ASSERT_TRUE(d.Click("customCloseBtn"));
                                 EXPECT_TRUE(d.WaitUntil([&] { return ended.load(); }));
                                 EXPECT_TRUE(d.WaitWindowGone(kMainWindow));
                               });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(ended.load());
}

// Notes a native window's going, by its class.
struct Going {
  std::vector<std::string>* gone;
  std::string window_class;
};
void NoteGoing(GtkWidget*, gpointer data) {
  auto* going = static_cast<Going*>(data);
  going->gone->push_back(going->window_class);
}
void FreeGoing(gpointer data, GClosure*) { delete static_cast<Going*>(data); }

TEST_F(QuitTest, QuittingFromTheTrayClosesEveryOpenWindowOfTheProgram) {
  const std::string upload = temp_.File("notes.txt");
  ASSERT_TRUE(g_file_set_contents(upload.c_str(), "notes", -1, nullptr));
  struct Case {
    const char* name;
    std::vector<const char*> classes;  // of the windows opened, in order
    std::function<void()> open;        // on the UI thread
  };
  auto manager = [] { return WindowManager::Instance(); };
  const std::vector<Case> cases = {
      {"emoji picker",
       {"SelectEmojiWnd"},
       [&] { manager()->ShowSelectEmojiWnd(kGeneral, 100, 100); }},
      {"files panel",
       {"ViewFilesWnd"},
       [&] { manager()->ShowViewFilesWnd(kGeneral, 400, 0, 500, 1); }},
      {"file details over the files panel",
       {"ViewFilesWnd", "FileDetailsWnd"},
       [&] {
         DuiLib::PostTask(Main()->GetHWND(),
                          [&] { manager()->ShowFileDetailsWnd("no-such-file", 400, 0, 500); });
         manager()->ShowViewFilesWnd(kGeneral, 400, 0, 500, 1);
       }},
      {"feedback", {"FeedbackWnd"}, [&] { manager()->ShowFeedbackWnd(); }},
      {"upload", {"UploadFileWnd"}, [&] { manager()->ShowUploadFileWnd(kGeneral, upload, 1); }},
      {"member list", {"ViewMembersWnd"}, [&] { manager()->ShowViewMembersWnd(kGeneral); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> ended{false};
    // The classes of the native windows in the order they went; UI thread.
    std::vector<std::string> gone;
    auto note_going = [&gone](const std::string& window_class, HWND hwnd) {
      GtkWidget* widget = DuiLib::testhooks::NativeWidget(hwnd);
      if (widget == nullptr) return false;
      g_signal_connect_data(widget, "destroy", G_CALLBACK(NoteGoing),
                            new Going{&gone, window_class}, FreeGoing, GConnectFlags(0));
      return true;
    };
    const int code = Driver::Run(
        [&] { return ShowMainWindowUntilQuit(&ended, false); },
        [&](Driver& d) {
          ASSERT_TRUE(d.WaitForWindow(kMainWindow));
          ASSERT_TRUE(d.WaitForTrayIcon());
          d.OnUi([&] { DuiLib::PostTask(Main()->GetHWND(), c.open); });
          ASSERT_TRUE(d.WaitForWindow(c.classes.back()));
          d.OnUi([&] {
            for (const DuiLib::testhooks::LiveWindow& window : DuiLib::testhooks::LiveWindows())
              EXPECT_TRUE(note_going(window.class_name, window.hwnd)) << window.class_name;
          });
          d.ChooseMenuCommand(ombrelwnd::kCmdQuit);
          ASSERT_TRUE(d.ClickTray(WM_RBUTTONUP));
          EXPECT_TRUE(d.WaitUntil([&] { return ended.load(); }));
          for (const char* window : c.classes) EXPECT_TRUE(d.WaitWindowGone(window)) << window;
          EXPECT_TRUE(d.WaitWindowGone(kMainWindow));
        });
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(ended.load());
    EXPECT_EQ(manager()->main_wnd, nullptr);
    // Each was closed by the quit itself, before the main window they lay over.
    std::vector<std::string> expected(c.classes.rbegin(), c.classes.rend());
    expected.push_back(kMainWindow);
    EXPECT_EQ(gone, expected);
  }
}

// The threads of this process that carry the process's own name, but the calling one: those
// started with std::thread (GLib names its own threads: gmain, gdbus, pool-...).
std::set<std::string> UnnamedThreads() {
  std::set<std::string> threads;
  auto read = [](const std::filesystem::path& file) {
    std::string text;
    std::getline(std::ifstream(file), text);
    return text;
  };
  const std::string name = read("/proc/self/comm");
  const std::string me = std::to_string(gettid());
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    const std::string tid = task.path().filename().string();
    if (tid != me && read(task.path() / "comm") == name) threads.insert(tid);
  }
  return threads;
}

// The whole program, signed in through its windows, with its XMPP link behind a proxy.
class ProgramQuitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!guitest::DisplayReady()) GTEST_SKIP() << "no X display";
    data_env_ = std::make_unique<ombreltest::ScopedEnv>("XDG_DATA_HOME", temp_.File("data"));
    cache_env_ = std::make_unique<ombreltest::ScopedEnv>("XDG_CACHE_HOME", temp_.File("cache"));
    peers_ = std::make_unique<ombreltest::TeamPeers>();
    proxy_ = std::make_unique<ombreltest::FaultProxy>(peers_->xmpp().port());
    peers_->xmpp().PointCoreAt(proxy_->port());
  }

  void TearDown() override {
    proxy_.reset();
    ombrel::Director::ResetDefaultDirector(nullptr);
  }

  ombreltest::TempDir temp_;
  std::unique_ptr<ombreltest::ScopedEnv> data_env_, cache_env_;
  std::unique_ptr<ombreltest::TeamPeers> peers_;
  std::unique_ptr<ombreltest::FaultProxy> proxy_;
};

TEST_F(ProgramQuitTest, QuittingEndsTheSessionWithSendsAndDownloadsUnderWay) {
  // The user's own avatar is held at the service until the program has quit.
  peers_->web().Script({{"path", "/avatars/ann_40x40.png"}, {"hold", "avatar"}});
  const std::set<std::string> before = UnnamedThreads();
  std::atomic<bool> ended{false};
  testing::internal::CaptureStdout();
  const int code = Driver::Run(
      [&] {
        const int result = ombrelwnd::RunProgram();
        ended.store(true);
        return result;
      },
      [&](Driver& d) {
        ASSERT_TRUE(d.WaitForWindow("SubdomainWnd"));
        ASSERT_TRUE(d.Type("subdomain_edit", peers_->subdomain()));
        ASSERT_TRUE(d.Click("continue_btn"));
        ASSERT_TRUE(d.WaitForWindow("LoginWindow"));
        ASSERT_TRUE(d.Type("username_edit", peers_->user_name()));
        ASSERT_TRUE(d.Type("password_edit", peers_->password()));
        ASSERT_TRUE(d.PressKey(GDK_KEY_Return));
        ASSERT_TRUE(WaitForList(d));
        ASSERT_TRUE(d.WaitUntil([] {
          const auto xmpp = ombrel::XmppClient::Shared();
          return xmpp && xmpp->connection_state() == ombrel::ConnectionStateHandler::kConnected;
        }));
        ASSERT_TRUE(peers_->web().WaitParked("avatar"));
        // The link stalls: what is sent now waits for its acknowledgement.
        proxy_->SetSilent(true);
        for (const char* text : {"第一条", "second"}) {
          ASSERT_TRUE(d.Type("chat_input", text));
          ASSERT_TRUE(d.PressKey(GDK_KEY_Return));
          // Taken from the input box: the core has it.
          EXPECT_TRUE(d.WaitUntil([] {
            DuiLib::CControlUI* input = Control("chat_input");
            return input != nullptr && input->GetText().empty();
          }));
        }
        ASSERT_TRUE(d.WaitForTrayIcon());
        d.ChooseMenuCommand(ombrelwnd::kCmdQuit);
        ASSERT_TRUE(d.ClickTray(WM_RBUTTONUP));
        EXPECT_TRUE(d.WaitUntil([&] { return ended.load(); }, std::chrono::seconds(60)));
      });
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(ended.load());
  // The session went with the program: its client, workers and cache.
  EXPECT_EQ(ombrel::Director::DefaultDirector(), nullptr);
  EXPECT_EQ(ombrel::XmppClient::Shared(), nullptr);
  EXPECT_EQ(printed.find("Ombrel Error : XMPP server disconnected"), std::string::npos);
  // No thread of the program is left. glibc's resolver helpers, which the XMPP client's
  // look-up starts, end by themselves shortly after their last look-up.
  std::set<std::string> left;
  EXPECT_TRUE(guitest::PumpUntil(
      [&] {
        left.clear();
        for (const std::string& tid : UnnamedThreads())
          if (before.count(tid) == 0) left.insert(tid);
        return left.empty();
      },
      std::chrono::seconds(10)))
      << left.size() << " threads left";
  peers_->web().Release("avatar");
}

}  // namespace
}  // namespace maintest
