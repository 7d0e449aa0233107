/*
 * Drives CWndShadow through parent window messages and checks what it asks of its surface. In the
 * state tests, FakeParents answers the shadow's questions about each parent from a map. A factory
 * given to CWndShadow::Initialize builds RecordingSurfaces, each logging its show, hide, move,
 * draw and destruction into one shared log that TakeLog hands to the checks. SetParentInfo and
 * Initialize are static, so SetUp installs them before any shadow exists and TearDown undoes them.
 * The last test repeats this against a real X screen with GTK, starting a compositor if needed,
 * and checks the shadow window's place, pixels and input.
 */
#include "gui/platform/shadow.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

// Pictures for a person to look at go here; the test program's build names the folder.
#ifndef OMBREL_ARTIFACTS_DIR
#define OMBREL_ARTIFACTS_DIR "artifacts"
#endif

namespace {

// Only distinct values are needed, since the fakes use the handle as a map key.
HWND FakeHandle(int n) { return reinterpret_cast<HWND>(static_cast<uintptr_t>(0x1000 * n)); }

// Parents as the window layer would describe them.
class FakeParents : public ShadowParentInfo {
 public:
  struct Parent {
    std::string name;
    RECT rect;
    DWORD style = 0;
  };
  // WindowRect reports false for an unknown handle, while Style and Region use at(), which throws
  // std::out_of_range. A shadow still asking about an erased parent therefore fails loudly.
  std::map<HWND, Parent> parents;

  bool WindowRect(HWND parent, RECT* rect) override {
    auto it = parents.find(parent);
    if (it == parents.end()) return false;
    *rect = it->second.rect;
    return true;
  }
  DWORD Style(HWND parent) override { return parents.at(parent).style; }
  ShadowRegion Region(HWND parent) override {
    const RECT& r = parents.at(parent).rect;
    return ShadowRegion::Rect(r.right - r.left, r.bottom - r.top);
  }
  GtkWidget* Toplevel(HWND) override { return nullptr; }
};

// A surface that writes down what the shadow asked of it.
class RecordingSurface : public ShadowSurface {
 public:
  // The log belongs to the fixture and must outlive every surface, since the destructor still
  // writes to it.
  RecordingSurface(std::string name, std::vector<std::string>* log)
      : name_(std::move(name)), log_(log) {}
  // Logging destruction lets a test see exactly when the shadow drops its surface.
  ~RecordingSurface() override { Note("destroyed"); }
  void Show() override { Note("show"); }
  void Hide() override { Note("hide"); }
  void Move(int x, int y) override { Note("move " + std::to_string(x) + "," + std::to_string(y)); }
  // Only the place and the image size are recorded, not the pixels.
  void Draw(int x, int y, const ShadowImage& image) override {
    Note("draw " + std::to_string(x) + "," + std::to_string(y) + " " + std::to_string(image.width) +
         "x" + std::to_string(image.height));
  }

 private:
  void Note(const std::string& what) { log_->push_back(name_ + " " + what); }
  std::string name_;
  std::vector<std::string>* log_;
};

class ShadowStateTest : public ::testing::Test {
 protected:
  // Parent info must be installed before Initialize, since the factory looks each parent up in
  // parents_ to name its surface.
  void SetUp() override {
    CWndShadow::SetParentInfo(&parents_);
    ASSERT_TRUE(CWndShadow::Initialize([this](HWND parent) -> std::unique_ptr<ShadowSurface> {
      // Each surface takes its parent's name, so with two windows the log tells them apart.
      return std::make_unique<RecordingSurface>(parents_.parents.at(parent).name, &log_);
    }));
  }
  // Both settings are static; leaving them set would carry over into the next test.
  void TearDown() override {
    CWndShadow::Shutdown();
    CWndShadow::SetParentInfo(nullptr);
  }

  // The default rect is 200 by 150 at (100, 50).
  HWND AddParent(int n, const std::string& name, DWORD style, RECT rect = {100, 50, 300, 200}) {
    parents_.parents[FakeHandle(n)] = FakeParents::Parent{name, rect, style};
    return FakeHandle(n);
  }
  // The shared creation step of every window.
  void OnCreate(CWndShadow& shadow, HWND hwnd) {
    shadow.Create(hwnd);
    shadow.SetSize(4);
    shadow.SetPosition(0, 0);
  }
  // This hands over the log and clears it, so each check sees only what happened since the last
  // one.
  std::vector<std::string> TakeLog() {
    std::vector<std::string> out;
    out.swap(log_);
    return out;
  }

