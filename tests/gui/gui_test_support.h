#pragma once

// Shared by the desktop layer's tests: the X display (an Xvfb of the test program's own when
// there is none), waiting on the UI thread's loop, and pictures for a person to look at.

#include <cairo.h>

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

typedef struct _GtkWidget GtkWidget;

namespace guitest {

// True when an X display is open for the layer (CPaintManagerUI::SetInstance succeeded).
bool DisplayReady();

// Runs the UI thread's loop until `done` or the time is up; returns `done()`.
bool PumpUntil(const std::function<bool()>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(10));
// Runs the loop for a while (to show that something does not happen).
void PumpFor(std::chrono::milliseconds duration);

// Real input through the X server (XTEST): a click at a screen point (button 1 left, 3
// right), a key (a GDK key value) pressed or released for the focused window.
void FakeClick(long x_root, long y_root, unsigned button);
// The pointer moved to a screen point; a button pressed or released where the pointer is.
void FakeMotion(long x_root, long y_root);
void FakeButton(unsigned button, bool press);
// True while the pointer is grabbed, as a window being resized or moved holds it.
bool PointerGrabbed();
void FakeKey(unsigned keyval, bool press);
// The smallest size the GTK window tells the window manager it may be given (WM_NORMAL_HINTS,
// 0 x 0 when it names none); false when the window is not realised. UI thread.
bool MinSizeForWindowManager(GtkWidget* toplevel, int* width, int* height);

// A file under the build folder's artefacts, for a person to look at; its path is printed.
std::string ArtifactPath(const std::string& name);
// Writes the surface as a PNG artefact; returns its path.
std::string SavePng(cairo_surface_t* surface, const std::string& name);

// The leak checker's suppressions of the tests (GTK's own leaks), also for child programs.
const char* LeakSuppressions();

// Writes a w x h PNG of a soft gradient (a picture a person recognises in a screenshot) to
// `file`, making its folder; false when it cannot be written.
bool WriteGradientPng(const std::string& file, int w, int h);

// The program's skin folder in the source tree.
std::string ProgramSkinFolder();

// While it lives, stands in for the desktop where links open: records each URI the safe
// opener hands over (as opened) and each message box's text, answered with `answer`.
struct LinkOpenings {
  explicit LinkOpenings(int answer_with);
  ~LinkOpenings();
  LinkOpenings(const LinkOpenings&) = delete;
  LinkOpenings& operator=(const LinkOpenings&) = delete;
  void Clear();

  int answer;
  std::vector<std::string> opened;
  std::vector<std::string> asked;
};

// A D-Bus session bus of the test program's own (started before the tests, stopped after;
// DBUS_SESSION_BUS_ADDRESS points at it, so no test reaches a desktop's bus), and on it, from
// the first call on, an unlocked keyring of its own offering the Secret Service. False when
// either could not be started (desktop_session.cpp).
bool SessionBusReady();
bool SecretServiceReady();

// A program of the desktop (a window manager, a tray) that a test starts on its display; it is
// stopped when this goes, and ends with the test program if that is killed.
class DesktopProgram {
 public:
  explicit DesktopProgram(const std::vector<std::string>& argv);
  ~DesktopProgram();
  DesktopProgram(const DesktopProgram&) = delete;
  DesktopProgram& operator=(const DesktopProgram&) = delete;
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = 0;
};

// openbox managing the display's windows once it has taken them on (false when it did not come
// up in time); it reads the system's configuration, never the user's.
std::vector<std::string> WindowManagerCommand();
bool WindowManagerRunning();
// trayer, an XEmbed system tray; XEmbedTrayRunning once it owns the display's tray selection.
std::vector<std::string> XEmbedTrayCommand();
bool XEmbedTrayRunning();
// What a taskbar asks of the window manager for a toplevel: to minimise it (WM_CHANGE_STATE),
// or to show and activate it (_NET_ACTIVE_WINDOW).
void AskWindowManagerToMinimise(GtkWidget* toplevel);
void AskWindowManagerToActivate(GtkWidget* toplevel);

}  // namespace guitest
