#pragma once

// The main window's tests against the real core signed in as ann to the demo team on the
// project's peers, with the caches of each test only. A test may change the team on the Web
// API peer before the session is set up (Patch), and may put its XMPP link behind a fault
// proxy (ThroughProxy).

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "core/model/team.h"
#include "core/model/token.h"
#include "core/model/user.h"
#include "core/net/http_client.h"
#include "core/session/chat_manager.h"
#include "core/session/director.h"
#include "core/session/user_manager.h"
#include "core/session/xmpp_client.h"
#include "core/storage/ui_thread_check.h"
#include "gui/main/main_wnd.h"
#include "gui/platform/container.h"
#include "gui/platform/control.h"
#include "gui/platform/markup.h"
#include "gui/platform/paint_manager.h"
#include "gui/platform/test_hooks.h"
#include "gui/platform/text.h"
#include "gui/platform/tray.h"
#include "gui/shell/gui_constants.h"
#include "gui/shell/window_manager.h"
#include "gui_test_support.h"
#include "tests/support/await.h"
#include "tests/support/fault_proxy.h"
#include "tests/support/gui_driver.h"
#include "tests/support/scoped_env.h"
#include "tests/support/team_peers.h"
#include "tests/support/temp_dir.h"

namespace maintest {

constexpr char kMainWindow[] = "MainWindow";

// The demo team's ids, as tests/peers/demo_team.json has them.
constexpr char kTeamId[] = "7e4d00000000000000000001";
constexpr char kAnnUid[] = "7e4d0000000000000000a001";
constexpr char kBobUid[] = "7e4d0000000000000000a002";
constexpr char kChenUid[] = "7e4d0000000000000000a003";
constexpr char kLinUid[] = "7e4d0000000000000000a010";
constexpr char kBobXmppPassword[] = "xmpp-bob-7f3a91";
constexpr char kGeneral[] = "7e4d0000000000000000c001";  // 全体成员
constexpr char kChatter[] = "7e4d0000000000000000c002";  // 随便聊聊, 3 unread
constexpr char kDesign[] = "7e4d0000000000000000c003";   // 设计讨论
constexpr char kGroup[] = "7e4d0000000000000000g001";    // 管理小组, private
constexpr char kImBob[] = "7e4d0000000000000000d001";
constexpr char kImChen[] = "7e4d0000000000000000d002";
constexpr char kImLin[] = "7e4d0000000000000000d003";  // 1 unread

inline int ShowMainWindow() {
  ombrelwnd::WindowManager::Instance()->ShowMainWnd();
  return 0;
}

// `count` public channels more, each with ann as its member: a session list far taller than
// the window. Ids "7e4d00000000000000e00000"..., names "频道0"....
inline nlohmann::json ManyChannels(int count) {
  nlohmann::json channels = nlohmann::json::array();
  for (int i = 0; i < count; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "7e4d00000000000000e%05d", i);
    channels.push_back({{"_id", id},
                        {"name", "频道" + std::to_string(i)},
                        {"visibility", 1},
                        {"team_id", kTeamId},
                        {"created_at", 1700000000 + i},
                        {"members", {{{"uid", kAnnUid}}}}});
  }
  return channels;
}

inline ombrelwnd::MainWnd* Main() { return ombrelwnd::WindowManager::Instance()->main_wnd; }

// A control of the main window, by name; UI thread.
inline DuiLib::CControlUI* Control(const std::string& name) {
  ombrelwnd::MainWnd* main = Main();
  if (main == nullptr) return nullptr;
  DuiLib::CPaintManagerUI* manager = DuiLib::testhooks::PaintManagerOf(main->GetHWND());
  return manager != nullptr ? manager->FindControl(name) : nullptr;
}

template <class T>
T* ControlAs(const std::string& name) {
  return dynamic_cast<T*>(Control(name));
}

// UI thread: the centre of a window's control on the screen, where the real pointer goes to
// reach it.
inline POINT ScreenCentre(HWND hwnd, const std::string& control) {
  DuiLib::CPaintManagerUI* manager = DuiLib::testhooks::PaintManagerOf(hwnd);
  manager->EnsureLayout();
  const RECT pos = manager->FindControl(control)->GetPos();
  POINT point{(pos.left + pos.right) / 2, (pos.top + pos.bottom) / 2};
  ClientToScreen(hwnd, &point);
  return point;
}

