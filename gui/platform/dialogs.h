#pragma once

// The system's modal dialogs: the message box and the open-file chooser. Each runs a nested
// loop on the layer's loop until the user answers (the quit message ends it too, and goes on
// to the enclosing loops). Text is UTF-8. UI thread only.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "gui/platform/win_types.h"

// Shows `text` with an OK button (and a cancel button for MB_OKCANCEL), centred over `hwnd`'s
// window (null: over the program's window that has the keyboard, else its newest), with the
// caption as its title (null: "错误") in a title bar of its own, so it shows also where no
// window manager decorates windows. Returns IDOK when OK was pressed; for MB_OKCANCEL anything
// else (cancel, closing the box, no display) is IDCANCEL, otherwise IDOK (without a display the
// text can only be written to the log). The open-file chooser below is placed and titled the
// same way.
int MessageBoxW(HWND hwnd, const char* text, const char* caption, UINT type);

constexpr DWORD OFN_NOCHANGEDIR = 0x00000008;
constexpr DWORD OFN_PATHMUSTEXIST = 0x00000800;
constexpr DWORD OFN_FILEMUSTEXIST = 0x00001000;

// What GetOpenFileNameW reads and fills. Zero it before use (OPENFILENAMEW ofn{}).
struct OPENFILENAMEW {
  DWORD lStructSize;
  HWND hwndOwner;
  // Pairs of a description and a pattern ("*.png;*.jpg"; "*.*" is every file), each ending in
  // '\0', the list ending in an empty string.
  const char* lpstrFilter;
  DWORD nFilterIndex;  // the filter shown first, from 1
  char* lpstrFile;     // the chosen path (UTF-8), written here
  DWORD nMaxFile;      // bytes at lpstrFile, the closing '\0' included
  const char* lpstrTitle;
  DWORD Flags;
};

// Lets the user choose one existing file. TRUE with its full path in lpstrFile; FALSE when the
// user cancelled, there is no display, or the path does not fit in nMaxFile bytes (the buffer
// is then left as it was). Without OFN_NOCHANGEDIR the chosen file's folder becomes the
// current directory, as callers that open the file by its bare name rely on.
BOOL GetOpenFileNameW(OPENFILENAMEW* ofn);

namespace DuiLib {

// Tests: answer the dialogs in place of the user (headless too); null to stop.
using MessageBoxHook =
    std::function<int(HWND, const std::string& text, const std::string& caption, UINT type)>;
void SetMessageBoxHook(MessageBoxHook hook);

struct FileFilter {
  std::string description;
  std::vector<std::string> patterns;
};
// Given the filters and the index of the first one shown (from 0); returns the chosen path, or
// nothing for a cancel.
using OpenFileHook = std::function<std::optional<std::string>(const std::vector<FileFilter>&, int)>;
void SetOpenFileHook(OpenFileHook hook);

// The filter list of OPENFILENAMEW, read safely (stops at the list's end or a lone entry).
std::vector<FileFilter> ParseFileFilter(const char* filter);

}  // namespace DuiLib
