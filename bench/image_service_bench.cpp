// Pictures from the network against the UI thread and the process's memory, in one run:
//  - the UI thread's longest wait (a timer due every 10 ms, the longest gap between its ticks
//    beyond the period) while a 225-byte SVG declaring 8000 x 5000 with a blur (as a thumbnail
//    and as an avatar) and eight 8000 x 5000 PNGs (as 80 x 50 thumbnails) arrive, against the
//    same timer on an idle window;
//  - the growth of the process's anonymous memory once the eight are shown, against the bytes
//    their pixels would take at full size.
//
// The pictures come over real HTTPS from the fake Web API service into a window of the
// program's skin, on the display in DISPLAY or an Xvfb of its own.
#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_display.h"
#include "bench/bench_report.h"
#include "bench/proc_memory.h"
#include "core/net/http_client.h"
#include "core/util/constants.h"
#include "gui/platform/button.h"
#include "gui/platform/container.h"
#include "gui/platform/message_loop.h"
#include "gui/platform/paint_manager.h"
#include "gui/platform/picture.h"
#include "gui/shell/image_service.h"
#include "gui/shell/skinned_window.h"
#include "gui/shell/window_messages.h"
#include "tests/support/solid_png.h"
#include "tests/support/temp_dir.h"
#include "tests/support/webapi_peer.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr UINT_PTR kTickTimer = 1;
// The window's image message, as a file panel's.
constexpr UINT kImageMessage = ombrelwnd::kMsgFileImageLoaded;
constexpr int kTickMs = 10;

const char kBlurSvg[] =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"8000\" height=\"5000\">"
    "<filter id=\"b\"><feGaussianBlur stdDeviation=\"90\"/></filter>"
    "<rect width=\"8000\" height=\"5000\" fill=\"#e33\" filter=\"url(#b)\"/></svg>"
    "<!-- a picture -->\n";

// A window whose timer ticks are timed: the longest gap between two is the UI thread's longest
// wait plus the period.
class TickWindow : public ombrelwnd::SkinnedWindow {
 public:
  ~TickWindow() override { DetachWindow(); }

  void StartTicks() {
    longest_gap_ms_ = 0;
    last_ = Clock::now();
    SetTimer(m_hWnd, kTickTimer, kTickMs);
  }
  double LongestWaitMs() const { return std::max(0.0, longest_gap_ms_ - kTickMs); }

 protected:
  const char* GetWindowClassName() const override { return "ImageServiceBench"; }
  std::string GetSkinFile() override { return "skin_main_wnd.xml"; }
  LRESULT HandleMessage(UINT msg, WPARAM wparam, LPARAM lparam) override {
    if (msg == WM_TIMER && wparam == kTickTimer) {
      const Clock::time_point now = Clock::now();
      longest_gap_ms_ =
          std::max(longest_gap_ms_, std::chrono::duration<double, std::milli>(now - last_).count());
      last_ = now;
      return 0;
    }
    if (msg == kImageMessage) {
      ombrelwnd::ApplyImageLoaded(m_hWnd, msg, lparam);
      return 0;
    }
    return SkinnedWindow::HandleMessage(msg, wparam, lparam);
  }

 private:
  Clock::time_point last_;
  double longest_gap_ms_ = 0;
};

void Serve(ombreltest::WebApiPeer& peer, const std::string& path, const std::string& body) {
  gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(body.data()), body.size());
  peer.Script({{"method", "GET"}, {"path", path}, {"body_base64", encoded}, {"times", 0}});
  g_free(encoded);
}

