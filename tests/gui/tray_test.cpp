// The tray icon on GTK's status icon, its clicks, balloon notices through a notification
// service on the test program's own session bus, icons read from .ico files, and taskbar
// attention as the X server sees it.

// The status icon is read back through GTK's deprecated accessors.
#define GDK_DISABLE_DEPRECATION_WARNINGS
#include "gui/platform/tray.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "drain_posted.h"
#include "gui/platform/message_loop.h"
#include "gui/platform/window.h"
#include "gui_test_support.h"
#include "status_notifier_host.h"

// Last: Xlib's macros clash with names in the headers above.
#include <X11/Xutil.h>
#include <gdk/gdkx.h>

namespace {

using guitest::PumpUntil;

constexpr UINT kTrayMessage = WM_USER + 0x07;

// A bare window that records the messages of the tray it gets.
class OwnerWindow : public DuiLib::CWindowWnd {
 public:
  ~OwnerWindow() override { DetachWindow(); }
  struct Got {
    UINT msg;
    WPARAM wparam;
    LPARAM lparam;
  };
  std::vector<Got> got;

 protected:
  const char* GetWindowClassName() const override { return "TrayOwner"; }
  LRESULT HandleMessage(UINT msg, WPARAM wparam, LPARAM lparam) override {
    if (msg >= WM_USER || msg == WM_COMMAND) got.push_back(Got{msg, wparam, lparam});
    return CWindowWnd::HandleMessage(msg, wparam, lparam);
  }
};

GdkPixbuf* Solid(int size, guint32 rgba) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, size, size);
  gdk_pixbuf_fill(pixbuf, rgba);
  return pixbuf;
}

guint32 PixelAt(GdkPixbuf* pixbuf, int x, int y) {
  const guchar* p = gdk_pixbuf_get_pixels(pixbuf) + y * gdk_pixbuf_get_rowstride(pixbuf) +
                    x * gdk_pixbuf_get_n_channels(pixbuf);
  const guint32 alpha = gdk_pixbuf_get_has_alpha(pixbuf) ? p[3] : 0xFF;
  return (static_cast<guint32>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | alpha;
}

// An icon file as the program ships them, written with gdk-pixbuf's .ico writer. Named after
// the running test: ctest runs the tests in parallel, and one must not read a file another
// is writing.
std::string WriteIco(const std::string& name, int size, guint32 rgba) {
  const std::string path = guitest::ArtifactPath(
      std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" + name);
  GdkPixbuf* pixbuf = Solid(size, rgba);
  EXPECT_TRUE(gdk_pixbuf_save(pixbuf, path.c_str(), "ico", nullptr, nullptr));
  g_object_unref(pixbuf);
  return path;
}

class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(guitest::DisplayReady());
    DuiLib::SetHeadless(true);
    ASSERT_NE(owner_.Create(nullptr, "owner", WS_OVERLAPPEDWINDOW, 0, 0, 0, 100, 100), nullptr);
    icon_ = LoadImageW(nullptr, WriteIco("tray-normal.ico", 32, 0x2080E0FF), IMAGE_ICON, 0, 0,
                       LR_LOADFROMFILE | LR_DEFAULTSIZE);
    ASSERT_NE(icon_, nullptr);
    record_.hWnd = owner_;
    record_.uID = 0;
    record_.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    record_.uCallbackMessage = kTrayMessage;
    record_.hIcon = icon_;
    record_.szTip = "Ombrel";
  }

  void TearDown() override {
    Shell_NotifyIconW(NIM_DELETE, &record_);
    DestroyIcon(icon_);
    if (IsWindow(owner_)) DestroyWindow(owner_);
    DuiLib::SetHeadless(false);
  }

  GtkStatusIcon* StatusIcon() const { return DuiLib::TrayStatusIcon(owner_, record_.uID); }

  // What a person's click on the icon gives GTK's status icon, at (x, y) on the screen.
  void Press(GdkEventType type, guint button, double x = 0, double y = 0) {
    GdkEvent* event = gdk_event_new(type);
    event->button.button = button;
    event->button.x_root = x;
    event->button.y_root = y;
    event->button.window = GDK_WINDOW(g_object_ref(gdk_get_default_root_window()));
    gboolean handled = FALSE;
    g_signal_emit_by_name(
        StatusIcon(), type == GDK_BUTTON_RELEASE ? "button-release-event" : "button-press-event",
        event, &handled);
    gdk_event_free(event);
  }

  OwnerWindow owner_;
  HICON icon_ = nullptr;
  NOTIFYICONDATAW record_;
};

