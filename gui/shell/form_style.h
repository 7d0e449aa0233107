#pragma once

// How the controls of the sign-in forms show their state.
//
// Edits show where the typing goes: the frame of the focused edit turns the accent colour and
// goes back to grey when the focus leaves. The frame is the edit's own border, or the border of
// its parent when that is named "..._frame" (an edit with a suffix inside one frame).

#include <string>

namespace DuiLib {
class CButtonUI;
struct TNotifyUI;
}  // namespace DuiLib

namespace ombrelwnd {

constexpr unsigned kEditFrameColour = 0xFFDDDDDD;
constexpr unsigned kEditFocusColour = 0xFF3FD1BE;

// For "setfocus" and "killfocus" from an edit; other notifications are left alone.
void ShowEditFocus(const DuiLib::TNotifyUI& msg);

// A form's main button while its request is under way: `text` in grey on white, deaf to the
// mouse; otherwise `text` in white on the accent colour. A null button is left alone.
void ShowButtonBusy(DuiLib::CButtonUI* button, bool busy, const std::string& text);

}  // namespace ombrelwnd
