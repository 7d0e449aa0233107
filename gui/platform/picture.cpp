#include "gui/platform/picture.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "gui/platform/button.h"
#include "gui/platform/message_loop.h"
#include "gui/platform/paint_manager.h"
#include "gui/platform/picture_codec.h"

namespace DuiLib {
namespace {

constexpr char kPictureKeyPrefix[] = "picture:";
// A thumbnail or an avatar is far smaller; a larger file is not read at all.
constexpr size_t kMaxPictureFileBytes = 64u << 20;
constexpr size_t kChunkBytes = 64u << 10;

std::atomic<int64_t> g_decoded{0};
std::atomic<int64_t> g_decoded_on_ui{0};
std::atomic<int64_t> g_refused{0};
std::atomic<int64_t> g_posted{0};

bool ReadPictureFile(const std::string& path, std::string* bytes) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  bytes->clear();
  // Room for the whole file at once (a larger one is refused unread); it may still grow.
  if (std::fseek(file, 0, SEEK_END) == 0) {
    const long size = std::ftell(file);
    if (size > static_cast<long>(kMaxPictureFileBytes)) {
      std::fclose(file);
      return false;
    }
    if (size > 0) bytes->reserve(static_cast<size_t>(size));
    std::rewind(file);
  }
  char buffer[kChunkBytes];
  bool ok = true;
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) {
    if (bytes->size() + n > kMaxPictureFileBytes) {
      ok = false;
      break;
    }
    bytes->append(buffer, n);
  }
  std::fclose(file);
  return ok;
}

struct PictureFree {
  void operator()(GdkPixbuf* picture) const {
    if (picture != nullptr) g_object_unref(picture);
  }
};

// Twice the box on a screen of scale 2; larger scales draw that picture enlarged.
int PictureScale(CPaintManagerUI* manager) { return std::clamp(manager->GetScaleFactor(), 1, 2); }

}  // namespace

void DeliverPicture(HWND hwnd, const std::string& key, const PicturePtr& picture) {
  CPaintManagerUI* manager = CPaintManagerUI::FromWindow(hwnd);
  if (manager == nullptr) return;
  std::vector<std::weak_ptr<CControlUI>> waiters =
      manager->TakePictureWaiters(key, picture != nullptr);
  if (picture == nullptr) return;  // refused: every waiter keeps its placeholder
  std::vector<CButtonUI*> buttons;
  for (const std::weak_ptr<CControlUI>& waiter : waiters) {
    if (auto* button = dynamic_cast<CButtonUI*>(waiter.lock().get())) buttons.push_back(button);
  }
  // Waiters that have all gone (a rebuilt list) want nothing; none at all means a picture let
  // go for room is wanted again by a button that still shows it.
  if (buttons.empty() && !waiters.empty()) return;
  manager->AddPicture(key, picture.get());
  for (CButtonUI* button : buttons) button->SetNormalImage(key);
  manager->Invalidate();
}

namespace {

// One thread decodes every window's pictures in turn, so that at most one large picture is
// being decoded at a time. It ends whenever nothing is left to decode (so none outlives the
// program's windows by more than the decode under way) and starts again with the next picture.
class DecoderThread {
 public:
  static DecoderThread& Instance() {
    // Never destroyed: the thread may be decoding while static objects go at exit.
    static DecoderThread* decoder = new DecoderThread;
    return *decoder;
  }

  void Queue(std::function<void()> job) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      jobs_.push_back(std::move(job));
      if (!started_) {
        started_ = true;
        std::thread([this] { Run(); }).detach();
      }
    }
  }

 private:
  void Run() {
    for (;;) {
      std::function<void()> job;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (jobs_.empty()) {
          started_ = false;
          return;
        }
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mutex_;
  std::deque<std::function<void()>> jobs_;
  bool started_ = false;
};

}  // namespace

std::string PictureFileType(const std::string& path) {
  std::string bytes;
  PictureFacts facts;
  return ReadPictureFile(path, &bytes) && ReadPictureFacts(bytes, &facts) ? facts.type
                                                                          : std::string();
}

GdkPixbuf* DecodePicture(const std::string& path, int max_width, int max_height) {
  std::string bytes;
  PictureFacts facts;
  GdkPixbuf* picture = nullptr;
  // The same check as at download: a file planted in the cache is no better trusted.
  if (ReadPictureFile(path, &bytes) && ReadPictureFacts(bytes, &facts)) {
    g_decoded.fetch_add(1);
    if (IsUiThread()) g_decoded_on_ui.fetch_add(1);
    picture = DecodePictureBytes(facts, bytes, max_width, max_height);
  }
  if (picture == nullptr) g_refused.fetch_add(1);
  return picture;
}

std::string PictureKey(const std::string& path, SIZE box, int scale) {
  return kPictureKeyPrefix + std::to_string(box.cx) + "x" + std::to_string(box.cy) + "@" +
         std::to_string(scale) + ":" + path;
}

bool IsPictureKey(const std::string& name) { return name.rfind(kPictureKeyPrefix, 0) == 0; }

std::string PicturePathOf(const std::string& name) {
  if (!IsPictureKey(name)) return std::string();
  const size_t colon = name.find(':', sizeof kPictureKeyPrefix - 1);
  return colon == std::string::npos ? std::string() : name.substr(colon + 1);
}

bool ShowHeldPicture(HWND hwnd, CButtonUI* button, const std::string& path, SIZE box) {
  CPaintManagerUI* manager = CPaintManagerUI::FromWindow(hwnd);
  if (manager == nullptr || button == nullptr || path.empty()) return false;
  const std::string key = PictureKey(path, box, PictureScale(manager));
  if (!manager->HasPicture(key)) return false;
  button->SetNormalImage(key);
  return true;
}

void ShowPictureFile(HWND hwnd, CButtonUI* button, const std::string& path, SIZE box, bool reload,
                     PictureDelivery delivery) {
  CPaintManagerUI* manager = CPaintManagerUI::FromWindow(hwnd);
  if (manager == nullptr || button == nullptr || path.empty()) return;
  const int scale = PictureScale(manager);
  const std::string key = PictureKey(path, box, scale);
  if (reload) manager->RemovePicture(key);
  if (ShowHeldPicture(hwnd, button, path, box)) return;
  const int width = std::max(1, static_cast<int>(box.cx)) * scale;
  const int height = std::max(1, static_cast<int>(box.cy)) * scale;
  if (!manager->AwaitPicture(key, button->GetWeakRef(), path, width, height, delivery)) return;
  detail::QueuePictureDecode(hwnd, key, path, width, height, delivery);
}

namespace detail {

void QueuePictureDecode(HWND hwnd, const std::string& key, const std::string& path, int width,
                        int height, const PictureDelivery& delivery) {
  DecoderThread::Instance().Queue([hwnd, key, path, width, height, delivery] {
    PicturePtr picture(DecodePicture(path, width, height), PictureFree{});
    if (delivery) {
      delivery(key, picture);
    } else {
      // A window gone by then drops the task, and the picture with it.
      PostTask(hwnd, [hwnd, key, picture] { DeliverPicture(hwnd, key, picture); });
    }
    g_posted.fetch_add(1);
  });
}

void QueuePictureJob(std::function<void()> job) { DecoderThread::Instance().Queue(std::move(job)); }

}  // namespace detail

PictureDecodeCounts GetPictureDecodeCounts() {
  return PictureDecodeCounts{g_decoded.load(), g_decoded_on_ui.load(), g_refused.load(),
                             g_posted.load()};
}

}  // namespace DuiLib