  FakeParents parents_;
  std::vector<std::string> log_;
};

using Log = std::vector<std::string>;

}  // namespace

TEST_F(ShadowStateTest, CreationFollowsTheParentsVisibility) {
  struct Case {
    const char* name;
    DWORD style;
    uint8_t status;
    Log log;
  };
  // A hidden parent leaves only kEnabled set. A maximised or minimised parent counts as visible,
  // but the shadow stays hidden, so no surface call is made.
  const Case cases[] = {
      {"hidden", 0, CWndShadow::kEnabled, {}},
      {"maximised",
       WS_VISIBLE | WS_MAXIMIZE,
       CWndShadow::kEnabled | CWndShadow::kParentVisible,
       {}},
      {"minimised",
       WS_VISIBLE | WS_MINIMIZE,
       CWndShadow::kEnabled | CWndShadow::kParentVisible,
       {}},
      // Shown and drawn with the defaults, then redrawn after each change of size and offsets.
      {"visible",
       WS_VISIBLE | WS_CAPTION,
       CWndShadow::kEnabled | CWndShadow::kVisible | CWndShadow::kParentVisible,
       {"w show", "w draw 105,55 200x150", "w draw 101,51 208x158", "w draw 96,46 208x158"}},
  };
  // The visible case traces placement as left + x_offset − size. Defaults 5 and 0 give 105,55 at
  // the window's 200 by 150; size 4 gives 101,51 with 208 by 158; offsets 0 then give 96,46. Each
  // case gets a fresh handle.
  int n = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HWND hwnd = AddParent(n++, "w", c.style);
    {
      CWndShadow shadow;
      OnCreate(shadow, hwnd);
      // The defaults are darkness 150 and sharpness 5; the size 4 comes from OnCreate.
      EXPECT_EQ(shadow.status(), c.status);
      EXPECT_EQ(shadow.size(), 4);
      EXPECT_EQ(shadow.darkness(), 150);
      EXPECT_EQ(shadow.sharpness(), 5);
      // Create registers the shadow under its parent's handle.
      EXPECT_EQ(CWndShadow::Find(hwnd), &shadow);
      EXPECT_EQ(TakeLog(), c.log);
    }
    // The shadow object went before its parent's last message: it takes its surface and its
    // entry with it, and later messages of the parent find nothing.
    EXPECT_EQ(TakeLog(), Log{"w destroyed"});
    EXPECT_EQ(CWndShadow::Find(hwnd), nullptr);
    CWndShadow::ParentProc(hwnd, WM_SHOWWINDOW, 1, 0);
    CWndShadow::ParentProc(hwnd, WM_PAINT, 0, 0);
    EXPECT_EQ(TakeLog(), Log{});
  }
}

