#pragma once

// The program's icon in the desktop's tray (notification area), its balloon notices, and the
// taskbar's attention for a window. UI thread only.
//
// An icon is named by its owner window and its id. Clicks on it reach the owner as the
// icon's callback message, posted: wParam the id, lParam the mouse message (WM_LBUTTONDOWN,
// WM_LBUTTONUP, WM_RBUTTONDOWN, WM_RBUTTONUP). An icon whose owner has gone is taken out of the
// tray at the next tray call or click.
//
// How the icon reaches the desktop is a TrayBackend, chosen when the icon is added: a
// StatusNotifierItem when a StatusNotifierWatcher is on the session bus (the desktop then shows
// the icon's menu itself, see SetTrayMenu), else GTK's status icon (the XEmbed system tray).
// Tests put a protocol of their own in their place with SetTrayBackendFactory. Balloon notices
// go to the desktop's notification service (org.freedesktop.Notifications on the session bus)
// and need nothing of the tray protocol.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gui/platform/menu.h"
#include "gui/platform/win_types.h"

typedef struct _GdkPixbuf GdkPixbuf;
typedef struct _GtkStatusIcon GtkStatusIcon;

// An icon image. LoadIconW(nullptr, nullptr) gives null: no icon, which the tray shows as an
// empty (transparent) image of the usual size, so the icon keeps its place.
struct IconRecord;
using HICON = IconRecord*;

constexpr UINT IMAGE_ICON = 1;
constexpr UINT LR_LOADFROMFILE = 0x0010;
constexpr UINT LR_DEFAULTSIZE = 0x0040;

// Reads an icon file (.ico, or any image gdk-pixbuf reads); a relative name is taken from the
// current folder. With cx and cy 0 (or LR_DEFAULTSIZE) the file's largest image is taken as it
// is; otherwise it is scaled to cx × cy. Null when the file cannot be read as an image.
HICON LoadImageW(std::nullptr_t instance, const std::string& name, UINT type, int cx, int cy,
                 UINT flags);
HICON LoadIconW(std::nullptr_t instance, std::nullptr_t name);
BOOL DestroyIcon(HICON icon);
// The icon's pixels (owned by the icon); null for a null icon.
GdkPixbuf* IconPixbuf(HICON icon);

// The tray record. Strings are UTF-8. cbSize is not looked at.
constexpr UINT NIF_MESSAGE = 0x01;
constexpr UINT NIF_ICON = 0x02;
constexpr UINT NIF_TIP = 0x04;
constexpr UINT NIF_INFO = 0x10;

constexpr DWORD NIIF_NONE = 0;
constexpr DWORD NIIF_INFO = 1;
constexpr DWORD NIIF_WARNING = 2;
constexpr DWORD NIIF_ERROR = 3;

struct NOTIFYICONDATAW {
  DWORD cbSize = sizeof(NOTIFYICONDATAW);
  HWND hWnd = nullptr;
  UINT uID = 0;
  UINT uFlags = 0;
  UINT uCallbackMessage = 0;
  HICON hIcon = nullptr;
  std::string szTip;
  std::string szInfo;       // balloon text
  UINT uTimeout = 0;        // balloon time-out, ms (0: the desktop's default)
  std::string szInfoTitle;  // balloon title
  DWORD dwInfoFlags = 0;    // NIIF_*: the balloon's icon
};

constexpr DWORD NIM_ADD = 0;
constexpr DWORD NIM_MODIFY = 1;
constexpr DWORD NIM_DELETE = 2;

// NIM_ADD puts a new icon in the tray (FALSE when the owner is not a live window, the icon is
// there already, or there is no display); NIM_MODIFY changes what uFlags names of an icon that
// is there; NIM_DELETE takes it out. Only the members that uFlags names are read: NIF_MESSAGE
// the callback message, NIF_ICON the icon (copied: the caller keeps its HICON), NIF_TIP the
// tooltip, NIF_INFO a balloon with szInfo, szInfoTitle, uTimeout and dwInfoFlags. A balloon is a
// notice of a change: a call that repeats the balloon of the icon's previous call does not show
// it again, so a record that keeps NIF_INFO set while it is sent for other reasons (a blinking
// icon) gives one notice, not one per call.
BOOL Shell_NotifyIconW(DWORD message, const NOTIFYICONDATAW* data);

