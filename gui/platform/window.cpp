/*
 * Emulates Win32 top-level windows on GTK. Each HWND maps to a registered WindowState, and the
 * free Win32-style functions read and change that state, mirror it onto the optional NativeWindow,
 * and report changes as messages through Deliver. Deliver records key and mouse state, lets the
 * shadow see the message first, then calls the object's HandleMessage through DispatchToObject,
 * which counts dispatch depth. Any handler may destroy the window or delete its object, so every
 * step after a Deliver looks the handle up again before touching its state. Teardown drops
 * capture, destroys owned windows, sends WM_DESTROY, drops the native window, sends WM_NCDESTROY,
 * unregisters, and ends with OnFinalMessage, deferred while the object is still being dispatched
 * to.
 */
#include "gui/platform/window.h"

#include <glib.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "gui/platform/native_window.h"
#include "gui/platform/shadow.h"
#include "gui/platform/window_state.h"

namespace DuiLib {
namespace {

// Set by SetHeadless and read through IsHeadless, which Create consults, so a change affects only
// windows created afterwards.
bool forced_headless = false;
// Indexed by virtual-key code and filled from WM_KEYDOWN and WM_KEYUP passing through Deliver, and
// by SetKeyDown; codes of 256 or more are ignored.
std::array<bool, 256> keys_down{};
// Screen position of the last delivered mouse message (window origin plus its client coordinates);
// GetCursorPos falls back to it.
POINT last_mouse_screen;
// Whether that last mouse message came from real input, which decides whether GetCursorPos asks
// the display instead.
bool last_mouse_native = true;
// The window holding the mouse capture; GetCapture clears it lazily once the handle has gone
// stale.
HWND capture_window = nullptr;

detail::WindowState* Find(HWND hwnd) { return detail::FindWindowState(hwnd); }

int Width(const RECT& r) { return r.right - r.left; }
int Height(const RECT& r) { return r.bottom - r.top; }

// Each coordinate keeps only its low 16 bits and GET_X_LPARAM/GET_Y_LPARAM read them back signed:
// -5 packs as 0xFFFB and returns as -5, while values outside the 16-bit range wrap.
LPARAM PackPoint(long x, long y) {
  return MAKELPARAM(static_cast<uint16_t>(x), static_cast<uint16_t>(y));
}

// The messages whose lParam Deliver treats as client coordinates when recording the last mouse
// position.
bool IsMouseMessage(UINT msg) {
  return msg == WM_MOUSEMOVE || msg == WM_LBUTTONDOWN || msg == WM_LBUTTONUP ||
         msg == WM_LBUTTONDBLCLK || msg == WM_RBUTTONDOWN || msg == WM_RBUTTONUP;
}

// Moves and sizes a window and reports it as SetWindowPos does: WM_MOVE, then WM_SIZE.
void Place(HWND hwnd, const RECT& rect, WPARAM size_kind) {
  detail::WindowState* state = Find(hwnd);
  if (state == nullptr) return;
  // The old rect decides which messages follow, so placing a window at its current rect sends
  // nothing unless size_kind asks for WM_SIZE.
  const RECT old = state->rect;
  state->rect = rect;
  if (state->native) state->native->Place(rect);
  const bool moved = old.left != rect.left || old.top != rect.top;
  const bool sized = Width(old) != Width(rect) || Height(old) != Height(rect);
  if (moved) detail::Deliver(hwnd, WM_MOVE, 0, PackPoint(rect.left, rect.top));
  // A non-restored kind reports WM_SIZE even with an unchanged size, so maximising onto a rect
  // equal to the current one still delivers SIZE_MAXIMIZED.
  if (sized || size_kind != SIZE_RESTORED) {
    detail::Deliver(hwnd, WM_SIZE, size_kind, PackPoint(Width(rect), Height(rect)));
  }
}

// Answers the shadow's questions from the window registry; a stale parent gives style 0, an empty
// region and no toplevel widget.
class LayerShadowInfo : public ShadowParentInfo {
 public:
  bool WindowRect(HWND parent, RECT* rect) override { return ::GetWindowRect(parent, rect) != 0; }
  DWORD Style(HWND parent) override {
    detail::WindowState* state = Find(parent);
    return state != nullptr ? state->style : 0;
  }
  ShadowRegion Region(HWND parent) override {
    detail::WindowState* state = Find(parent);
    if (state == nullptr) return ShadowRegion();
    // The region is the whole window, a plain rectangle from the origin to its width and height.
    return ShadowRegion::Rect(Width(state->rect), Height(state->rect));
  }
  GtkWidget* Toplevel(HWND parent) override {
    detail::WindowState* state = Find(parent);
    return state != nullptr && state->native ? state->native->widget() : nullptr;
  }
};

}  // namespace

// The object side of a message: the window's own HandleMessage.
LRESULT DispatchToObject(CWindowWnd* wnd, HWND, UINT msg, WPARAM wparam, LPARAM lparam) {
  // The local copy of the shared Dispatch outlives the object, so the flags can still be read if
  // HandleMessage deleted it; the destructor clears object_alive.
  const std::shared_ptr<CWindowWnd::Dispatch> dispatch = wnd->dispatch_;
  ++dispatch->depth;
  const LRESULT result = wnd->HandleMessage(msg, wparam, lparam);
  // The object may have been deleted by its handler's callees: then nothing of it is touched.
  if (!dispatch->object_alive) return result;
  // When the outermost frame returns with a final message pending, OnFinalMessage runs here.
  // Example: a click handler runs a nested modal loop in which the window is destroyed;
  // FinishObject sees depth 1 and marks it pending, and it runs once depth drops to 0.
  if (--dispatch->depth == 0 && dispatch->final_pending) {
    dispatch->final_pending = false;
    wnd->OnFinalMessage(dispatch->final_hwnd);
  }
  return result;
}

void FinishObject(CWindowWnd* wnd, HWND hwnd) {
  // Cleared first so the object never again refers to the stale handle, even while its final
  // message waits.
  wnd->m_hWnd = nullptr;
  if (wnd->dispatch_->depth > 0) {
    // Its handler is still running further up the stack: the last dispatch frame finishes it.
    wnd->dispatch_->final_pending = true;
    wnd->dispatch_->final_hwnd = hwnd;
    return;
  }
  wnd->OnFinalMessage(hwnd);
}

namespace detail {

WindowState::WindowState() = default;
WindowState::~WindowState() = default;

LRESULT Deliver(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  WindowState* state = Find(hwnd);
  if (state == nullptr) return 0;
  // Recorded before dispatch, so a handler calling GetKeyState already sees its own key down.
  if ((msg == WM_KEYDOWN || msg == WM_KEYUP) && wparam < keys_down.size()) {
    keys_down[wparam] = msg == WM_KEYDOWN;
  }
  if (IsMouseMessage(msg)) {
    // The lParam holds client coordinates, so the window's origin turns them into screen
    // coordinates.
    last_mouse_screen.x = state->rect.left + GET_X_LPARAM(lparam);
    last_mouse_screen.y = state->rect.top + GET_Y_LPARAM(lparam);
    last_mouse_native = DeliveringNativeInput();
  }
  // The shadow follows its window by the window's own messages, before the window sees them.
  CWndShadow::ParentProc(hwnd, msg, wparam, lparam);
  // Looked up again because the shadow's handling may have ended the window.
  state = Find(hwnd);
  // A detached object (wnd cleared) receives nothing, though the state itself still goes through
  // teardown.
  if (state == nullptr || state->wnd == nullptr) return 0;
  return DispatchToObject(state->wnd, hwnd, msg, wparam, lparam);
}

bool DestroyWindowState(HWND hwnd) {
  WindowState* state = Find(hwnd);
  // The destroying flag makes a re-entrant call, from a handler or from an owned window's
  // teardown, return false instead of tearing down twice.
  if (state == nullptr || state->destroying) return false;
  state->destroying = true;
  DropCapture(hwnd);
  if ((state = Find(hwnd)) == nullptr) return true;
  // Owned windows are destroyed before their owner receives WM_DESTROY.
  for (HWND other : LiveWindows()) {
    WindowState* owned = Find(other);
    if (owned != nullptr && owned->owner == hwnd) DestroyWindowState(other);
  }
  Deliver(hwnd, WM_DESTROY, 0, 0);
  if ((state = Find(hwnd)) == nullptr) return true;
  // The native window goes between WM_DESTROY and WM_NCDESTROY, so WM_NCDESTROY handlers no longer
  // have one.
  state->native.reset();
  Deliver(hwnd, WM_NCDESTROY, 0, 0);
  std::unique_ptr<WindowState> gone = UnregisterWindow(hwnd);
  if (!gone) return true;
  // The object pointer is read before the state is freed; it is null when DetachWindow cleared it,
  // and then no final message runs.
  CWindowWnd* wnd = gone->wnd;
  gone.reset();
  if (wnd != nullptr) FinishObject(wnd, hwnd);
  return true;
}

cairo_t* PaintContext(HWND hwnd) {
  WindowState* state = Find(hwnd);
  return state != nullptr ? state->paint_context : nullptr;
}

void InvalidateWindow(HWND hwnd, const RECT* rect) {
  WindowState* state = Find(hwnd);
  if (state != nullptr && state->native) state->native->Invalidate(rect);
}

void SetWindowTooltip(HWND hwnd, const std::string& text) {
  WindowState* state = Find(hwnd);
  if (state != nullptr && state->native) state->native->SetTooltip(text);
}

int WindowScaleFactor(HWND hwnd) {
  WindowState* state = Find(hwnd);
  if (state == nullptr || !state->native) return 1;
  // At least 1; headless windows and stale handles report 1.
  return std::max(1, gtk_widget_get_scale_factor(state->native->widget()));
}

void BeginWindowDrag(HWND hwnd) {
  WindowState* state = Find(hwnd);
  if (state != nullptr && state->native) state->native->BeginMoveDrag();
}

void BeginWindowResize(HWND hwnd, unsigned edges) {
  WindowState* state = Find(hwnd);
  if (state != nullptr && state->native) state->native->BeginResizeDrag(edges);
}

void SetWindowResizeCursor(HWND hwnd, unsigned edges) {
  WindowState* state = Find(hwnd);
  if (state != nullptr && state->native) state->native->SetResizeCursor(edges);
}

void SetWindowMinSize(HWND hwnd, SIZE size) {
  WindowState* state = Find(hwnd);
  if (state == nullptr) return;
  // Negative minimums become 0; SetWindowPos raises requested sizes to this minimum.
  state->min_size = SIZE{std::max(size.cx, 0L), std::max(size.cy, 0L)};
  if (state->native) state->native->SetMinSize(state->min_size);
}

void DropCapture(HWND hwnd) {
  if (hwnd == nullptr || capture_window != hwnd) return;
  // Cleared before WM_CAPTURECHANGED is delivered, so its handler already sees no capture through
  // GetCapture.
  capture_window = nullptr;
  WindowState* state = Find(hwnd);
  if (state == nullptr) return;
  if (state->native) state->native->Ungrab();
  Deliver(hwnd, WM_CAPTURECHANGED, 0, 0);
}

void SetKeyDown(int virtual_key, bool down) {
  if (virtual_key >= 0 && virtual_key < static_cast<int>(keys_down.size())) {
    keys_down[virtual_key] = down;
  }
}

}  // namespace detail

CWindowWnd::CWindowWnd() = default;

CWindowWnd::~CWindowWnd() {
  // Detaching first tears the window down without any message reaching this object; clearing
  // object_alive then lets any DispatchToObject frame further up return without touching it.
  DetachWindow();
  dispatch_->object_alive = false;
}

void CWindowWnd::DetachWindow() {
  detail::WindowState* state = Find(m_hWnd);
  if (state != nullptr && state->wnd == this) {
    // The object is going: no handler of it may run any more.
    state->wnd = nullptr;
    detail::DestroyWindowState(m_hWnd);
  }
  m_hWnd = nullptr;
}

HWND CWindowWnd::Create(HWND owner, const std::string& title, DWORD style, DWORD ex_style, int x,
                        int y, int cx, int cy) {
  detail::ClaimUiThread();
  // An object already owning a window cannot create a second one.
  if (!IsUiThread() || m_hWnd != nullptr) return nullptr;
  auto state = std::make_unique<detail::WindowState>();
  state->wnd = this;
  state->class_name = GetWindowClassName();
  state->title = title;
  // Visible only once shown, after WM_CREATE.
  state->style = style & ~(WS_VISIBLE | WS_MAXIMIZE | WS_MINIMIZE);
  state->ex_style = ex_style;
  // A stale owner handle is dropped rather than kept.
  state->owner = IsWindow(owner) ? owner : nullptr;
  const bool default_position = x == CW_USEDEFAULT || y == CW_USEDEFAULT;
  const bool default_size = cx == CW_USEDEFAULT || cy == CW_USEDEFAULT;
  const long left = default_position ? 0 : x;
  const long top = default_position ? 0 : y;
  // CW_USEDEFAULT in either size field gives an empty rect that WM_CREATE's handler may resize;
  // negative sizes become 0. Example: x=100, y=50, cx=300, cy=200 gives {100, 50, 400, 250}.
  state->rect = RECT{left, top, left + (default_size ? 0 : std::max(cx, 0)),
                     top + (default_size ? 0 : std::max(cy, 0))};
  const HWND hwnd = detail::RegisterWindow(std::move(state));
  m_hWnd = hwnd;
  detail::WindowState* created = Find(hwnd);
  if (!IsHeadless()) {
    // The native window exists before WM_CREATE so the handler can size and draw it.
    created->native =
        std::make_unique<NativeWindow>(hwnd, title, (ex_style & WS_EX_TOOLWINDOW) != 0);
    detail::WindowState* owner_state = Find(created->owner);
    if (owner_state != nullptr && owner_state->native) {
      created->native->SetOwner(owner_state->native.get());
    }
    created->native->Place(created->rect);
  }
  // The teardown takes the usual path while wnd is still set, so the object still gets WM_DESTROY,
  // WM_NCDESTROY and OnFinalMessage.
  if (detail::Deliver(hwnd, WM_CREATE, 0, 0) == -1) {
    detail::DestroyWindowState(hwnd);
    return nullptr;
  }
  // The handler itself may have destroyed the window.
  if (!IsWindow(hwnd)) return nullptr;
  // Centring waits until after WM_CREATE so it uses the size the handler chose: a 400 × 300 window
  // in a 1280 × 1024 area at the origin goes to (440, 362).
  if (default_position) {
    const RECT area = GetWorkArea();
    RECT rect;
    ::GetWindowRect(hwnd, &rect);
    ::SetWindowPos(hwnd, nullptr, area.left + (Width(area) - Width(rect)) / 2,
                   area.top + (Height(area) - Height(rect)) / 2, 0, 0,
                   SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
  if (style & WS_VISIBLE) ::ShowWindow(hwnd, (style & WS_MAXIMIZE) ? SW_SHOWMAXIMIZED : SW_SHOW);
  // Handlers of the show messages may have destroyed the window.
  return IsWindow(hwnd) ? hwnd : nullptr;
}

void CWindowWnd::CenterWindow() {
  RECT rect;
  if (!::GetWindowRect(m_hWnd, &rect)) return;
  const RECT area = GetWorkArea();
  RECT over = area;
  const HWND owner = GetWindowOwner(m_hWnd);
  // The owner's rect is used only while the owner is visible; otherwise the work area.
  if (owner != nullptr && IsWindowVisible(owner)) ::GetWindowRect(owner, &over);
  long x = over.left + (Width(over) - Width(rect)) / 2;
  long y = over.top + (Height(over) - Height(rect)) / 2;
  // Keep the top-left corner on the screen.
  x = std::max(area.left, std::min(x, area.right - Width(rect)));
  // The min/max order means a window larger than the area is pinned to its left or top edge: width
  // 1500 in 0..1280 gives min(x, -220), then max(0, -220) = 0.
  y = std::max(area.top, std::min(y, area.bottom - Height(rect)));
  ::SetWindowPos(m_hWnd, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

UINT CWindowWnd::ShowModal() {
  // The handle is copied because FinishObject clears m_hWnd when the window goes during the loop.
  const HWND hwnd = m_hWnd;
  if (!IsWindow(hwnd)) return 0;
  // Reset so a window destroyed without Close returns 0.
  close_code_ = 0;
  ::ShowWindow(hwnd, SW_SHOWNORMAL);
  // Between Enter and LeaveModalLoop the GLib main context is iterated, blocking for each event,
  // until the window is gone or a quit is pending.
  detail::EnterModalLoop();
  while (IsWindow(hwnd) && !detail::QuitPending()) g_main_context_iteration(nullptr, TRUE);
  // Ended by the quit message: the window goes with its loop, while its object is still whole.
  if (IsWindow(hwnd)) ::DestroyWindow(hwnd);
  detail::LeaveModalLoop();
  return close_code_;
}

void CWindowWnd::ShowWindow(bool show, bool take_focus) {
  ::ShowWindow(m_hWnd, show ? (take_focus ? SW_SHOWNORMAL : SW_SHOWNA) : SW_HIDE);
}

// The wParam carries the code, which the default HandleMessage stores for ShowModal to return.
void CWindowWnd::Close(UINT ret) { ::PostMessageW(m_hWnd, WM_CLOSE, ret, 0); }

LRESULT CWindowWnd::SendMessage(UINT msg, WPARAM wparam, LPARAM lparam) {
  return ::SendMessageW(m_hWnd, msg, wparam, lparam);
}

BOOL CWindowWnd::PostMessage(UINT msg, WPARAM wparam, LPARAM lparam) {
  return ::PostMessageW(m_hWnd, msg, wparam, lparam);
}

LRESULT CWindowWnd::HandleMessage(UINT msg, WPARAM wparam, LPARAM) {
  if (msg == WM_CLOSE) {
    // Stored before destruction so the code is in place when the modal loop sees the window gone.
    close_code_ = static_cast<UINT>(wparam);
    ::DestroyWindow(m_hWnd);
  }
  return 0;
}

void CWindowWnd::OnFinalMessage(HWND) {}

bool PostTaskAfterFirstPaint(HWND hwnd, std::function<void()> task) {
  detail::WindowState* state = Find(hwnd);
  if (state == nullptr || !task) return false;
  // A headless window never paints, so the task is posted as an ordinary one; a stale handle or an
  // empty task returns false.
  if (!state->native) return PostTask(hwnd, std::move(task));
  state->native->AfterFirstPaint(std::move(task));
  return true;
}

void SetHeadless(bool headless) { forced_headless = headless; }

bool IsHeadless() { return forced_headless || !DisplayOpen(); }

RECT GetWorkArea() {
  if (!DisplayOpen()) return RECT{0, 0, 1280, 1024};
  return MonitorWorkArea();
}

ShadowParentInfo* ShadowInfo() {
  // One instance for the whole program, made on first call.
  static LayerShadowInfo info;
  return &info;
}

}  // namespace DuiLib

using DuiLib::detail::WindowState;

BOOL IsWindow(HWND hwnd) {
  WindowState* state = DuiLib::detail::FindWindowState(hwnd);
  return state != nullptr ? 1 : 0;
}

BOOL IsWindowVisible(HWND hwnd) {
  WindowState* state = DuiLib::detail::FindWindowState(hwnd);
  return state != nullptr && (state->style & WS_VISIBLE) ? 1 : 0;
}

// 0 for a stale handle or a window already being destroyed.
BOOL DestroyWindow(HWND hwnd) { return DuiLib::detail::DestroyWindowState(hwnd) ? 1 : 0; }

BOOL ShowWindow(HWND hwnd, int show_command) {
  using namespace DuiLib;
  WindowState* state = detail::FindWindowState(hwnd);
  if (state == nullptr) return 0;
  // The result follows this earlier visibility: 1 if the window was visible before the call.
  const bool was_visible = (state->style & WS_VISIBLE) != 0;
  if (show_command == SW_HIDE) {
    if (!was_visible) return 0;
    // A hidden window cannot keep the user's mouse.
    detail::DropCapture(hwnd);
    if ((state = detail::FindWindowState(hwnd)) == nullptr) return 1;
    // WM_SHOWWINDOW arrives while the style still says visible; the bit is cleared only
    // afterwards.
    detail::Deliver(hwnd, WM_SHOWWINDOW, 0, 0);
    if ((state = detail::FindWindowState(hwnd)) == nullptr) return 1;
    state->style &= ~WS_VISIBLE;
    if (state->native) state->native->Hide();
    return 1;
  }
  if (!was_visible) {
    // Sent before WS_VISIBLE is set, mirroring the hide path.
    detail::Deliver(hwnd, WM_SHOWWINDOW, 1, 0);
    if ((state = detail::FindWindowState(hwnd)) == nullptr) return 0;
    state->style |= WS_VISIBLE;
    // SW_SHOWNA shows without taking focus; every other command passes true.
    if (state->native) state->native->Show(show_command != SW_SHOWNA);
  } else if (show_command != SW_SHOWNA && state->native) {
    // An already visible window is only raised, and not for SW_SHOWNA.
    state->native->Present();
  }
  if ((state = detail::FindWindowState(hwnd)) == nullptr) return 1;
  switch (show_command) {
    case SW_SHOWMAXIMIZED:
      if (!(state->style & WS_MAXIMIZE)) {
        // Maximising is done here, so it works the same with or without a window manager.
        state->restore_rect = state->rect;
        state->style |= WS_MAXIMIZE;
        Place(hwnd, GetWorkArea(), SIZE_MAXIMIZED);
      }
      break;
    case SW_SHOWMINIMIZED:
      if (!(state->style & WS_MINIMIZE)) {
        state->style |= WS_MINIMIZE;
        if (state->native) state->native->Iconify();
        // The rect is left alone; WM_SIZE carries a zero size for the minimised state.
        detail::Deliver(hwnd, WM_SIZE, SIZE_MINIMIZED, 0);
      }
      break;
    case SW_RESTORE:
    case SW_SHOWNORMAL:
      // Leaving the minimised state sends SIZE_RESTORED only when the window is not also
      // maximised; a maximised one keeps its work-area rect.
      if (state->style & WS_MINIMIZE) {
        state->style &= ~WS_MINIMIZE;
        if (state->native) state->native->Deiconify();
        if (!(state->style & WS_MAXIMIZE)) {
          detail::Deliver(hwnd, WM_SIZE, SIZE_RESTORED,
                          PackPoint(Width(state->rect), Height(state->rect)));
        }
      } else if (state->style & WS_MAXIMIZE) {
        state->style &= ~WS_MAXIMIZE;
        // Returns to the rect saved when it was maximised.
        Place(hwnd, state->restore_rect, SIZE_RESTORED);
      }
      break;
    default: break;
  }
  return was_visible ? 1 : 0;
}

BOOL SetWindowPos(HWND hwnd, HWND, int x, int y, int cx, int cy, UINT flags) {
  // The insert_after handle is ignored; only SWP_NOMOVE and SWP_NOSIZE are read from the flags.
  WindowState* state = DuiLib::detail::FindWindowState(hwnd);
  if (state == nullptr) return 0;
  RECT rect = state->rect;
  if (!(flags & SWP_NOMOVE)) {
    // A move keeps the current width and height.
    rect = RECT{x, y, x + (rect.right - rect.left), y + (rect.bottom - rect.top)};
  }
  if (!(flags & SWP_NOSIZE)) {
    // The native window keeps to the same bound (its geometry hints).
    rect.right = rect.left + std::max({static_cast<long>(cx), state->min_size.cx, 0L});
    // Example: minimum 400 × 300 and a request of 200 × 500 gives 400 × 500.
    rect.bottom = rect.top + std::max({static_cast<long>(cy), state->min_size.cy, 0L});
  }
  DuiLib::Place(hwnd, rect, SIZE_RESTORED);
  return 1;
}

BOOL MoveWindow(HWND hwnd, int x, int y, int cx, int cy, BOOL repaint) {
  if (!SetWindowPos(hwnd, nullptr, x, y, cx, cy, SWP_NOZORDER | SWP_NOACTIVATE)) return 0;
  // The whole window is invalidated.
  if (repaint) DuiLib::detail::InvalidateWindow(hwnd, nullptr);
  return 1;
}

BOOL GetWindowRect(HWND hwnd, RECT* rect) {
  WindowState* state = DuiLib::detail::FindWindowState(hwnd);
  if (state == nullptr || rect == nullptr) return 0;
  *rect = state->rect;
  return 1;
}

BOOL GetClientRect(HWND hwnd, RECT* rect) {
  WindowState* state = DuiLib::detail::FindWindowState(hwnd);
  if (state == nullptr || rect == nullptr) return 0;
  *rect = RECT{0, 0, state->rect.right - state->rect.left, state->rect.bottom - state->rect.top};
  return 1;
}

BOOL ClientToScreen(HWND hwnd, POINT* point) {
  WindowState* state = DuiLib::detail::FindWindowState(hwnd);
  if (state == nullptr || point == nullptr) return 0;
  // Screen coordinates are client coordinates plus the window's origin, since there is no frame
  // offset.
  point->x += state->rect.left;
  point->y += state->rect.top;
  return 1;
}

BOOL ScreenToClient(HWND hwnd, POINT* point) {
  WindowState* state = DuiLib::detail::FindWindowState(hwnd);
  if (state == nullptr || point == nullptr) return 0;
  point->x -= state->rect.left;
  point->y -= state->rect.top;
  return 1;
}

BOOL SetForegroundWindow(HWND hwnd) {
  WindowState* state = DuiLib::detail::FindWindowState(hwnd);
  if (state == nullptr) return 0;
  if (state->native) state->native->Present();
  return 1;
}

HWND GetForegroundWindow() {
  // The first live window whose native window has focus; headless windows never count.
  for (const HWND hwnd : DuiLib::detail::LiveWindows()) {
    WindowState* state = DuiLib::detail::FindWindowState(hwnd);
    if (state != nullptr && state->native && state->native->HasFocus()) return hwnd;
  }
  return nullptr;
}

HWND GetWindowOwner(HWND hwnd) {
  WindowState* state = DuiLib::detail::FindWindowState(hwnd);
  // The owner is reported only while it is still live.
  return state != nullptr && IsWindow(state->owner) ? state->owner : nullptr;
}

long GetWindowLongW(HWND hwnd, int index) {
  WindowState* state = DuiLib::detail::FindWindowState(hwnd);
  if (state == nullptr) return 0;
  if (index == GWL_STYLE) return static_cast<long>(state->style);
  if (index == GWL_EXSTYLE) return static_cast<long>(state->ex_style);
  return 0;
}

long SetWindowLongW(HWND hwnd, int index, long value) {
  WindowState* state = DuiLib::detail::FindWindowState(hwnd);
  if (state == nullptr) return 0;
  constexpr DWORD kLayerBits = WS_VISIBLE | WS_MAXIMIZE | WS_MINIMIZE;
  const long old = GetWindowLongW(hwnd, index);
  if (index == GWL_STYLE) {
    // The visible, maximised and minimised bits keep their current values, since ShowWindow alone
    // changes them: clearing WS_VISIBLE here leaves a shown window shown.
    state->style = (static_cast<DWORD>(value) & ~kLayerBits) | (state->style & kLayerBits);
  } else if (index == GWL_EXSTYLE) {
    state->ex_style = static_cast<DWORD>(value);
    if (state->native) state->native->SetToolWindow((state->ex_style & WS_EX_TOOLWINDOW) != 0);
  }
  // The previous value; other indexes change nothing and return 0.
  return old;
}

HWND SetCapture(HWND hwnd) {
  const HWND previous = GetCapture();
  WindowState* state = DuiLib::detail::FindWindowState(hwnd);
  // A stale or dying window takes nothing, and asking again for the current holder is a no-op that
  // returns it.
  if (state == nullptr || state->destroying || previous == hwnd) return previous;
  // Set before the old holder's WM_CAPTURECHANGED, so its handler sees the new holder through
  // GetCapture.
  DuiLib::capture_window = hwnd;
  if (previous != nullptr) {
    if (WindowState* old = DuiLib::detail::FindWindowState(previous); old && old->native) {
      old->native->Ungrab();
    }
    DuiLib::detail::Deliver(previous, WM_CAPTURECHANGED, 0, reinterpret_cast<LPARAM>(hwnd));
  }
  // The old window's handler may have taken the capture back, or ended this window.
  state = DuiLib::detail::FindWindowState(hwnd);
  // The pointer is grabbed only if this window still holds the capture and has a native window.
  if (state != nullptr && DuiLib::capture_window == hwnd && state->native) state->native->Grab();
  return previous;
}

BOOL ReleaseCapture() {
  DuiLib::detail::DropCapture(GetCapture());
  return 1;
}

HWND GetCapture() {
  // The capture belongs to the UI thread; other threads neither see nor change it.
  if (!DuiLib::IsUiThread()) return nullptr;
  // A stale holder is forgotten here rather than when it went.
  if (DuiLib::capture_window != nullptr && !IsWindow(DuiLib::capture_window)) {
    DuiLib::capture_window = nullptr;
  }
  return DuiLib::capture_window;
}

HWND FindWindowW(const char* class_name, const char* title) {
  for (HWND hwnd : DuiLib::detail::LiveWindows()) {
    WindowState* state = DuiLib::detail::FindWindowState(hwnd);
    // Windows being destroyed are skipped; the first match in LiveWindows order wins.
    if (state == nullptr || state->destroying) continue;
    if (class_name != nullptr && state->class_name != class_name) continue;
    if (title != nullptr && state->title != title) continue;
    return hwnd;
  }
  return nullptr;
}

BOOL GetCursorPos(POINT* point) {
  if (point == nullptr) return 0;
  // Real input: ask the X server; messages made by the program: where they said the mouse was.
  *point = DuiLib::DisplayOpen() && DuiLib::last_mouse_native ? DuiLib::PointerPosition()
                                                              : DuiLib::last_mouse_screen;
  return 1;
}

short GetKeyState(int virtual_key) {
  if (virtual_key < 0 || virtual_key >= static_cast<int>(DuiLib::keys_down.size())) return 0;
  // 0x8000 as a short is negative, the only bit this sets; there is no toggle bit.
  return DuiLib::keys_down[virtual_key] ? static_cast<short>(0x8000) : 0;
}