TEST_F(ShadowStateTest, ParentMessagesDriveTheShadow) {
  // kAll means enabled, shown and parent visible. kHiddenByState means the parent is visible but
  // the shadow is hidden because the parent is maximised or minimised.
  constexpr uint8_t kOn = CWndShadow::kEnabled;
  constexpr uint8_t kAll = CWndShadow::kEnabled | CWndShadow::kVisible | CWndShadow::kParentVisible;
  constexpr uint8_t kHiddenByState = CWndShadow::kEnabled | CWndShadow::kParentVisible;
  struct Step {
    UINT msg;
    WPARAM wparam;
    LPARAM lparam;
    std::optional<RECT> rect;  // where the parent is when the message comes
    Log log;
    uint8_t status;
    // This is true when a draw is owed to the next WM_PAINT.
    bool pending;
  };
  struct Scenario {
    const char* name;
    DWORD style;
    std::vector<Step> steps;
  };
  const RECT home{100, 50, 300, 200};
  // MAKELPARAM puts the width 200 in the low word and the height 150 in the high word, as WM_SIZE
  // carries them.
  const LPARAM home_size = MAKELPARAM(200, 150);
  // settle_size and settle_paint bring a visible shadow to a known state: the WM_SIZE leaves a
  // draw owed, and the paint after it draws at 96,46 and clears it.
  const Step settle_size{WM_SIZE, SIZE_RESTORED, home_size, home, {}, kAll, true};
  const Step settle_paint{WM_PAINT, 0, 0, {}, {"w draw 96,46 208x158"}, kAll, false};
  // Restoring from maximised to a smaller size draws before it shows, so the shadow never appears
  // at the old size. Restoring from minimised, whose WM_SIZE carried 0 by 0, shows first and draws
  // at the paint. A drag only moves the surface, for example 150,80 to 146,76. Sending the same
  // size twice, 220 by 170, redraws at once like a shrink. While the parent is hidden, moves and
  // sizes cause nothing, yet the next paint draws at the moved place.
  const std::vector<Scenario> scenarios = {
      {"hidden at creation: shown on the first show, drawn at the next paint",
       0,
       {
           {WM_SIZE, SIZE_RESTORED, home_size, {}, {}, kOn, false},
           {WM_MOVE, 0, 0, {}, {}, kOn, false},
           {WM_SHOWWINDOW, 1, 0, {}, {"w show"}, kAll, true},
           {WM_PAINT, 0, 0, {}, {"w draw 96,46 208x158"}, kAll, false},
           {WM_PAINT, 0, 0, {}, {}, kAll, false},
       }},
      {"maximise hides; restoring to a smaller size shows it redrawn at once",
       WS_VISIBLE,
       {
           settle_size,
           settle_paint,
           {WM_SIZE,
            SIZE_MAXIMIZED,
            MAKELPARAM(1280, 1024),
            RECT{0, 0, 1280, 1024},
            {"w hide"},
            kHiddenByState,
            false},
           {WM_MOVE, 0, 0, {}, {}, kHiddenByState, false},
           {WM_EXITSIZEMOVE, 0, 0, {}, {}, kHiddenByState, false},
           {WM_PAINT, 0, 0, {}, {}, kHiddenByState, false},
           {WM_SIZE,
            SIZE_RESTORED,
            home_size,
            home,
            {"w draw 96,46 208x158", "w show"},
            kAll,
            false},
       }},
      {"minimise hides; restoring grows from nothing, so it waits for the paint",
       WS_VISIBLE,
       {
           settle_size,
           settle_paint,
           {WM_SIZE, SIZE_MINIMIZED, 0, {}, {"w hide"}, kHiddenByState, false},
           {WM_SIZE, SIZE_RESTORED, home_size, {}, {"w show"}, kAll, true},
           {WM_PAINT, 0, 0, {}, {"w draw 96,46 208x158"}, kAll, false},
       }},
      {"a drag moves the shadow without recomputing it; its end recomputes",
       WS_VISIBLE,
       {
           settle_size,
           settle_paint,
           {WM_MOVE, 0, 0, RECT{150, 80, 350, 230}, {"w move 146,76"}, kAll, false},
           {WM_MOVE, 0, 0, RECT{400, 300, 600, 450}, {"w move 396,296"}, kAll, false},
           {WM_EXITSIZEMOVE, 0, 0, {}, {"w draw 396,296 208x158"}, kAll, false},
       }},
      {"growing waits for the paint; shrinking redraws at once",
       WS_VISIBLE,
       {
           settle_size,
           settle_paint,
           {WM_SIZE, SIZE_RESTORED, MAKELPARAM(260, 190), RECT{100, 50, 360, 240}, {}, kAll, true},
           {WM_PAINT, 0, 0, {}, {"w draw 96,46 268x198"}, kAll, false},
           {WM_SIZE,
            SIZE_RESTORED,
            MAKELPARAM(220, 170),
            RECT{100, 50, 320, 220},
            {"w draw 96,46 228x178"},
            kAll,
            false},
           {WM_SIZE,
            SIZE_RESTORED,
            MAKELPARAM(220, 170),
            {},
            {"w draw 96,46 228x178"},
            kAll,
            false},
           // Wider but lower still counts as growing.
           {WM_SIZE, SIZE_RESTORED, MAKELPARAM(240, 100), RECT{100, 50, 340, 150}, {}, kAll, true},
           {WM_PAINT, 0, 0, {}, {"w draw 96,46 248x108"}, kAll, false},
       }},
      {"hiding the parent hides the shadow until it is shown again",
       WS_VISIBLE,
       {
           settle_size,
           settle_paint,
           {WM_SHOWWINDOW, 0, 0, {}, {"w hide"}, kOn, false},
           {WM_MOVE, 0, 0, RECT{110, 60, 310, 210}, {}, kOn, false},
           {WM_EXITSIZEMOVE, 0, 0, {}, {}, kOn, false},
           {WM_SIZE, SIZE_RESTORED, home_size, {}, {}, kOn, false},
           {WM_SHOWWINDOW, 1, 0, {}, {"w show"}, kAll, true},
           {WM_SHOWWINDOW, 1, 0, {}, {}, kAll, true},
           {WM_PAINT, 0, 0, {}, {"w draw 106,56 208x158"}, kAll, false},
       }},
  };
  // Each scenario gets its own handle and shadow, and the creation log is dropped so the steps see
  // only their own effects.
  int n = 1;
  for (const Scenario& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    const HWND hwnd = AddParent(n++, "w", scenario.style, home);
    CWndShadow shadow;
    OnCreate(shadow, hwnd);
    TakeLog();
    int index = 0;
    for (const Step& step : scenario.steps) {
      SCOPED_TRACE("step " + std::to_string(index++));
      // The parent's rect changes before the message is delivered, since the shadow reads the
      // place through WindowRect while handling it.
      if (step.rect) parents_.parents[hwnd].rect = *step.rect;
      CWndShadow::ParentProc(hwnd, step.msg, step.wparam, step.lparam);
      EXPECT_EQ(TakeLog(), step.log);
      EXPECT_EQ(shadow.status(), step.status);
      EXPECT_EQ(shadow.update_pending(), step.pending);
    }
    // WM_DESTROY releases the surface; WM_NCDESTROY, the parent's last message, removes the
    // registration.
    CWndShadow::ParentProc(hwnd, WM_DESTROY, 0, 0);
    CWndShadow::ParentProc(hwnd, WM_NCDESTROY, 0, 0);
    EXPECT_EQ(TakeLog(), Log{"w destroyed"});
  }
}