// UI thread: the real pointer onto the centre of a window's control, moved again whenever that
// centre is no longer where the pointer went (the window still settling on a busy machine, or
// placed anew by a window manager); `pointer` is the point it rests on.
inline void AimAt(HWND hwnd, const std::string& control, POINT* pointer, bool* aimed) {
  const POINT centre = ScreenCentre(hwnd, control);
  if (*aimed && centre.x == pointer->x && centre.y == pointer->y) return;
  *pointer = centre;
  *aimed = true;
  guitest::FakeMotion(centre.x, centre.y);
}

inline std::string ChannelItem(const std::string& id) { return "channelItem_" + id; }
inline std::string ImItem(const std::string& id) { return "imItem_" + id; }

// Waits until the start-up chain has rebuilt the list from the service's answers.
inline bool WaitForList(guitest::Driver& d) {
  return d.WaitForWindow(kMainWindow) && d.WaitUntil([] {
    return Control(ImItem(kImLin)) != nullptr && Control(ChannelItem(kGeneral)) != nullptr;
  });
}

// A click on the list item, as a person selects it.
inline bool Select(guitest::Driver& d, const std::string& item) { return d.Click(item); }

inline std::string Text(guitest::Driver& d, const std::string& name) {
  std::string text;
  d.OnUi([&] {
    if (DuiLib::CControlUI* control = Control(name)) text = control->GetText();
  });
  return text;
}

inline bool Visible(guitest::Driver& d, const std::string& name) {
  bool visible = false;
  d.OnUi([&] {
    DuiLib::CControlUI* control = Control(name);
    visible = control != nullptr && control->IsVisible();
  });
  return visible;
}

// UI thread: the messages shown, and whether a control is there and visible.
inline int DisplayItems() {
  auto* display = ControlAs<DuiLib::CContainerUI>("chat_display");
  return display != nullptr ? display->GetCount() : -1;
}
inline bool Shown(const std::string& name) {
  DuiLib::CControlUI* control = Control(name);
  return control != nullptr && control->IsVisible();
}

// UI thread: the conversation is open and its view has come back from the cache.
inline bool Opened(const std::string& id) {
  ombrelwnd::MainWnd* main = Main();
  return main != nullptr && main->current_session_id() == id && !main->view_state().loading;
}

// The red channel of a point on the tray icon's rounded square (above the speech bubble),
// which tells the accent icon from the grey one; -1 for no icon.
inline int SquareRed(HICON icon) {
  GdkPixbuf* pixbuf = IconPixbuf(icon);
  if (pixbuf == nullptr) return -1;
  const int size = gdk_pixbuf_get_width(pixbuf);
  const guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  const int x = size / 2;
  const int y = size * 4 / 32;
  return pixels[y * gdk_pixbuf_get_rowstride(pixbuf) + x * gdk_pixbuf_get_n_channels(pixbuf)];
}

inline int DisplayCount(guitest::Driver& d) {
  int count = -1;
  d.OnUi([&] { count = DisplayItems(); });
  return count;
}

class MainWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { peers_ = new ombreltest::TeamPeers(); }
  static void TearDownTestSuite() {
    delete peers_;
    peers_ = nullptr;
  }

  // What a test changes of the team on the Web API peer before ann's session starts.
  virtual nlohmann::json Patch() { return nullptr; }
  // True: the core's XMPP link goes through proxy_.
  virtual bool ThroughProxy() { return false; }
  // What the sign-in would have learnt: the team's permission mask and ann's role in the team.
  virtual int64_t Permission() { return 0; }
  virtual int Role() { return ombrel::User::kRoleDefault; }
  // What an earlier run left in ann's cache folder (data_folder) before this session opens it.
  virtual void BeforeSession(const std::string& /*data_folder*/) {}

  void SetUp() override {
    if (!guitest::DisplayReady()) GTEST_SKIP() << "no X display";
    peers_->Reseed();
    if (const nlohmann::json patch = Patch(); !patch.is_null()) peers_->web().SetState(patch);
    cache_env_ = std::make_unique<ombreltest::ScopedEnv>("XDG_CACHE_HOME", temp_.File("cache"));
    data_env_ = std::make_unique<ombreltest::ScopedEnv>("XDG_DATA_HOME", temp_.File("data"));
    if (ThroughProxy()) {
      proxy_ = std::make_unique<ombreltest::FaultProxy>(peers_->xmpp().port());
      peers_->xmpp().PointCoreAt(proxy_->port());
    }
    StartSession();
  }

  // Ann's session over the test's data folder, its members and their presence loaded and its
  // XMPP link up, as after a sign-in; the Web API peer's log starts empty. A test starts it
  // again (after ending the one before) to restart on the same cache.
  void StartSession() {
    const ombreltest::WebApiPeer::Session s = peers_->web().OpenSession(kAnnUid, kTeamId);
    // The session starts here as the sign-in starts it, before any window runs.
    ombrel::ScopedCacheOnUiThreadAllowed session_start;
    ASSERT_NO_FATAL_FAILURE(BeforeSession(temp_.File("data")));
    auto director = std::make_unique<ombrel::Director>();
    ASSERT_TRUE(director->Init(
        ombrel::User(kAnnUid, "ann", "安娜", "ann@demo.example", "ann.png",
                     static_cast<ombrel::User::Role>(Role()), ombrel::User::kStateDefault, false,
                     "", "", "", ombrel::User::kStatusOffline),
        ombrel::Team(kTeamId, peers_->subdomain(), peers_->team_name()), Permission(),
        ombrel::Token(kAnnUid, s.token, s.im_token, s.secret), temp_.File("data"), "", "dev-main",
        ombrelwnd::kClientVersion, ombrelwnd::kStoreName));
    ombrel::Director::ResetDefaultDirector(director.release());

    auto members = std::make_shared<std::promise<bool>>();
    auto members_done = members->get_future();
    ombrel::UserManager::DefaultManager()->GetTeamMembers(
        [members](bool ok, const std::string&, auto) { members->set_value(ok); });
    ASSERT_TRUE(ombreltest::Await(members_done));
    // Their presence, as the sign-in's loading fetches it.
    auto presence = std::make_shared<std::promise<bool>>();
    auto presence_done = presence->get_future();
    ombrel::UserManager::DefaultManager()->GetUsersStatus(
        [presence](bool ok, const std::string&) { presence->set_value(ok); });
    ASSERT_TRUE(ombreltest::Await(presence_done));

    auto connected = std::make_shared<std::promise<bool>>();
    auto connected_done = connected->get_future();
    ombrel::Director::DefaultDirector()->Connect(
        30, [connected](bool ok) { connected->set_value(ok); });
    ASSERT_TRUE(ombreltest::Await(connected_done));
    peers_->web().ClearLog();
  }

  void TearDown() override {
    EXPECT_TRUE(ombrel::HttpClient::WaitUntilIdle(std::chrono::seconds(30)));
    ombrel::Director::ResetDefaultDirector(nullptr);
    proxy_.reset();
    if (ThroughProxy()) peers_->xmpp().PointCoreAt(peers_->xmpp().port());
    EXPECT_EQ(ombrelwnd::WindowManager::Instance()->main_wnd, nullptr);
  }

  // A second member's XMPP session, straight to the server.
  std::unique_ptr<ombreltest::BareXmppClient> Bob() {
    return peers_->xmpp().ConnectedClient(kBobUid, kBobXmppPassword);
  }

  inline static ombreltest::TeamPeers* peers_ = nullptr;
  ombreltest::TempDir temp_;
  std::unique_ptr<ombreltest::ScopedEnv> cache_env_, data_env_;
  std::unique_ptr<ombreltest::FaultProxy> proxy_;
};

// UI thread: the text of each message shown in the open conversation, oldest first.
inline std::vector<std::string> ShownTexts() {
  std::vector<std::string> texts;
  auto* display = ControlAs<DuiLib::CContainerUI>("chat_display");
  if (display == nullptr) return texts;
  for (int i = 0; i < display->GetCount(); ++i) {
    std::string text;
    std::vector<DuiLib::CControlUI*> pending = {display->GetItemAt(i)};
    while (!pending.empty()) {
      DuiLib::CControlUI* control = pending.back();
      pending.pop_back();
      if (dynamic_cast<DuiLib::CTextUI*>(control) != nullptr) {
        text += DuiLib::ParseMarkup(control->GetText()).plain;
      }
      if (auto* container = dynamic_cast<DuiLib::CContainerUI*>(control)) {
        for (int j = container->GetCount() - 1; j >= 0; --j)
          pending.push_back(container->GetItemAt(j));
      }
    }
    texts.push_back(text);
  }
  return texts;
}

}  // namespace maintest
