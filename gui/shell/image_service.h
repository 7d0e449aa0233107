#pragma once

// The one way a window shows a picture from the network: bind a button to the picture's
// address and cache name. A cached picture is decoded at once off the UI thread; another is
// downloaded first (see DownloadImage). Either way the picture comes back through the window's
// queue decoded to fit the box, and the button shows it if it is still there; until then, and
// when the picture never comes or is refused, it keeps the placeholder. UI thread only.

#include <string>

#include "core/net/http_client.h"
#include "gui/platform/win_types.h"

namespace DuiLib {
class CButtonUI;
}

namespace ombrelwnd {

struct PictureSource {
  std::string url;         // where to fetch it when not cached; "" fetches nothing
  std::string cache_name;  // the name it is cached under (see ImageCachePath)
};

// `box`: the size the picture is shown at, in layout pixels; the picture is fitted inside it.
// `placeholder`: set first, when not empty.
void ShowPicture(
    HWND hwnd, DuiLib::CButtonUI* button, const PictureSource& source, SIZE box,
    const std::string& placeholder = std::string(),
    ombrel::HttpClient::Priority priority = ombrel::HttpClient::Priority::kInteractive);

// A person's picture (their header_url; "" keeps the placeholder), in its 40 x 40 form.
PictureSource AvatarSource(const std::string& header_url);

// The skin's picture of a person who has none (or whose picture has not come yet).
inline constexpr char kDefaultAvatarImage[] = "main/avatar_default.png";

// When a picture is asked for: at once, or the first time its button is drawn (the rows of a
// list of thousands ask for those the user scrolls to, not for every member's at each build).
enum class PictureWhen { kNow, kWhenDrawn };

// A person's picture on `button`, fitted to the button's fixed size, over `placeholder` ("":
// over what the button shows now).
void ShowAvatar(HWND hwnd, DuiLib::CButtonUI* button, const std::string& header_url,
                const std::string& placeholder = kDefaultAvatarImage,
                PictureWhen when = PictureWhen::kNow);

}  // namespace ombrelwnd