TEST_F(ShadowStateTest, TwoWindowsKeepTheirOwnShadowsAndOneCanGoFirst) {
  const HWND a = AddParent(1, "a", WS_VISIBLE, RECT{10, 10, 110, 60});
  const HWND b = AddParent(2, "b", WS_VISIBLE, RECT{500, 400, 540, 430});
  CWndShadow shadow_a, shadow_b;
  OnCreate(shadow_a, a);
  OnCreate(shadow_b, b);
  TakeLog();
  EXPECT_EQ(CWndShadow::Find(a), &shadow_a);
  EXPECT_EQ(CWndShadow::Find(b), &shadow_b);

  // a is 100 by 50 at (10, 10), so the end of a drag redraws at 10 − 4, 10 − 4 with 108 by 58.
  CWndShadow::ParentProc(a, WM_EXITSIZEMOVE, 0, 0);
  EXPECT_EQ(TakeLog(), Log{"a draw 6,6 108x58"});

  // a goes away: the messages between its destroy and its last message touch nothing.
  CWndShadow::ParentProc(a, WM_DESTROY, 0, 0);
  EXPECT_EQ(TakeLog(), Log{"a destroyed"});
  // After WM_DESTROY, these messages and even SetSize on the object must produce no surface call.
  CWndShadow::ParentProc(a, WM_SIZE, SIZE_MAXIMIZED, 0);
  CWndShadow::ParentProc(a, WM_SHOWWINDOW, 0, 0);
  CWndShadow::ParentProc(a, WM_EXITSIZEMOVE, 0, 0);
  shadow_a.SetSize(6);
  EXPECT_EQ(TakeLog(), Log{});
  CWndShadow::ParentProc(a, WM_NCDESTROY, 0, 0);
  EXPECT_EQ(CWndShadow::Find(a), nullptr);
  // Once a is erased from the fakes, Style and Region would throw if anything still asked about a.
  parents_.parents.erase(a);
  CWndShadow::ParentProc(a, WM_EXITSIZEMOVE, 0, 0);
  EXPECT_EQ(TakeLog(), Log{});

  // b still works.
  EXPECT_EQ(CWndShadow::Find(b), &shadow_b);
  // b grows from 40 by 30 to 100 by 80, so the draw waits for the paint and lands at 500 − 4, 400
  // − 4 with 108 by 88.
  parents_.parents[b].rect = RECT{500, 400, 600, 480};
  CWndShadow::ParentProc(b, WM_SIZE, SIZE_RESTORED, MAKELPARAM(100, 80));
  CWndShadow::ParentProc(b, WM_PAINT, 0, 0);
  EXPECT_EQ(TakeLog(), Log{"b draw 496,396 108x88"});
  CWndShadow::ParentProc(b, WM_DESTROY, 0, 0);
  CWndShadow::ParentProc(b, WM_NCDESTROY, 0, 0);
  EXPECT_EQ(CWndShadow::Find(b), nullptr);
  TakeLog();
}