TEST(TrayIconFiles, LoadImageReadsIconFiles) {
  ASSERT_TRUE(guitest::DisplayReady());
  const std::string path = WriteIco("tray-load.ico", 48, 0xFF0000FF);
  HICON icon = LoadImageW(nullptr, path, IMAGE_ICON, 0, 0, LR_LOADFROMFILE | LR_DEFAULTSIZE);
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(IconPixbuf(icon)), 48);
  EXPECT_EQ(PixelAt(IconPixbuf(icon), 10, 10), 0xFF0000FFu);
  DestroyIcon(icon);

  // A size asked for is given.
  icon = LoadImageW(nullptr, path, IMAGE_ICON, 16, 16, LR_LOADFROMFILE);
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(IconPixbuf(icon)), 16);
  DestroyIcon(icon);

  // A relative name is taken from the current folder, as the program names its icons.
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(std::filesystem::path(path).parent_path());
  icon = LoadImageW(nullptr, std::filesystem::path(path).filename().string(), IMAGE_ICON, 0, 0,
                    LR_LOADFROMFILE | LR_DEFAULTSIZE);
  std::filesystem::current_path(previous);
  EXPECT_NE(icon, nullptr);
  DestroyIcon(icon);

  const std::string not_an_image = guitest::ArtifactPath("tray-not-an-image.ico");
  ASSERT_TRUE(g_file_set_contents(not_an_image.c_str(), "<html>error</html>", -1, nullptr));
  EXPECT_EQ(LoadImageW(nullptr, not_an_image, IMAGE_ICON, 0, 0, LR_LOADFROMFILE), nullptr);
  EXPECT_EQ(LoadImageW(nullptr, path + ".missing", IMAGE_ICON, 0, 0, LR_LOADFROMFILE), nullptr);
  EXPECT_EQ(LoadImageW(nullptr, path, IMAGE_ICON, 0, 0, 0), nullptr);  // not from a file
  EXPECT_EQ(LoadIconW(nullptr, nullptr), nullptr);
  EXPECT_FALSE(DestroyIcon(nullptr));
}

