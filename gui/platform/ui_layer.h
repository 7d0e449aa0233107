#pragma once

// The window layer of the program, on GTK 3 (X11), cairo, pango and gdk-pixbuf. It keeps the
// names of the framework and system calls the program's windows are written against
// (namespace DuiLib for the framework classes, Win32-named free functions at global scope),
// but its inner working is its own:
//  - One UI thread runs every window. CPaintManagerUI::SetInstance opens the display; without
//    one, windows are built headless (no native window, everything else the same).
//  - CWindowWnd::ShowModal runs a nested GLib main loop until its window is destroyed; the quit
//    message ends every running loop, innermost first, and each loop takes its window with it.
//  - Every message from another thread, timer tick and the quit message go through one queue
//    attached to the main context (message_loop.h). Handles are serial numbers checked on every
//    use: a message for a window that has gone is dropped, and its record, when posted as a
//    std::unique_ptr, is freed; a sender waiting for such a window gets 0.
//  - Controls are drawn by the layer; text is UTF-8 everywhere, with a small markup whose
//    escape (EscapeMarkup) makes any text inert (markup.h).
//  - Every window's messages pass through the drop shadow (CWndShadow::ParentProc) before the
//    window's own handler.

#include "gui/platform/button.h"
#include "gui/platform/container.h"
#include "gui/platform/control.h"
#include "gui/platform/dialog_builder.h"
#include "gui/platform/dialogs.h"
#include "gui/platform/edit.h"
#include "gui/platform/label.h"
#include "gui/platform/list.h"
#include "gui/platform/list_container_element.h"
#include "gui/platform/markup.h"
#include "gui/platform/menu.h"
#include "gui/platform/message_loop.h"
#include "gui/platform/paint_manager.h"
#include "gui/platform/rich_edit.h"
#include "gui/platform/shadow.h"
#include "gui/platform/shell_open.h"
#include "gui/platform/text.h"
#include "gui/platform/win_types.h"
#include "gui/platform/window.h"
#include "gui/platform/window_impl_base.h"