TEST_F(ShadowStateTest, WithoutInitialisationEveryShadowStaysOff) {
  // This undoes SetUp's Initialize; the parent info stays set.
  CWndShadow::Shutdown();
  const HWND hwnd = AddParent(1, "w", WS_VISIBLE);
  CWndShadow shadow;
  OnCreate(shadow, hwnd);
  // Without a factory, Create leaves every status bit clear and does not register the shadow, so
  // parent messages find nothing.
  EXPECT_EQ(shadow.status(), 0);
  EXPECT_EQ(shadow.surface(), nullptr);
  EXPECT_EQ(CWndShadow::Find(hwnd), nullptr);
  CWndShadow::ParentProc(hwnd, WM_SHOWWINDOW, 1, 0);
  CWndShadow::ParentProc(hwnd, WM_PAINT, 0, 0);
  EXPECT_EQ(shadow.status(), 0);
  EXPECT_EQ(TakeLog(), Log{});
  // Initialising twice is refused, as is an empty surface maker.
  EXPECT_FALSE(CWndShadow::Initialize(CWndShadow::SurfaceFactory{}));
  // A maker that returns no surface is accepted; the second call fails because a maker is already
  // installed. TearDown's Shutdown clears it.
  EXPECT_TRUE(CWndShadow::Initialize([](HWND) { return std::unique_ptr<ShadowSurface>{}; }));
  EXPECT_FALSE(CWndShadow::Initialize([](HWND) { return std::unique_ptr<ShadowSurface>{}; }));
  // A surface maker that cannot make one leaves the shadow off too.
  shadow.Create(hwnd);
  EXPECT_EQ(shadow.status(), 0);
  EXPECT_EQ(CWndShadow::Find(hwnd), nullptr);
}

TEST_F(ShadowStateTest, SizesAndOffsetsOutsideTheirRangeAreClampedNotWrapped) {
  const HWND hwnd = AddParent(1, "w", WS_VISIBLE, RECT{100, 50, 300, 200});
  CWndShadow shadow;
  // Create alone keeps the defaults, size 0 and offsets 5; its show and draw are dropped.
  shadow.Create(hwnd);
  TakeLog();
  // 300 does not fit an int8_t and would wrap to 44 on a plain cast; the expectation is 127.
  // Likewise −500 and 129 become −128 and 127.
  shadow.SetSize(300);
  shadow.SetPosition(-500, 129);
  EXPECT_EQ(shadow.size(), 127);
  EXPECT_EQ(shadow.x_offset(), -128);
  EXPECT_EQ(shadow.y_offset(), 127);
  // Each setter redraws at once. Size 127 gives 100 + 5 − 127 = −22, 50 + 5 − 127 = −72, and 200 +
  // 254 by 150 + 254. The offsets then give 100 − 128 − 127 = −155 and 50 + 127 − 127 = 50.
  EXPECT_EQ(TakeLog(), (Log{"w draw -22,-72 454x404", "w draw -155,50 454x404"}));
  CWndShadow::ParentProc(hwnd, WM_DESTROY, 0, 0);
  CWndShadow::ParentProc(hwnd, WM_NCDESTROY, 0, 0);
  TakeLog();
}

namespace {

// Runs the main context until `done` holds or a generous bound passes; the bound only keeps a
// broken run from hanging.
bool PumpUntil(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    // This handles every event ready now without blocking, then sleeps 2 ms so the loop does not
    // spin while the X server and the compositor work.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_usleep(2000);
  }
  return true;
}

// Runs the main context until the X server has carried out every request sent before (a round
// trip, which it answers in order) and what it had sent back by then has been handled.
void SettleDisplay() {
  gdk_display_sync(gdk_display_get_default());
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

// Makes a popup at the given place and size that paints itself one solid, opaque colour.
GtkWidget* SolidPopup(int x, int y, int w, int h, double r, double g, double b) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_POPUP);
  gtk_widget_set_app_paintable(window, TRUE);
  // The colour lives as object data and is deleted by the destroy notify when the window goes, so
  // the captureless draw handler can still reach it.
  auto* colour = new GdkRGBA{r, g, b, 1.0};
  g_object_set_data_full(G_OBJECT(window), "colour", colour,
                         [](gpointer p) { delete static_cast<GdkRGBA*>(p); });
  g_signal_connect(window, "draw",
                   G_CALLBACK(+[](GtkWidget* widget, cairo_t* cr, gpointer) -> gboolean {
                     auto* c = static_cast<GdkRGBA*>(g_object_get_data(G_OBJECT(widget), "colour"));
                     gdk_cairo_set_source_rgba(cr, c);
                     cairo_paint(cr);
                     return TRUE;
                   }),
                   nullptr);
  // Place and size are only requests; callers wait until the window is mapped there.
  gtk_window_move(GTK_WINDOW(window), x, y);
  gtk_window_resize(GTK_WINDOW(window), w, h);
  return window;
}