// Add, change what the flags name (and nothing else), delete.
TEST_F(TrayTest, RecordFieldsReachTheStatusIcon) {
  ASSERT_TRUE(Shell_NotifyIconW(NIM_ADD, &record_));
  EXPECT_FALSE(Shell_NotifyIconW(NIM_ADD, &record_));  // there already
  ASSERT_NE(StatusIcon(), nullptr);
  gchar* tip = gtk_status_icon_get_tooltip_text(StatusIcon());
  EXPECT_STREQ(tip, "Ombrel");
  g_free(tip);
  GdkPixbuf* shown = gtk_status_icon_get_pixbuf(StatusIcon());
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(PixelAt(shown, 5, 5), 0x2080E0FFu);

  // The blink's dark phase: no icon, drawn as a transparent image of the same size.
  NOTIFYICONDATAW blink = record_;
  blink.hIcon = LoadIconW(nullptr, nullptr);
  ASSERT_TRUE(Shell_NotifyIconW(NIM_MODIFY, &blink));
  shown = gtk_status_icon_get_pixbuf(StatusIcon());
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(shown), 32);
  EXPECT_EQ(PixelAt(shown, 5, 5) & 0xFF, 0u);

  // Only what the flags name changes: a balloon-only record keeps icon and tooltip.
  NOTIFYICONDATAW info = record_;
  info.uFlags = NIF_INFO;
  info.szTip = "changed";
  info.hIcon = icon_;
  ASSERT_TRUE(Shell_NotifyIconW(NIM_MODIFY, &info));
  tip = gtk_status_icon_get_tooltip_text(StatusIcon());
  EXPECT_STREQ(tip, "Ombrel");
  g_free(tip);
  EXPECT_EQ(PixelAt(gtk_status_icon_get_pixbuf(StatusIcon()), 5, 5) & 0xFF, 0u);

  // The icon is copied: the caller may free its own.
  ASSERT_TRUE(Shell_NotifyIconW(NIM_MODIFY, &record_));
  DestroyIcon(icon_);
  icon_ = nullptr;
  EXPECT_EQ(PixelAt(gtk_status_icon_get_pixbuf(StatusIcon()), 5, 5), 0x2080E0FFu);

  ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &record_));
  EXPECT_EQ(StatusIcon(), nullptr);
  EXPECT_FALSE(Shell_NotifyIconW(NIM_MODIFY, &record_));
  EXPECT_FALSE(Shell_NotifyIconW(NIM_DELETE, &record_));
  EXPECT_FALSE(Shell_NotifyIconW(7, &record_));
  EXPECT_FALSE(Shell_NotifyIconW(NIM_ADD, nullptr));
}

// Clicks reach the owner as its callback message with the mouse message in lParam, posted.
TEST_F(TrayTest, ClicksReachTheOwnerAsItsCallbackMessage) {
  record_.uID = 3;
  ASSERT_TRUE(Shell_NotifyIconW(NIM_ADD, &record_));
  Press(GDK_BUTTON_PRESS, 1);
  Press(GDK_BUTTON_RELEASE, 1);
  Press(GDK_BUTTON_PRESS, 3, 640, 2);
  Press(GDK_BUTTON_RELEASE, 3, 641, 3);
  // Where the icon was clicked, for the menu to open there.
  POINT at;
  ASSERT_TRUE(DuiLib::TrayClickPoint(owner_, 3, &at));
  EXPECT_EQ(at.x, 641);
  EXPECT_EQ(at.y, 3);
  Press(GDK_2BUTTON_PRESS, 1);      // the extra event of a double click is no click of its own
  Press(GDK_BUTTON_PRESS, 2);       // the middle button means nothing here
  EXPECT_TRUE(owner_.got.empty());  // posted, not sent from inside GTK's signal
  ASSERT_TRUE(guitest::DrainPosted(owner_));
  ASSERT_EQ(owner_.got.size(), 4u);
  const std::vector<LPARAM> expected = {WM_LBUTTONDOWN, WM_LBUTTONUP, WM_RBUTTONDOWN, WM_RBUTTONUP};
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(owner_.got[i].msg, kTrayMessage);
    EXPECT_EQ(owner_.got[i].wparam, 3u);
    EXPECT_EQ(owner_.got[i].lparam, expected[i]);
  }
}

// An icon whose owner has gone sends nothing and leaves the tray.
TEST_F(TrayTest, IconOfAGoneOwnerLeavesTheTray) {
  ASSERT_TRUE(Shell_NotifyIconW(NIM_ADD, &record_));
  GtkStatusIcon* status = StatusIcon();
  ASSERT_NE(status, nullptr);
  g_object_ref(status);
  const HWND gone = owner_;
  DestroyWindow(owner_);
  ASSERT_FALSE(IsWindow(gone));
  gboolean handled = FALSE;
  GdkEvent* event = gdk_event_new(GDK_BUTTON_PRESS);
  event->button.button = 1;
  event->button.window = GDK_WINDOW(g_object_ref(gdk_get_default_root_window()));
  g_signal_emit_by_name(status, "button-press-event", event, &handled);
  gdk_event_free(event);
  EXPECT_TRUE(PumpUntil([&] { return DuiLib::TrayStatusIcon(gone, 0) == nullptr; }));
  EXPECT_FALSE(gtk_status_icon_get_visible(status));
  g_object_unref(status);
  EXPECT_TRUE(owner_.got.empty());
  NOTIFYICONDATAW stale = record_;
  EXPECT_FALSE(Shell_NotifyIconW(NIM_ADD, &stale));
}

