#include "gui/shell/image_service.h"

#include <memory>
#include <string>
#include <unordered_map>

#include "core/net/url_utils.h"
#include "gui/platform/button.h"
#include "gui/platform/message_loop.h"
#include "gui/platform/picture.h"
#include "gui/shell/gui_constants.h"
#include "gui/shell/gui_utils.h"

namespace ombrelwnd {

namespace {

// UI thread only: where pictures were found or downloaded to, by cache name, so that a picture
// shown again (a list built again) goes straight to the window's decoded pictures.
std::unordered_map<std::string, std::string>& KnownPaths() {
  static auto* known = new std::unordered_map<std::string, std::string>;
  return *known;
}

}  // namespace

void ShowPicture(HWND hwnd, DuiLib::CButtonUI* button, const PictureSource& source, SIZE box,
                 const std::string& placeholder, ombrel::HttpClient::Priority priority) {
  if (button == nullptr) return;
  if (!placeholder.empty()) button->SetNormalImage(placeholder);
  if (source.cache_name.empty()) return;
  if (auto known = KnownPaths().find(source.cache_name); known != KnownPaths().end()) {
    DuiLib::ShowPictureFile(hwnd, button, known->second, box);
    return;
  }
  // The cache folder is looked at, and the download started, off the UI thread: a list of
  // thousands of rows does not wait on the file system (nor on downloads writing there). The
  // picture comes back through the window's queue, to the button if it is still there.
  std::weak_ptr<DuiLib::CControlUI> weak = button->GetWeakRef();
  const std::string cache_name = source.cache_name;
  auto show = [hwnd, weak, box, cache_name](const std::string& path, bool reload) {
    DuiLib::PostTask(hwnd, [hwnd, weak, box, cache_name, path, reload] {
      KnownPaths()[cache_name] = path;
      if (auto* target = dynamic_cast<DuiLib::CButtonUI*>(weak.lock().get())) {
        DuiLib::ShowPictureFile(hwnd, target, path, box, reload);
      }
    });
  };
  DuiLib::detail::QueuePictureJob([source, show, priority] {
    const std::string cached = ImageCachePath(source.cache_name);
    if (FileExists(cached)) return show(cached, false);
    if (cached.empty() || source.url.empty()) return;
    DownloadImage(
        source.url, source.cache_name, [show](const std::string& path) { show(path, true); },
        priority);
  });
}

PictureSource AvatarSource(const std::string& header_url) {
  if (header_url.empty()) return PictureSource{};
  const std::string name = SizedImageName(header_url, 40, 40, 1);
  return PictureSource{ombrel::UrlUnder(kAvatarBaseUrl, name), name};
}

void ShowAvatar(HWND hwnd, DuiLib::CButtonUI* button, const std::string& header_url,
                const std::string& placeholder, PictureWhen when) {
  if (button == nullptr) return;
  if (when == PictureWhen::kWhenDrawn) {
    if (!placeholder.empty()) button->SetNormalImage(placeholder);
    // The button owns the request and runs it while it draws, so it is still there then.
    button->RequestWhenFirstDrawn(
        [hwnd, button, header_url] { ShowAvatar(hwnd, button, header_url, std::string()); });
    return;
  }
  // A button the skin sizes by its layout alone takes the avatar's own 40 x 40.
  const int width = button->GetFixedWidth() > 0 ? button->GetFixedWidth() : 40;
  const int height = button->GetFixedHeight() > 0 ? button->GetFixedHeight() : 40;
  ShowPicture(hwnd, button, AvatarSource(header_url), SIZE{width, height}, placeholder);
}

}  // namespace ombrelwnd