GdkRectangle ScreenRect(GtkWidget* widget) {
  GdkRectangle r{0, 0, 0, 0};
  GdkWindow* window = gtk_widget_get_window(widget);
  // Frame extents are asked only of a mapped window; otherwise the result is all zeros, which no
  // wait expects, so waits keep waiting.
  if (window != nullptr && gtk_widget_get_mapped(widget)) gdk_window_get_frame_extents(window, &r);
  return r;
}

bool SameRect(const GdkRectangle& r, int x, int y, int w, int h) {
  return r.x == x && r.y == y && r.width == w && r.height == h;
}

// One real parent window described to the shadow as the window layer would.
class GtkParent : public ShadowParentInfo {
 public:
  explicit GtkParent(GtkWidget* window) : window_(window) {}
  // The handle is ignored: every question is answered for the one window, so any HWND the test
  // uses stands for it.
  bool WindowRect(HWND, RECT* rect) override {
    const GdkRectangle r = ScreenRect(window_);
    *rect = RECT{r.x, r.y, r.x + r.width, r.y + r.height};
    return true;
  }
  // Only the visibility bit is reported, never a maximised or minimised state.
  DWORD Style(HWND) override { return gtk_widget_get_visible(window_) ? WS_VISIBLE : 0; }
  ShadowRegion Region(HWND) override {
    const GdkRectangle r = ScreenRect(window_);
    return ShadowRegion::Rect(r.width, r.height);
  }
  // The test expects the shadow window to be transient for this window, which is how
  // ShadowWindowOf finds it.
  GtkWidget* Toplevel(HWND) override { return window_; }

 private:
  GtkWidget* window_;
};

// Scans all toplevels for one that is transient for parent and returns the last match, or nullptr
// when there is none.
GtkWidget* ShadowWindowOf(GtkWidget* parent) {
  GtkWidget* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l != nullptr; l = l->next) {
    GtkWindow* w = GTK_WINDOW(l->data);
    if (gtk_window_get_transient_for(w) == GTK_WINDOW(parent)) found = GTK_WIDGET(w);
  }
  // Only the list is freed; the widgets in it are not owned here.
  g_list_free(all);
  return found;
}

// Reads the first three channels as 0xRRGGBB, so any alpha channel is ignored and the low byte is
// blue.
guint32 PixelAt(GdkPixbuf* shot, int x, int y) {
  const guchar* p = gdk_pixbuf_get_pixels(shot) + y * gdk_pixbuf_get_rowstride(shot) +
                    x * gdk_pixbuf_get_n_channels(shot);
  return (guint32(p[0]) << 16) | (guint32(p[1]) << 8) | p[2];
}

class Compositor {
 public:
  // Terminates and reaps the compositor if Start launched one; pid_ stays 0 otherwise.
  ~Compositor() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool Start() {
    // posix_spawnp takes non-const argv strings, hence the writable copy; the program is looked up
    // through PATH.
    char name[] = "xcompmgr";
    char* argv[] = {name, nullptr};
    // It reports harmless X errors of windows that come and go; keep them out of the test log.
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    // The environment is passed on, so the compositor connects to the same display.
    const bool started = posix_spawnp(&pid_, name, &quiet, nullptr, argv, environ) == 0;
    posix_spawn_file_actions_destroy(&quiet);
    return started;
  }

 private:
  pid_t pid_ = 0;
};

}  // namespace

