#pragma once

// Native popup menus (GtkMenu) that return the chosen command: CreatePopupMenu, AppendMenuW
// (MF_STRING items), TrackPopupMenu with TPM_RETURNCMD, DestroyMenu. Handles are checked like
// window handles: a destroyed menu's handle is refused. TrackPopupMenu runs a nested loop on
// the layer's loop until the menu closes (the quit message closes it too, and goes on to the
// enclosing loops); without a display no menu can be shown and it returns 0. UI thread only.

#include <functional>
#include <string>
#include <vector>

#include "gui/platform/win_types.h"

struct MenuRecord;
using HMENU = MenuRecord*;

constexpr UINT MF_STRING = 0x0000;
constexpr UINT TPM_LEFTALIGN = 0x0000;
constexpr UINT TPM_RETURNCMD = 0x0100;

HMENU CreatePopupMenu();
// Adds an item with command `id` (non-zero) and UTF-8 text; only MF_STRING items are made.
BOOL AppendMenuW(HMENU menu, UINT flags, UINT_PTR id, const char* text);
BOOL DestroyMenu(HMENU menu);
// Shows the menu with its top-left corner at the screen point (x, y), over `hwnd`'s window,
// and returns the command of the item the user chose, 0 when the menu was dismissed. Only
// TPM_RETURNCMD menus are made (the program asks for nothing else); others return 0.
UINT_PTR TrackPopupMenu(HMENU menu, UINT flags, int x, int y, int reserved, HWND hwnd,
                        const RECT* unused);

namespace DuiLib {

struct PopupMenuItem {
  UINT_PTR id = 0;
  std::string text;
};

// Tests: answers TrackPopupMenu in place of the user (headless too); null to stop. It is given
// the menu's items and the screen point and returns the chosen command, or 0.
using PopupMenuChooser = std::function<UINT_PTR(const std::vector<PopupMenuItem>&, POINT)>;
void SetPopupMenuChooser(PopupMenuChooser chooser);

}  // namespace DuiLib
