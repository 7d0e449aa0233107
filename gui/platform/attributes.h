#pragma once

// Reading the attribute values of skin files and of SetAttribute / SetAttributeList.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gui/platform/win_types.h"

namespace DuiLib {

// "#RRGGBB" (opaque), "#AARRGGBB", or "0x" followed by 1 to 8 hexadecimal digits taken as the
// 0xAARRGGBB number itself. Anything else (also surrounding spaces) does not read.
std::optional<DWORD> ParseColor(std::string_view text);

// A decimal integer, optionally signed; nothing else around it.
std::optional<int> ParseInt(std::string_view text);

// "true" or "false".
std::optional<bool> ParseBool(std::string_view text);

// "cx,cy", two integers; spaces around each number are allowed.
std::optional<SIZE> ParseSize(std::string_view text);

// "left,top,right,bottom", four integers; spaces around each number are allowed.
std::optional<RECT> ParseRect(std::string_view text);

// An attribute list: name="value" pairs separated by spaces, values in double quotes (a value
// cannot hold a double quote). Nullopt when the text is not such a list.
std::optional<std::vector<std::pair<std::string, std::string>>> ParseAttributeList(
    std::string_view text);

}  // namespace DuiLib