// Taskbar attention: FLASHW_TRAY (or FLASHW_ALL) asks the desktop to mark the window as wanting
// attention (the urgency hint) until FLASHW_STOP; count and time-out are the desktop's to choose.
constexpr DWORD FLASHW_STOP = 0;
constexpr DWORD FLASHW_CAPTION = 0x01;
constexpr DWORD FLASHW_TRAY = 0x02;
constexpr DWORD FLASHW_ALL = FLASHW_CAPTION | FLASHW_TRAY;

struct FLASHWINFO {
  UINT cbSize = sizeof(FLASHWINFO);
  HWND hwnd = nullptr;
  DWORD dwFlags = 0;
  UINT uCount = 0;
  DWORD dwTimeout = 0;
};

// FALSE for a null record or a window that is not live. A window without a native window (the
// layer without a display) has nothing to mark; the call then succeeds and does nothing.
BOOL FlashWindowEx(const FLASHWINFO* info);

namespace DuiLib {

// What a backend reports of a click: a mouse message (WM_LBUTTONDOWN ...).
using TrayClick = std::function<void(UINT mouse_message)>;
// What a backend reports of the menu the desktop showed: the chosen item's command.
using TrayCommand = std::function<void(UINT_PTR command)>;

// One icon in the desktop's tray, as a tray protocol shows it.
class TrayBackend {
 public:
  virtual ~TrayBackend() = default;
  // Null: an empty image of the usual size.
  virtual void SetIcon(GdkPixbuf* pixbuf) = 0;
  virtual void SetTooltip(const std::string& text) = 0;
  // A balloon notice beside the icon. `timeout_ms` 0 leaves the time to the desktop.
  virtual void ShowBalloon(const std::string& title, const std::string& text, UINT timeout_ms,
                           DWORD icon_flags) = 0;
  // The menu of a protocol whose desktop shows the icon's menu itself; others ignore it.
  virtual void SetMenu(const std::vector<PopupMenuItem>& /*items*/, TrayCommand /*on_command*/) {}
  // Whether the desktop shows the icon now.
  virtual bool IsShown() const { return true; }
  // Whether clicks on the icon reach the program; false where the desktop only opens the menu.
  virtual bool ReportsClicks() const { return true; }
  // Where on the screen the latest click was, when the protocol tells.
  virtual bool LastClickPoint(POINT* /*point*/) const { return false; }
};

using TrayBackendFactory = std::function<std::unique_ptr<TrayBackend>(TrayClick on_click)>;

// The protocol of icons added from now on; an empty factory restores GTK's status icon.
void SetTrayBackendFactory(TrayBackendFactory factory);

// Whether the desktop shows the icon of owner and id now (a tray is there and holds it);
// false for an icon that was not added.
bool TrayIconShown(HWND owner, UINT id);
// Whether clicks on that icon reach its owner (false for an icon that was not added, and for a
// StatusNotifierItem, whose clicks open its menu).
bool TrayIconReportsClicks(HWND owner, UINT id);

// Where on the screen the latest click on that icon was, the pointer at that moment; false
// when the tray protocol does not tell (then the pointer is where GetCursorPos says).
bool TrayClickPoint(HWND owner, UINT id, POINT* point);

// The menu of the icon of owner and id where the desktop shows it itself: the chosen item's
// command reaches the owner as WM_COMMAND, posted, with the command in wParam. Where the icon
// reports its clicks instead, the owner shows its menu on a right click. FALSE for an icon
// that was not added.
BOOL SetTrayMenu(HWND owner, UINT id, const std::vector<PopupMenuItem>& items);

// GTK's status icon behind an icon of the tray (null when there is none, or when another
// backend shows it); for tests.
GtkStatusIcon* TrayStatusIcon(HWND owner, UINT id);

}  // namespace DuiLib
