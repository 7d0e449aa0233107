#pragma once

// What a failed request of a window means to the person who made it.

#include <string>

namespace DuiLib {
class CContainerUI;
class CControlUI;
}  // namespace DuiLib

namespace ombrelwnd {

// Words for the error text a core callback gives: the service's error name ("INVALID_INPUT",
// "UNKNOWN ERROR 1234"), an HTTP status or transport failure, or a file the core could not
// read or send.
std::string RequestErrorWords(const std::string& error);

// The line a window says a failure on: shown with `text`, hidden when it is empty.
void ShowErrorLine(DuiLib::CControlUI* label, const std::string& text);

// Enables or disables the action button of every row of a result list, while one request of
// the window waits for its answer. Each item holds one row whose last control is that button.
void EnableRowActions(DuiLib::CContainerUI* list, bool enabled);

}  // namespace ombrelwnd
