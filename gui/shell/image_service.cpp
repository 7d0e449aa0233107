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
#include "gui/shell/window_messages.h"

namespace ombrelwnd {

namespace {

// UI thread only: where pictures were found or downloaded to, by cache name, so that a picture
// shown again (a list built again) goes straight to what the window holds decoded. A path is
// used for nothing else: a picture the window does not hold is looked for in the cache folder
// again, so a file removed meanwhile is fetched again. Bounded: past the bound it starts anew.
constexpr size_t kMaxKnownPaths = 4096;

std::unordered_map<std::string, std::string>& KnownPaths() {
  static auto* known = new std::unordered_map<std::string, std::string>;
  return *known;
}

void RememberPath(const std::string& cache_name, const std::string& path) {
  std::unordered_map<std::string, std::string>& known = KnownPaths();
  if (known.size() >= kMaxKnownPaths && known.count(cache_name) == 0) known.clear();
  known[cache_name] = path;
}

// Both records' file and control, so that one apply serves both.
const std::string& FileOf(const ImageLoadedInfo& info) { return info.file_path; }
const std::string& FileOf(const LoadedImagePath& info) { return info.path; }
DuiLib::CControlUI* ControlOf(const ImageLoadedInfo& info) { return info.Control(); }
DuiLib::CControlUI* ControlOf(const LoadedImagePath& info) { return info.Button(); }

template <typename Record>
void Apply(HWND hwnd, UINT message, LPARAM record) {
  std::unique_ptr<Record> info(reinterpret_cast<Record*>(record));
  if (info == nullptr) return;
  if (!info->key.empty()) {
    DuiLib::DeliverPicture(hwnd, info->key, info->picture);
    return;
  }
  RememberPath(info->cache_name, FileOf(*info));
  // A control gone meanwhile wants nothing: its picture is not even decoded.
  auto* button = dynamic_cast<DuiLib::CButtonUI*>(ControlOf(*info));
  if (button == nullptr) return;
  // The decoded picture comes back as the same message, naming the same control.
  const Record file = *info;
  auto delivery = [hwnd, message, file](const std::string& key, DuiLib::PicturePtr picture) {
    auto decoded = std::make_unique<Record>(file);
    decoded->key = key;
    decoded->picture = std::move(picture);
    PostMessageW(hwnd, message, 0, std::move(decoded));
  };
  DuiLib::ShowPictureFile(hwnd, button, FileOf(file), info->box, info->replaced, delivery);
}

// The record `message` calls for, posted to the window.
void PostFile(const PictureReceiver& to, const std::string& path,
              const std::weak_ptr<DuiLib::CControlUI>& control, const PictureRecord& service) {
  if (CarriesLoadedImagePath(to.message)) {
    auto info = std::make_unique<LoadedImagePath>();
    static_cast<PictureRecord&>(*info) = service;
    info->path = path;
    info->button = control;
    PostMessageW(to.window, to.message, 0, std::move(info));
    return;
  }
  auto info = std::make_unique<ImageLoadedInfo>();
  static_cast<PictureRecord&>(*info) = service;
  info->session_id = to.session_id;
  info->file_path = path;
  info->control = control;
  PostMessageW(to.window, to.message, 0, std::move(info));
}

}  // namespace

void ApplyImageLoaded(HWND hwnd, UINT message, LPARAM record) {
  if (CarriesLoadedImagePath(message)) return Apply<LoadedImagePath>(hwnd, message, record);
  Apply<ImageLoadedInfo>(hwnd, message, record);
}

void ShowPicture(const PictureReceiver& to, DuiLib::CButtonUI* button, const PictureSource& source,
                 SIZE box, const std::string& placeholder, ombrel::HttpClient::Priority priority) {
  if (button == nullptr) return;
  if (!placeholder.empty()) button->SetNormalImage(placeholder);
  if (source.cache_name.empty()) return;
  if (auto known = KnownPaths().find(source.cache_name);
      known != KnownPaths().end() &&
      DuiLib::ShowHeldPicture(to.window, button, known->second, box)) {
    return;
  }
  // The cache folder is looked at, and the download started, off the UI thread: a list of
  // thousands of rows does not wait on the file system (nor on downloads writing there). The
  // file comes back as the window's image message, for the button if it is still there.
  auto file_ready = [to, weak = button->GetWeakRef(), box, cache_name = source.cache_name](
                        const std::string& path, bool replaced) {
    PictureRecord service;
    service.cache_name = cache_name;
    service.box = box;
    service.replaced = replaced;
    PostFile(to, path, weak, service);
  };
  DuiLib::detail::QueuePictureJob([source, file_ready, priority] {
    const std::string cached = ImageCachePath(source.cache_name);
    if (FileExists(cached)) return file_ready(cached, false);
    if (cached.empty() || source.url.empty()) return;
    DownloadImage(
        source.url, source.cache_name,
        [file_ready](const std::string& path) { file_ready(path, true); }, priority);
  });
}

PictureSource AvatarSource(const std::string& header_url) {
  if (header_url.empty()) return PictureSource{};
  const std::string name = SizedImageName(header_url, 40, 40, 1);
  return PictureSource{ombrel::UrlUnder(kAvatarBaseUrl, name), name};
}

void ShowAvatar(const PictureReceiver& to, DuiLib::CButtonUI* button, const std::string& header_url,
                const std::string& placeholder, PictureWhen when) {
  if (button == nullptr) return;
  if (when == PictureWhen::kWhenDrawn) {
    if (!placeholder.empty()) button->SetNormalImage(placeholder);
    // The button owns the request and runs it while it draws, so it is still there then.
    button->RequestWhenFirstDrawn(
        [to, button, header_url] { ShowAvatar(to, button, header_url, std::string()); });
    return;
  }
  // A button the skin sizes by its layout alone takes the avatar's own 40 x 40.
  const int width = button->GetFixedWidth() > 0 ? button->GetFixedWidth() : 40;
  const int height = button->GetFixedHeight() > 0 ? button->GetFixedHeight() : 40;
  ShowPicture(to, button, AvatarSource(header_url), SIZE{width, height}, placeholder);
}

}  // namespace ombrelwnd
