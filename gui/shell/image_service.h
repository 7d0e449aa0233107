#pragma once

// The one way a window shows a picture from the network: bind a button to the picture's
// address and cache name. A cached picture is decoded at once off the UI thread; another is
// downloaded first (see DownloadImage). Either way the picture comes back to the window as the
// window's own image message carrying the record its number calls for (an ImageLoadedInfo, or
// the file panels' LoadedImagePath), decoded to fit the box, and the
// window applies it with ApplyImageLoaded: the button shows it if it is still there; until
// then, and when the picture never comes or is refused, it keeps the placeholder. UI thread
// only.

#include <memory>
#include <string>
#include <utility>

#include "core/net/http_client.h"
#include "gui/platform/picture.h"
#include "gui/platform/win_types.h"

namespace DuiLib {
class CButtonUI;
class CControlUI;
}  // namespace DuiLib

namespace ombrelwnd {

// The service's own part of every image record: the file comes first (no key yet), and the
// window has it decoded off the UI thread for `box`; then the decoded picture comes under `key`
// (null: refused), for every control that waits for it.
struct PictureRecord {
  std::string cache_name;
  SIZE box{};
  bool replaced = false;  // downloaded anew: what was decoded from the old file is stale
  std::string key;
  DuiLib::PicturePtr picture;
};

// Tells a window that a picture is ready for one of its controls: the lParam of the window's
// image message, owned by the window once its handler has it (a window gone frees it).
struct ImageLoadedInfo : PictureRecord {
  // The conversation the picture belongs to, or "".
  std::string session_id;
  // The picture's file in the cache.
  std::string file_path;
  // The control that asked for it; expired once that control is destroyed.
  std::weak_ptr<DuiLib::CControlUI> control;

  // The control, or null when it has gone (a rebuilt list). UI thread only.
  DuiLib::CControlUI* Control() const { return control.lock().get(); }
};

// The file panels' record (their image messages, see CarriesLoadedImagePath), owned alike.
struct LoadedImagePath : PictureRecord {
  // The picture's file in the cache.
  std::string path;
  // The button that asked for it; expired once that button is destroyed.
  std::weak_ptr<DuiLib::CControlUI> button;

  // The button, or null when it has gone. UI thread only.
  DuiLib::CControlUI* Button() const { return button.lock().get(); }
};

// The handler of every window's image message: applies the record the message number calls
// for and frees it. UI thread.
void ApplyImageLoaded(HWND hwnd, UINT message, LPARAM record);

// Where a window's pictures go: the window, its own image message (see window_messages.h) and
// the conversation they belong to, where the window needs it.
struct PictureReceiver {
  PictureReceiver(HWND to_window, UINT to_message, std::string of_session = std::string())
      : window(to_window), message(to_message), session_id(std::move(of_session)) {}
  HWND window = nullptr;
  UINT message = 0;
  std::string session_id;
};

struct PictureSource {
  std::string url;         // where to fetch it when not cached; "" fetches nothing
  std::string cache_name;  // the name it is cached under (see ImageCachePath)
};

// `box`: the size the picture is shown at, in layout pixels; the picture is fitted inside it.
// `placeholder`: set first, when not empty.
void ShowPicture(
    const PictureReceiver& to, DuiLib::CButtonUI* button, const PictureSource& source, SIZE box,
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
void ShowAvatar(const PictureReceiver& to, DuiLib::CButtonUI* button, const std::string& header_url,
                const std::string& placeholder = kDefaultAvatarImage,
                PictureWhen when = PictureWhen::kNow);

}  // namespace ombrelwnd
