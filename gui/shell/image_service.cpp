#include "gui/shell/image_service.h"

#include <memory>

#include "core/net/url_utils.h"
#include "gui/platform/button.h"
#include "gui/platform/message_loop.h"
#include "gui/platform/picture.h"
#include "gui/shell/gui_constants.h"
#include "gui/shell/gui_utils.h"

namespace ombrelwnd {

void ShowPicture(HWND hwnd, DuiLib::CButtonUI* button, const PictureSource& source, SIZE box,
                 const std::string& placeholder, ombrel::HttpClient::Priority priority) {
  if (button == nullptr) return;
  if (!placeholder.empty()) button->SetNormalImage(placeholder);
  if (source.cache_name.empty()) return;
  const std::string cached = ImageCachePath(source.cache_name);
  if (FileExists(cached)) {
    DuiLib::ShowPictureFile(hwnd, button, cached, box);
    return;
  }
  if (cached.empty() || source.url.empty()) return;
  std::weak_ptr<DuiLib::CControlUI> weak = button->GetWeakRef();
  DownloadImage(
      source.url, source.cache_name,
      [hwnd, weak, box](const std::string& path) {
        // From an HTTP worker: the button is looked at only on the UI thread, in the window's
        // turn, and only while the window is there.
        DuiLib::PostTask(hwnd, [hwnd, weak, box, path] {
          if (auto* target = dynamic_cast<DuiLib::CButtonUI*>(weak.lock().get())) {
            DuiLib::ShowPictureFile(hwnd, target, path, box, /*reload=*/true);
          }
        });
      },
      priority);
}

PictureSource AvatarSource(const std::string& header_url) {
  if (header_url.empty()) return PictureSource{};
  const std::string name = SizedImageName(header_url, 40, 40, 1);
  return PictureSource{ombrel::UrlUnder(kAvatarBaseUrl, name), name};
}

void ShowAvatar(HWND hwnd, DuiLib::CButtonUI* button, const std::string& header_url,
                const std::string& placeholder) {
  if (button == nullptr) return;
  // A button the skin sizes by its layout alone takes the avatar's own 40 x 40.
  const int width = button->GetFixedWidth() > 0 ? button->GetFixedWidth() : 40;
  const int height = button->GetFixedHeight() > 0 ? button->GetFixedHeight() : 40;
  ShowPicture(hwnd, button, AvatarSource(header_url), SIZE{width, height}, placeholder);
}

}  // namespace ombrelwnd
