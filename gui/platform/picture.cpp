#include "gui/platform/picture.h"

#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>

#include "gui/platform/button.h"
#include "gui/platform/message_loop.h"
#include "gui/platform/paint_manager.h"
#include "gui/platform/picture_codec.h"
#include "gui/platform/shell_open.h"

namespace DuiLib {
namespace {

constexpr char kPictureKeyPrefix[] = "picture:";

std::atomic<int64_t> g_decoded{0};
std::atomic<int64_t> g_decoded_on_ui{0};
std::atomic<int64_t> g_refused{0};
std::atomic<int64_t> g_posted{0};
std::atomic<int64_t> g_decode_budget_ms{kMaxDecodeMilliseconds};

// A picture file open for reading, of a size the layer reads at all; the walk and the decode
// read it through a small window, so none of it is held whole.
class PictureFile {
 public:
  explicit PictureFile(const std::string& path)
      : path_(path), fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    struct stat st;
    if (fd_ < 0 || fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
        static_cast<uint64_t>(st.st_size) > kMaxPictureFileBytes) {
      return;
    }
    size_ = static_cast<size_t>(st.st_size);
    version_ = std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
               std::to_string(st.st_mtim.tv_nsec);
  }
  ~PictureFile() {
    if (fd_ >= 0) close(fd_);
  }
  PictureFile(const PictureFile&) = delete;
  PictureFile& operator=(const PictureFile&) = delete;

  bool ok() const { return size_ > 0; }
  int fd() const { return fd_; }
  size_t size() const { return size_; }
  const std::string& path() const { return path_; }
  // Its size and time of change: another file in its place is another version.
  const std::string& version() const { return version_; }

 private:
  std::string path_;
  int fd_;
  size_t size_ = 0;
  std::string version_;
};

// A file whose decode ran out of time would only run out of time again: it is remembered as
// refused by a mark on the file itself, which lasts across starts and goes with the file (a
// new download is a new file), holding the version it was given for. Only the program's own
// files are marked: a picture the user chose (to upload) is theirs, not to be written on.
constexpr char kOutOfTimeMark[] = "user.ombrel.picture-out-of-time";

// Other files, and where the file system keeps no marks, are remembered for the run. Never
// destroyed: a decoder thread may be reading them while static objects go at exit.
struct OutOfTime {
  std::mutex mutex;
  std::set<std::string> files;  // path and version
};
constexpr size_t kMaxOutOfTime = 1000;

OutOfTime& RememberedOutOfTime() {
  static auto* out_of_time = new OutOfTime;
  return *out_of_time;
}

bool RanOutOfTime(const PictureFile& file) {
  char mark[128];
  const ssize_t n = fgetxattr(file.fd(), kOutOfTimeMark, mark, sizeof mark);
  if (n > 0 && std::string_view(mark, static_cast<size_t>(n)) == file.version()) return true;
  OutOfTime& run = RememberedOutOfTime();
  std::lock_guard<std::mutex> lock(run.mutex);
  return run.files.count(file.path() + "\n" + file.version()) != 0;
}

void MarkOutOfTime(const PictureFile& file) {
  const std::string& version = file.version();
  if (WithinProgramFolders(file.path()) &&
      fsetxattr(file.fd(), kOutOfTimeMark, version.data(), version.size(), 0) == 0) {
    return;
  }
  OutOfTime& run = RememberedOutOfTime();
  std::lock_guard<std::mutex> lock(run.mutex);
  if (run.files.size() >= kMaxOutOfTime) run.files.clear();
  run.files.insert(file.path() + "\n" + version);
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

// Threads that run jobs in turn, as many at once as allowed. Each ends whenever nothing is
// left to run (so none outlives the program's windows by more than the job under way) and
// starts again with the next job.
class Workers {
 public:
  explicit Workers(size_t most) : most_(most) {}

  void Queue(std::function<void()> job) {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(std::move(job));
    if (running_ < most_) {
      ++running_;
      std::thread([this] { Run(); }).detach();
    }
  }

 private:
  void Run() {
    for (;;) {
      std::function<void()> job;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (jobs_.empty()) {
          --running_;
          return;
        }
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  const size_t most_;
  std::mutex mutex_;
  std::deque<std::function<void()>> jobs_;
  size_t running_ = 0;
};

// Never destroyed: a worker may be running while static objects go at exit.
// Pictures are decoded side by side where the machine has the cores, so that one costly
// picture does not hold back every other; the file-system work that leads to a picture runs
// in turn on one thread of its own.
Workers& Decoders() {
  static Workers* decoders =
      new Workers(std::clamp<size_t>(std::thread::hardware_concurrency() / 2, 1, 4));
  return *decoders;
}
Workers& PictureJobs() {
  static Workers* jobs = new Workers(1);
  return *jobs;
}

}  // namespace

std::string PictureFileType(const std::string& path) {
  PictureFile file(path);
  PictureFacts facts;
  return file.ok() && ReadPictureFileFacts(file.fd(), file.size(), &facts) ? facts.type
                                                                           : std::string();
}

GdkPixbuf* DecodePicture(const std::string& path, int max_width, int max_height) {
  PictureFile file(path);
  PictureFacts facts;
  GdkPixbuf* picture = nullptr;
  // The same check as at download: a file planted in the cache is no better trusted.
  if (file.ok() && !RanOutOfTime(file) && ReadPictureFileFacts(file.fd(), file.size(), &facts)) {
    g_decoded.fetch_add(1);
    if (IsUiThread()) g_decoded_on_ui.fetch_add(1);
    bool timed_out = false;
    picture = DecodePictureFile(facts, file.fd(), file.size(), max_width, max_height,
                                g_decode_budget_ms.load(), &timed_out);
    if (timed_out) MarkOutOfTime(file);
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
  Decoders().Queue([hwnd, key, path, width, height, delivery] {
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

void QueuePictureJob(std::function<void()> job) { PictureJobs().Queue(std::move(job)); }

}  // namespace detail

void SetPictureDecodeBudgetForTesting(int64_t milliseconds) {
  g_decode_budget_ms.store(milliseconds);
}

PictureDecodeCounts GetPictureDecodeCounts() {
  return PictureDecodeCounts{g_decoded.load(), g_decoded_on_ui.load(), g_refused.load(),
                             g_posted.load()};
}

}  // namespace DuiLib
