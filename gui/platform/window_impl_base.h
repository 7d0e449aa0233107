#pragma once

// The base of the program's windows: a window whose content is a skin file, with a paint
// manager that draws it and reports its notifications to Notify. Derived windows name their
// class, skin folder and skin file, find their controls in InitWindow and react in Notify and
// HandleMessage (passing on what they do not consume).

#include <string>

#include "gui/platform/paint_manager.h"
#include "gui/platform/window.h"

namespace DuiLib {

class WindowImplBase : public CWindowWnd, public INotifyUI {
 public:
  WindowImplBase();
  ~WindowImplBase() override;

  CPaintManagerUI* GetPaintManager() { return &m_PaintManager; }

  // After the skin is built, from WM_CREATE.
  virtual void InitWindow();
  // Every notification of the window's controls. The base closes the window on a "click" of
  // a control named "close_btn" (Close(IDCANCEL)) and minimises it for "min_btn".
  void Notify(TNotifyUI& msg) override;

 protected:
  // A folder relative to the program's own folder, or an absolute one.
  virtual std::string GetSkinFolder() = 0;
  virtual std::string GetSkinFile() = 0;

  // WM_CREATE: loads the skin into the paint manager, gives the window the skin's size when
  // it was created without one, and calls InitWindow. Returns -1 (and the window is not
  // created) when the skin cannot be loaded.
  virtual LRESULT OnCreate(UINT msg, WPARAM wparam, LPARAM lparam, BOOL& handled);
  virtual void OnClick(TNotifyUI& msg);

  LRESULT HandleMessage(UINT msg, WPARAM wparam, LPARAM lparam) override;
  void OnFinalMessage(HWND hwnd) override;

  CPaintManagerUI m_PaintManager;
};

// The folder of the running program (no trailing slash).
std::string ProgramFolder();

}  // namespace DuiLib