// The desktop's notification service, played by the test on its own session bus.
class NotificationService {
 public:
  struct Notice {
    std::string app;
    uint32_t replaces;
    std::string icon;
    std::string title;
    std::string body;
    int32_t timeout;
  };

  NotificationService()
      : service_("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                 "<node><interface name='org.freedesktop.Notifications'><method name='Notify'>"
                 "<arg type='s' direction='in'/><arg type='u' direction='in'/>"
                 "<arg type='s' direction='in'/><arg type='s' direction='in'/>"
                 "<arg type='s' direction='in'/><arg type='as' direction='in'/>"
                 "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
                 "<arg type='u' direction='out'/></method></interface></node>",
                 &kVTable, this) {}

  bool ready() const { return service_.ready(); }
  std::vector<Notice> notices;

 private:
  static void OnCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                     const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                     gpointer data) {
    auto* self = static_cast<NotificationService*>(data);
    if (g_strcmp0(method, "Notify") != 0) return;
    const gchar* app = nullptr;
    const gchar* icon = nullptr;
    const gchar* title = nullptr;
    const gchar* body = nullptr;
    guint32 replaces = 0;
    gint32 timeout = 0;
    g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &title, &body,
                  nullptr, nullptr, &timeout);
    self->notices.push_back(Notice{app, replaces, icon, title, body, timeout});
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(u)", static_cast<guint32>(100 + self->notices.size())));
  }

  static constexpr GDBusInterfaceVTable kVTable = {
      &NotificationService::OnCall, nullptr, nullptr, {}};

  guitest::TestBusService service_;
};

// A balloon is a notice of a change: one per change, each replacing the icon's previous one.
TEST_F(TrayTest, BalloonsGoToTheNotificationServiceOncePerChange) {
  ASSERT_TRUE(guitest::SessionBusReady());
  NotificationService service;
  ASSERT_TRUE(service.ready());
  ASSERT_TRUE(Shell_NotifyIconW(NIM_ADD, &record_));

  NOTIFYICONDATAW notice = record_;
  notice.uFlags = NIF_INFO;
  notice.uTimeout = 5000;
  notice.dwInfoFlags = NIIF_INFO;
  notice.szInfoTitle = "与服务器连接中断";
  notice.szInfo = "连接失败 <b>&</b>";
  ASSERT_TRUE(Shell_NotifyIconW(NIM_MODIFY, &notice));
  ASSERT_TRUE(PumpUntil([&] { return service.notices.size() == 1; }));
  EXPECT_EQ(service.notices[0].app, "Ombrel");
  EXPECT_EQ(service.notices[0].title, "与服务器连接中断");
  EXPECT_EQ(service.notices[0].body, "连接失败 &lt;b&gt;&amp;&lt;/b&gt;");  // shown as it is
  EXPECT_EQ(service.notices[0].timeout, 5000);
  EXPECT_EQ(service.notices[0].icon, "dialog-information");
  EXPECT_EQ(service.notices[0].replaces, 0u);

  // The same record sent again (a blinking icon keeps sending it) is no new notice.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Shell_NotifyIconW(NIM_MODIFY, &notice));
  // Another text is, and it replaces the one shown.
  notice.szInfo = "与服务器连接中断，Ombrel正在尝试重新连接";
  ASSERT_TRUE(Shell_NotifyIconW(NIM_MODIFY, &notice));
  ASSERT_TRUE(PumpUntil([&] { return service.notices.size() == 2; }));
  EXPECT_EQ(service.notices[1].body, "与服务器连接中断，Ombrel正在尝试重新连接");
  EXPECT_EQ(service.notices[1].replaces, 101u);

  // After a call without a balloon the same notice is news again.
  ASSERT_TRUE(Shell_NotifyIconW(NIM_MODIFY, &record_));
  ASSERT_TRUE(Shell_NotifyIconW(NIM_MODIFY, &notice));
  ASSERT_TRUE(PumpUntil([&] { return service.notices.size() == 3; }));

  // Nothing more came of those calls: a marker notice sent now queues behind any notice of the
  // icon still on its way, and is the next the service shows, in place of the third.
  notice.szInfo = "marker";
  ASSERT_TRUE(Shell_NotifyIconW(NIM_MODIFY, &notice));
  ASSERT_TRUE(PumpUntil([&] { return service.notices.size() >= 4; }));
  EXPECT_EQ(service.notices.size(), 4u);
  EXPECT_EQ(service.notices[3].body, "marker");
  EXPECT_EQ(service.notices[3].replaces, 103u);
}

