#pragma once

// The clipboard (the desktop's CLIPBOARD selection, through GTK) and a capture of the screen as
// a bitmap. UI thread only; without a display every call fails.
//
// As on the system the windows were written for, the clipboard is opened, emptied, given its
// data and closed; data may be set only while it is open. It holds one piece of data at a time:
// text (UTF-8) or a bitmap (offered to other programs as PNG and the other image types GTK
// knows). The program serves what it put on the clipboard for as long as it runs.

#include <string>

#include "gui/platform/win_types.h"

typedef struct _GdkPixbuf GdkPixbuf;

// A screen image. Free one that you keep with DeleteObject; one given to SetClipboardData
// belongs to the clipboard from then on.
struct BitmapRecord;
using HBITMAP = BitmapRecord*;

constexpr UINT CF_BITMAP = 2;
constexpr UINT CF_UNICODETEXT = 13;

// FALSE when the clipboard is already open, the owner is not null and not a live window, or
// there is no display.
BOOL OpenClipboard(HWND owner);
BOOL CloseClipboard();
// Takes the clipboard for this program with nothing on it. Only while open.
BOOL EmptyClipboard();
// Only while open and after EmptyClipboard. The bitmap is the clipboard's in every case (freed
// at once when it cannot be set), so the caller never frees it.
BOOL SetClipboardData(UINT format, HBITMAP bitmap);           // CF_BITMAP
BOOL SetClipboardData(UINT format, const std::string& text);  // CF_UNICODETEXT, UTF-8
// The clipboard's text, whichever program holds it (only while open). It waits for that
// program's answer, bounded by GTK, running the UI thread's loop meanwhile.
BOOL GetClipboardData(UINT format, std::string* text);  // CF_UNICODETEXT

// The screen: the area that all monitors together cover (the root window on X11).
constexpr int SM_XVIRTUALSCREEN = 76;
constexpr int SM_YVIRTUALSCREEN = 77;
constexpr int SM_CXVIRTUALSCREEN = 78;
constexpr int SM_CYVIRTUALSCREEN = 79;
// Only the four values above; 0 for anything else or without a display.
int GetSystemMetrics(int index);

// What the screen shows now in the rectangle (screen coordinates), as a new bitmap; null
// without a display or for an empty or off-screen rectangle (it is clipped to the screen).
HBITMAP CaptureScreen(int x, int y, int width, int height);
BOOL DeleteObject(HBITMAP bitmap);
// The bitmap's pixels (owned by the bitmap), and its size.
GdkPixbuf* BitmapPixbuf(HBITMAP bitmap);
SIZE BitmapSize(HBITMAP bitmap);