// A real shadow on an X screen: off without a compositor; with one, a translucent popup around
// its window that follows it, lets clicks through and goes with it.
TEST(ShadowOnScreen, FollowsARealWindowAndLetsClicksThrough) {
  const char* display = std::getenv("DISPLAY");
  // Without a display the test is skipped rather than failed.
  if (display == nullptr || *display == '\0') GTEST_SKIP() << "no X display";
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  GdkScreen* screen = gdk_screen_get_default();
  ASSERT_NE(screen, nullptr);

  // A white backdrop gives the screenshot a known colour beyond the shadow.
  GtkWidget* backdrop = SolidPopup(0, 0, 600, 500, 1, 1, 1);
  // The light blue parent sits at (100, 80) and is 200 by 120; its blue of 1.0 makes its blue byte
  // 0xFF on screen.
  GtkWidget* parent = SolidPopup(100, 80, 200, 120, 0.80, 0.88, 1.0);
  gtk_widget_show(backdrop);
  gtk_widget_show(parent);
  // The shadow reads the parent's place from the screen, so the test waits until the parent is
  // mapped there.
  ASSERT_TRUE(PumpUntil([&] { return SameRect(ScreenRect(parent), 100, 80, 200, 120); }));
  GtkParent info(parent);
  CWndShadow::SetParentInfo(&info);
  struct Restore {  // also when an assertion ends the test early
    ~Restore() {
      CWndShadow::Shutdown();
      CWndShadow::SetParentInfo(nullptr);
    }
  } restore;
  // Any handle works, since GtkParent ignores it.
  const HWND hwnd = FakeHandle(7);

  if (!gdk_screen_is_composited(screen)) {
    // A plain X screen: no shadow, and the window is none the worse.
    EXPECT_FALSE(CWndShadow::Initialize());
    CWndShadow off;
    off.Create(hwnd);
    EXPECT_EQ(off.status(), 0);
    EXPECT_EQ(ShadowWindowOf(parent), nullptr);
  }

  Compositor compositor;
  if (!gdk_screen_is_composited(screen)) {
    // Only the composited half needs xcompmgr; without it, the windows made so far are destroyed
    // before skipping.
    if (access("/usr/bin/xcompmgr", X_OK) != 0) {
      gtk_widget_destroy(parent);
      gtk_widget_destroy(backdrop);
      GTEST_SKIP() << "xcompmgr is not installed: the composited half needs it";
    }
    ASSERT_TRUE(compositor.Start());
    // Compositing shows only once the compositor has taken the screen, so the test waits for it.
    ASSERT_TRUE(PumpUntil([&] { return gdk_screen_is_composited(screen); }));
  }
  ASSERT_TRUE(CWndShadow::Initialize());

  {
    CWndShadow shadow;
    shadow.Create(hwnd);
    shadow.SetSize(4);
    shadow.SetPosition(0, 0);
    // With a visible parent, size 4 and offsets 0, the shadow window must settle at 100 − 4, 80 −
    // 4 with 208 by 128.
    EXPECT_EQ(shadow.status(),
              CWndShadow::kEnabled | CWndShadow::kVisible | CWndShadow::kParentVisible);
    GtkWidget* surface = ShadowWindowOf(parent);
    ASSERT_NE(surface, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return SameRect(ScreenRect(surface), 96, 76, 208, 128); }))
        << ScreenRect(surface).x << "," << ScreenRect(surface).y << " " << ScreenRect(surface).width
        << "x" << ScreenRect(surface).height;
    // A depth of 32 means a visual with an alpha channel, needed for a translucent window. A popup
    // that takes no focus and has no taskbar entry stays out of the user's way.
    EXPECT_EQ(gdk_visual_get_depth(gtk_widget_get_visual(surface)), 32);
    EXPECT_EQ(gtk_window_get_window_type(GTK_WINDOW(surface)), GTK_WINDOW_POPUP);
    EXPECT_FALSE(gtk_window_get_accept_focus(GTK_WINDOW(surface)));
    EXPECT_TRUE(gtk_window_get_skip_taskbar_hint(GTK_WINDOW(surface)));

    // The shadow lies over its window's edge, yet the pointer finds the window below it.
    GdkDevice* pointer =
        gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_screen_get_display(screen)));
    // (200, 140) is the window's middle, (101, 81) lies one pixel inside its corner where the
    // shadow window overlaps it, and (98, 140) is in the band left of it, above the backdrop.
    for (const auto& [x, y] : {std::pair{200, 140}, std::pair{101, 81}, std::pair{98, 140}}) {
      gdk_device_warp(pointer, screen, x, y);
      GdkWindow* under = nullptr;
      ASSERT_TRUE(PumpUntil([&] {
        int wx = 0, wy = 0;
        under = gdk_device_get_window_at_position(pointer, &wx, &wy);
        return under != nullptr;
      }));
      // The shadow window must never be the one under the pointer; wherever the parent lies, the
      // parent must be found.
      EXPECT_NE(under, gtk_widget_get_window(surface)) << x << "," << y;
      if (x > 100) {
        EXPECT_EQ(under, gtk_widget_get_window(parent)) << x << "," << y;
      }
    }

    // On screen: a grey band fading out around the window, the window itself untouched.
    GdkWindow* root = gdk_screen_get_root_window(screen);
    GdkPixbuf* shot = nullptr;
    const bool shaded = PumpUntil([&] {
      if (shot != nullptr) g_object_unref(shot);
      // Only the top-left 400 by 300 of the root is needed, and each try replaces the previous
      // shot.
      shot = gdk_pixbuf_get_from_window(root, 0, 0, 400, 300);
      // The white background beyond the shadow is drawn too: before the compositor's first
      // frame the screen is black, which is no shadow.
      return shot != nullptr && PixelAt(shot, 98, 140) != 0xFFFFFF &&
             PixelAt(shot, 200, 140) != 0xFFFFFF && PixelAt(shot, 90, 140) == 0xFFFFFF;
    });
    ASSERT_NE(shot, nullptr);
    const std::filesystem::path dir = OMBREL_ARTIFACTS_DIR;
    std::filesystem::create_directories(dir);
    const std::string file = (dir / "shadow_on_screen.png").string();
    // The picture is saved before the checks, so a failing run still leaves it.
    gdk_pixbuf_save(shot, file.c_str(), "png", nullptr, nullptr);
    std::printf("screenshot: %s\n", file.c_str());
    EXPECT_TRUE(shaded);
    // Columns 99 and 96 lie in the band 96 to 99 left of the window at 100. Blue is compared
    // because the backdrop is white and the shadow only darkens it.
    const guint32 inner = PixelAt(shot, 99, 140), outer = PixelAt(shot, 96, 140);
    EXPECT_LT(inner & 0xFF, outer & 0xFF) << "darker next to the window";
    EXPECT_LT(outer & 0xFF, 0xFFu);
    EXPECT_EQ(PixelAt(shot, 90, 140), 0xFFFFFFu) << "nothing beyond the shadow";
    // (110, 90) is 10 pixels inside the window, so equal pixels show that nothing is drawn over
    // the window.
    EXPECT_EQ(PixelAt(shot, 200, 140), PixelAt(shot, 110, 90)) << "nothing over the window";
    EXPECT_EQ(PixelAt(shot, 200, 140) & 0xFF, 0xFFu);
    g_object_unref(shot);

    // The window moves: the shadow goes with it.
    gtk_window_move(GTK_WINDOW(parent), 300, 200);
    ASSERT_TRUE(PumpUntil([&] { return SameRect(ScreenRect(parent), 300, 200, 200, 120); }));
    // The window is already at its new place when WM_MOVE arrives, since the shadow reads the
    // place from the screen.
    CWndShadow::ParentProc(hwnd, WM_MOVE, 0, 0);
    EXPECT_TRUE(PumpUntil([&] { return SameRect(ScreenRect(surface), 296, 196, 208, 128); }));

    // The window shrinks: the shadow is redrawn at the new size at once.
    CWndShadow::ParentProc(hwnd, WM_SIZE, SIZE_RESTORED, MAKELPARAM(200, 120));
    CWndShadow::ParentProc(hwnd, WM_PAINT, 0, 0);
    gtk_window_resize(GTK_WINDOW(parent), 150, 100);
    ASSERT_TRUE(PumpUntil([&] { return SameRect(ScreenRect(parent), 300, 200, 150, 100); }));
    // Shrinking to 150 by 100 redraws at once, leaving nothing owed, and the shadow becomes 158 by
    // 108.
    CWndShadow::ParentProc(hwnd, WM_SIZE, SIZE_RESTORED, MAKELPARAM(150, 100));
    EXPECT_FALSE(shadow.update_pending());
    EXPECT_TRUE(PumpUntil([&] { return SameRect(ScreenRect(surface), 296, 196, 158, 108); }));

    // Hidden with its window, shown again with it.
    gtk_widget_hide(parent);
    // The GTK window is hidden first, so the shadow sees a hidden parent when told.
    CWndShadow::ParentProc(hwnd, WM_SHOWWINDOW, 0, 0);
    EXPECT_TRUE(PumpUntil([&] { return !gtk_widget_get_mapped(surface); }));
    gtk_widget_show(parent);
    CWndShadow::ParentProc(hwnd, WM_SHOWWINDOW, 1, 0);
    // The show leaves a draw owed; the paint delivers it and the surface is mapped again.
    CWndShadow::ParentProc(hwnd, WM_PAINT, 0, 0);
    EXPECT_TRUE(PumpUntil([&] { return gtk_widget_get_mapped(surface); }));

    // The window goes: its shadow window goes first.
    CWndShadow::ParentProc(hwnd, WM_DESTROY, 0, 0);
    // The shadow window is already gone at WM_DESTROY, before the parent's last message.
    EXPECT_EQ(ShadowWindowOf(parent), nullptr);
    CWndShadow::ParentProc(hwnd, WM_NCDESTROY, 0, 0);
    EXPECT_EQ(CWndShadow::Find(hwnd), nullptr);
  }
  // The GTK windows are destroyed here. At the end of the test, the Compositor's destructor stops
  // xcompmgr, and then Restore shuts the shadow down.
  gtk_widget_destroy(parent);
  gtk_widget_destroy(backdrop);
  SettleDisplay();  // gone from the X server while the compositor still runs
}