// The picture a StatusNotifierItem tray draws for the item: the file its properties name, read
// back; null when there is none.
GdkPixbuf* ItemPicture(guitest::StatusNotifierHost& host,
                       const guitest::StatusNotifierHost::Item& item, std::string* file) {
  GVariant* folder = host.ItemProperty(item, "IconThemePath");
  GVariant* name = host.ItemProperty(item, "IconName");
  if (folder != nullptr && name != nullptr) {
    *file = std::string(g_variant_get_string(folder, nullptr)) + "/" +
            g_variant_get_string(name, nullptr) + ".png";
  }
  if (folder != nullptr) g_variant_unref(folder);
  if (name != nullptr) g_variant_unref(name);
  return file->empty() ? nullptr : gdk_pixbuf_new_from_file(file->c_str(), nullptr);
}

// The tray shows the item with the fixture's picture and the menu of the tests below; the
// picture's file.
std::string ExpectIconAndMenu(guitest::StatusNotifierHost& host,
                              const guitest::StatusNotifierHost::Item& item) {
  std::string file;
  GdkPixbuf* drawn = ItemPicture(host, item, &file);
  EXPECT_NE(drawn, nullptr) << file;
  if (drawn != nullptr) {
    EXPECT_EQ(PixelAt(drawn, 5, 5), 0x2080E0FFu);
    g_object_unref(drawn);
  }
  std::vector<std::string> labels;
  for (const auto& entry : host.BuiltMenu(item)) labels.push_back(entry.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"意见反馈", "退出"}));
  return file;
}

// On a desktop whose tray speaks only StatusNotifierItem the icon registers with its watcher,
// shows the icon's picture, and the desktop's menu reaches the owner as WM_COMMAND.
TEST_F(TrayTest, AStatusNotifierTrayGetsTheIconAndItsMenu) {
  ASSERT_TRUE(guitest::SessionBusReady());
  guitest::StatusNotifierHost host(
      [](const std::function<bool()>& condition) { return PumpUntil(condition); });
  ASSERT_TRUE(host.ready());
  ASSERT_TRUE(Shell_NotifyIconW(NIM_ADD, &record_));
  EXPECT_EQ(StatusIcon(), nullptr);  // not GTK's status icon
  ASSERT_TRUE(DuiLib::SetTrayMenu(owner_, record_.uID, {{0x408, "意见反馈"}, {0x409, "退出"}}));
  guitest::StatusNotifierHost::Item item;
  ASSERT_TRUE(host.WaitForItem(&item));
  EXPECT_TRUE(PumpUntil([&] { return DuiLib::TrayIconShown(owner_, record_.uID); }));
  EXPECT_FALSE(DuiLib::TrayIconReportsClicks(owner_, record_.uID));

  // The picture the tray draws is the icon's: a file in the item's theme folder.
  const std::string file = ExpectIconAndMenu(host, item);
  ASSERT_TRUE(host.ClickLabel(item, "退出"));
  ASSERT_TRUE(PumpUntil([&] { return !owner_.got.empty(); }));
  EXPECT_EQ(owner_.got[0].msg, WM_COMMAND);
  EXPECT_EQ(owner_.got[0].wparam, 0x409u);

  // Taken out, the icon leaves the picture folder empty behind it.
  ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &record_));
  EXPECT_FALSE(g_file_test(file.c_str(), G_FILE_TEST_EXISTS));
}

