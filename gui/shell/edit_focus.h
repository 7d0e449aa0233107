#pragma once

// Edits show where the typing goes: the frame of the focused edit turns the accent colour and
// goes back to grey when the focus leaves. The frame is the edit's own border, or the border of
// its parent when that is named "..._frame" (an edit with a suffix inside one frame).

namespace DuiLib {
struct TNotifyUI;
}

namespace ombrelwnd {

constexpr unsigned kEditFrameColour = 0xFFDDDDDD;
constexpr unsigned kEditFocusColour = 0xFF3FD1BE;

// For "setfocus" and "killfocus" from an edit; other notifications are left alone.
void ShowEditFocus(const DuiLib::TNotifyUI& msg);

}  // namespace ombrelwnd