// Runs the UI thread's loop until `done`, as the program's own loop would between events.
template <typename Done>
bool PumpUntil(Done done, std::chrono::seconds limit = std::chrono::seconds(120)) {
  const Clock::time_point end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    if (!DuiLib::PumpMessages()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace

int main() {
  benchdisplay::Display display;
  benchreport::Report report;
  if (!DuiLib::CPaintManagerUI::SetInstance()) {
    std::fprintf(stderr, "no X display\n");
    return 1;
  }
  ombreltest::TempDir dir;
  setenv("XDG_CACHE_HOME", (dir.path() / "cache").c_str(), 1);
  ombreltest::WebApiPeer peer;
  auto url = [](const std::string& path) { return ombrel::kFileBoxUrl + path; };
  Serve(peer, "/thumb/warm_80x50.png", ombreltest::SolidPng(160, 100, 0x30));
  Serve(peer, "/thumb/evil_80x50.png", kBlurSvg);
  Serve(peer, "/avatar/evil_40x40.png", kBlurSvg);
  std::string big = ombreltest::SolidPng(8000, 5000, 0xC0);
  for (int i = 0; i < 8; ++i) Serve(peer, "/thumb/big" + std::to_string(i) + "_80x50.png", big);
  big.clear();
  big.shrink_to_fit();

  TickWindow window;
  window.Create(nullptr, "image service bench", ombrelwnd::kFrameStyle, ombrelwnd::kWindowExStyle);
  DuiLib::CPaintManagerUI* manager = window.GetPaintManager();
  const ombrelwnd::PictureReceiver to{window.GetHWND(), kImageMessage};
  auto* root = dynamic_cast<DuiLib::CContainerUI*>(manager->GetRoot());
  if (root == nullptr) {
    std::fprintf(stderr, "the skin has no root container\n");
    return 1;
  }
  auto add_button = [&](int width, int height) {
    auto* button = new DuiLib::CButtonUI;
    button->SetFixedWidth(width);
    button->SetFixedHeight(height);
    root->Add(button);
    return button;
  };
  auto shows_picture = [](DuiLib::CButtonUI* button) {
    return DuiLib::IsPictureKey(button->GetNormalImage());
  };

  // Warm: the decoder thread, the PNG loader and the HTTPS connection are there before.
  DuiLib::CButtonUI* warm = add_button(80, 50);
  ombrelwnd::ShowPicture(to, warm, {url("/thumb/warm_80x50.png"), "warm.png"}, SIZE{80, 50});
  if (!PumpUntil([&] { return shows_picture(warm); })) {
    std::fprintf(stderr, "the warm-up picture never came\n");
    return 1;
  }

  // The idle window's own longest wait.
  window.StartTicks();
  const Clock::time_point idle_end = Clock::now() + std::chrono::seconds(2);
  PumpUntil([&] { return Clock::now() > idle_end; });
  const double idle_wait = window.LongestWaitMs();

  const benchmem::Memory before = benchmem::Read();
  window.StartTicks();
  DuiLib::CButtonUI* evil_thumb = add_button(80, 50);
  DuiLib::CButtonUI* evil_avatar = add_button(36, 36);
  ombrelwnd::ShowPicture(to, evil_thumb, {url("/thumb/evil_80x50.png"), "evil.png"}, SIZE{80, 50});
  ombrelwnd::ShowPicture(to, evil_avatar, {url("/avatar/evil_40x40.png"), "evil_40x40.png"},
                         SIZE{36, 36});
  std::vector<DuiLib::CButtonUI*> thumbs;
  for (int i = 0; i < 8; ++i) {
    thumbs.push_back(add_button(80, 50));
    ombrelwnd::ShowPicture(
        to, thumbs.back(),
        {url("/thumb/big" + std::to_string(i) + "_80x50.png"), "big" + std::to_string(i) + ".png"},
        SIZE{80, 50});
  }
  const bool all_shown = PumpUntil([&] {
    return std::all_of(thumbs.begin(), thumbs.end(), shows_picture) &&
           ombrel::HttpClient::WaitUntilIdle(std::chrono::milliseconds(0));
  });
  const double busy_wait = window.LongestWaitMs();
  KillTimer(window.GetHWND(), kTickTimer);
  const benchmem::Memory after = benchmem::Read();
  if (!all_shown) {
    std::fprintf(stderr, "the eight thumbnails never all came\n");
    return 1;
  }
  const bool refused = !shows_picture(evil_thumb) && !shows_picture(evil_avatar);
  const double full_size_mb = 8.0 * 8000 * 5000 * 3 / (1024.0 * 1024.0);
  const double growth_mb = (after.anonymous_kb - before.anonymous_kb) / 1024.0;

  report.Line(
      "UI thread's longest wait while an SVG bomb and eight 8000x5000 PNGs arrive: "
      "%.1f ms (idle window: %.1f ms; goal under 50 ms)",
      busy_wait, idle_wait);
  report.Line("  ratio against the idle window: %.2f", busy_wait / std::max(idle_wait, 1.0));
  report.Line("SVG shown: %s", refused ? "no (refused)" : "YES");
  report.Line(
      "anonymous memory growth after eight 8000x5000 thumbnails: %.1f MB "
      "(goal under 50 MB); their full-size pixels: %.0f MB, ratio %.4f",
      growth_mb, full_size_mb, growth_mb / full_size_mb);
  report.Line("  decoded pictures held by the window: %.1f KB",
              static_cast<double>(manager->PictureBytes()) / 1024.0);
  window.Close();
  PumpUntil([&] { return window.GetHWND() == nullptr; }, std::chrono::seconds(5));
  return 0;
}