// A watcher not ready when the icon registers, twice: the icon is made again (the second a few
// seconds later, the third some more), and the one that registers shows, with the same picture
// and menu. One made again can still lose the library's own race: then the next one comes.
TEST_F(TrayTest, AStatusNotifierIconThatHasNotConnectedIsMadeAgainMoreThanOnce) {
  ASSERT_TRUE(guitest::SessionBusReady());
  guitest::StatusNotifierHost host([](const std::function<bool()>& condition) {
    return PumpUntil(condition, std::chrono::seconds(50));
  });
  ASSERT_TRUE(host.ready());
  host.SetAnswer(guitest::StatusNotifierHost::Answer::kNotYet);
  ASSERT_TRUE(Shell_NotifyIconW(NIM_ADD, &record_));
  ASSERT_TRUE(DuiLib::SetTrayMenu(owner_, record_.uID, {{0x408, "意见反馈"}, {0x409, "退出"}}));
  ASSERT_TRUE(PumpUntil([&] { return host.Registrations() >= 2; }, std::chrono::seconds(40)));
  EXPECT_FALSE(DuiLib::TrayIconShown(owner_, record_.uID));

  host.SetAnswer(guitest::StatusNotifierHost::Answer::kAtOnce);
  guitest::StatusNotifierHost::Item item;
  ASSERT_TRUE(host.WaitForItem(&item));
  EXPECT_GE(host.Registrations(), 3);
  EXPECT_TRUE(PumpUntil([&] { return DuiLib::TrayIconShown(owner_, record_.uID); }));
  ExpectIconAndMenu(host, item);
}

// Another tray protocol can take GTK's place: the layer speaks to it through TrayBackend only.
TEST_F(TrayTest, AnotherBackendCanShowTheIcon) {
  struct Calls {
    std::vector<std::string> seen;
    DuiLib::TrayClick click;
  };
  auto calls = std::make_shared<Calls>();
  class Recording : public DuiLib::TrayBackend {
   public:
    explicit Recording(std::shared_ptr<Calls> calls) : calls_(std::move(calls)) {}
    void SetIcon(GdkPixbuf* pixbuf) override {
      calls_->seen.push_back(pixbuf != nullptr ? "icon" : "no icon");
    }
    void SetTooltip(const std::string& text) override { calls_->seen.push_back("tip " + text); }
    void ShowBalloon(const std::string& title, const std::string&, UINT, DWORD) override {
      calls_->seen.push_back("balloon " + title);
    }

   private:
    std::shared_ptr<Calls> calls_;
  };
  DuiLib::SetTrayBackendFactory([calls](DuiLib::TrayClick click) {
    calls->click = std::move(click);
    return std::make_unique<Recording>(calls);
  });
  const BOOL added = Shell_NotifyIconW(NIM_ADD, &record_);
  DuiLib::SetTrayBackendFactory(nullptr);
  ASSERT_TRUE(added);
  EXPECT_EQ(StatusIcon(), nullptr);  // not GTK's
  EXPECT_EQ(calls->seen, (std::vector<std::string>{"icon", "tip Ombrel"}));
  calls->click(WM_RBUTTONUP);
  ASSERT_TRUE(PumpUntil([&] { return !owner_.got.empty(); }));
  EXPECT_EQ(owner_.got[0].lparam, WM_RBUTTONUP);
}

// In an XEmbed tray (trayer, a real one) the icon is embedded and mapped once: GDK reports no
// critical (a toplevel mapped twice without an unmap between shows as one).
TEST_F(TrayTest, AnXEmbedTrayMapsTheIconOnce) {
  guitest::DesktopProgram trayer(guitest::XEmbedTrayCommand());
  ASSERT_TRUE(trayer.started());
  ASSERT_TRUE(PumpUntil(guitest::XEmbedTrayRunning));

  int criticals = 0;
  const guint handler = g_log_set_handler(
      "Gdk", static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL),
      [](const gchar*, GLogLevelFlags, const gchar*, gpointer count) {
        ++*static_cast<int*>(count);
      },
      &criticals);
  ASSERT_TRUE(Shell_NotifyIconW(NIM_ADD, &record_));
  GtkStatusIcon* status = StatusIcon();
  ASSERT_NE(status, nullptr);
  // Embedded, and the tray's map of the icon's window has reached GDK.
  const bool mapped = PumpUntil([&] {
    if (!gtk_status_icon_is_embedded(status)) return false;
    GdkWindow* window = gdk_x11_window_lookup_for_display(
        gdk_display_get_default(), gtk_status_icon_get_x11_window_id(status));
    return window != nullptr && (gdk_window_get_state(window) & GDK_WINDOW_STATE_WITHDRAWN) == 0;
  });
  gdk_display_sync(gdk_display_get_default());
  guitest::PumpUntil([] { return !g_main_context_pending(nullptr); });
  g_log_remove_handler("Gdk", handler);
  EXPECT_TRUE(mapped);
  EXPECT_EQ(criticals, 0);
  // The icon leaves before the tray does: its window is the tray's to drop, and X would refuse
  // the icon's own requests on it once the tray has gone.
  EXPECT_TRUE(Shell_NotifyIconW(NIM_DELETE, &record_));
  gdk_display_sync(gdk_display_get_default());
}

// Taskbar attention is the window's urgency hint, as the X server holds it.
TEST(FlashWindowTest, AttentionIsTheUrgencyHint) {
  ASSERT_TRUE(guitest::DisplayReady());
  DuiLib::SetHeadless(false);
  OwnerWindow window;
  ASSERT_NE(window.Create(nullptr, "flash", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 10, 10, 120, 80),
            nullptr);
  GtkWidget* widget = DuiLib::ShadowInfo()->Toplevel(window);
  ASSERT_NE(widget, nullptr);
  ASSERT_TRUE(PumpUntil([&] { return gtk_widget_get_window(widget) != nullptr; }));
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  const Window xid = GDK_WINDOW_XID(gtk_widget_get_window(widget));
  auto urgent = [&] {
    XSync(display, False);
    XWMHints* hints = XGetWMHints(display, xid);
    const bool set = hints != nullptr && (hints->flags & XUrgencyHint) != 0;
    if (hints != nullptr) XFree(hints);
    return set;
  };
  EXPECT_FALSE(urgent());

  FLASHWINFO info;
  info.hwnd = window;
  info.dwFlags = FLASHW_TRAY;
  info.uCount = 3;
  info.dwTimeout = 400;
  ASSERT_TRUE(FlashWindowEx(&info));
  EXPECT_TRUE(PumpUntil(urgent));
  info.dwFlags = FLASHW_STOP;
  info.uCount = 0;
  info.dwTimeout = 0;
  ASSERT_TRUE(FlashWindowEx(&info));
  EXPECT_TRUE(PumpUntil([&] { return !urgent(); }));

  EXPECT_FALSE(FlashWindowEx(nullptr));
  DestroyWindow(window);
  EXPECT_FALSE(FlashWindowEx(&info));  // a window that has gone

  // A window without a native one has nothing to mark; that is no failure.
  DuiLib::SetHeadless(true);
  OwnerWindow headless;
  ASSERT_NE(headless.Create(nullptr, "headless", WS_OVERLAPPEDWINDOW, 0, 0, 0, 50, 50), nullptr);
  info.hwnd = headless;
  info.dwFlags = FLASHW_TRAY;
  EXPECT_TRUE(FlashWindowEx(&info));
  DestroyWindow(headless);
  DuiLib::SetHeadless(false);
}

}  // namespace
