#include "gui/platform/picture.h"

#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <utility>

#include "gui/platform/button.h"
#include "gui/platform/message_loop.h"
#include "gui/platform/paint_manager.h"
#include "gui/platform/picture_codec.h"
#include "gui/platform/shell_open.h"
#include "gui/platform/window.h"

namespace DuiLib {
namespace {

constexpr char kPictureKeyPrefix[] = "picture:";

std::atomic<int64_t> g_decoded{0};
std::atomic<int64_t> g_decoded_on_ui{0};
std::atomic<int64_t> g_refused{0};
std::atomic<int64_t> g_posted{0};
std::atomic<int64_t> g_overran{0};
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
    version_ = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
               std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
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
  // The file itself (its device and inode), its size and time of change: another file in its
  // place, or the file written anew, is another version.
  const std::string& version() const { return version_; }

 private:
  std::string path_;
  int fd_;
  size_t size_ = 0;
  std::string version_;
};

// What the program learnt of a picture file's decode, by a digest of its path and version: kept
// across starts for the program's own files (its cache and downloads), in a small file of marks
// of its own in its cache folder, which every file system keeps; nothing is written on the
// picture files, nor does a mark reach a file under another name (a link in the cache to a file
// elsewhere). Other files (a picture the user chose, to upload) are remembered for the run
// only. Only the program writes marks, from what its own decodes measured: the network sends
// bytes, never marks.
enum MarkKind : size_t {
  // A file whose decode ran out of time would only run out of time again: it is refused.
  kOutOfTime,
  // A file whose decode took long (kCostlyDecodeMilliseconds) takes long again: it waits with
  // the costly pictures before its decode at any size, whatever its structure predicts.
  kCostly,
  kMarkKinds
};
constexpr char kMarkLetters[kMarkKinds + 1] = "tc";
// Of each kind, kept and for the run alike: the oldest goes first.
constexpr size_t kMaxMarks = 2000;
constexpr char kMarksFile[] = "picture-marks";

class MarkSet {
 public:
  bool Has(MarkKind kind, const std::string& key) const { return sets_[kind].count(key) != 0; }
  bool Add(MarkKind kind, const std::string& key) {
    if (!sets_[kind].insert(key).second) return false;
    order_[kind].push_back(key);
    if (order_[kind].size() > kMaxMarks) {
      sets_[kind].erase(order_[kind].front());
      order_[kind].pop_front();
    }
    return true;
  }
  // Those of `newer` it lacks, after its own.
  void AddAll(const MarkSet& newer) {
    for (size_t kind = 0; kind < kMarkKinds; ++kind) {
      for (const std::string& key : newer.order_[kind]) Add(static_cast<MarkKind>(kind), key);
    }
  }
  void Clear() {
    for (size_t kind = 0; kind < kMarkKinds; ++kind) {
      sets_[kind].clear();
      order_[kind].clear();
    }
  }
  std::string Text() const {
    std::string text;
    for (size_t kind = 0; kind < kMarkKinds; ++kind) {
      for (const std::string& key : order_[kind]) {
        text += kMarkLetters[kind];
        text += ' ' + key + '\n';
      }
    }
    return text;
  }

 private:
  std::set<std::string> sets_[kMarkKinds];
  std::deque<std::string> order_[kMarkKinds];  // oldest first
};

// Never destroyed: a decoder thread may be reading them while static objects go at exit.
struct Marks {
  std::mutex mutex;
  std::string folder;  // the cache folder the kept marks were read from
  MarkSet kept;
  MarkSet run;
};

Marks& TheMarks() {
  static auto* marks = new Marks;
  return *marks;
}

// The program's cache folder: $XDG_CACHE_HOME/Ombrel, or ~/.cache/Ombrel.
std::string CacheFolder() {
  const char* cache = std::getenv("XDG_CACHE_HOME");
  if (cache != nullptr && cache[0] == '/') return std::string(cache) + "/Ombrel";
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') home = g_get_home_dir();
  return std::string(home) + "/.cache/Ombrel";
}

// The marks of the file of marks in `folder` added to `set` (those it holds already stay where
// they are).
void ReadMarksFile(const std::string& folder, MarkSet* set) {
  // Not blocking: a pipe planted there would hold the decoders until a writer came.
  const int fd =
      open((folder + "/" + kMarksFile).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  struct stat st;
  if (fd < 0) return;
  std::string text;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size < (1 << 20)) {
    text.resize(static_cast<size_t>(st.st_size));
    const ssize_t n = pread(fd, text.data(), text.size(), 0);
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  }
  close(fd);
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) break;  // a line cut short is no mark
    const std::string_view line(text.data() + at, end - at);
    at = end + 1;
    const char* letter = std::strchr(kMarkLetters, line.empty() ? '\0' : line[0]);
    if (line.size() != 2 + 64 || letter == nullptr || *letter == '\0' || line[1] != ' ' ||
        line.find_first_not_of("0123456789abcdef", 2) != std::string_view::npos) {
      continue;
    }
    set->Add(static_cast<MarkKind>(letter - kMarkLetters), std::string(line.substr(2)));
  }
}

// Under the lock: the kept marks of the cache folder in use, read at the first need (again
// when the folder changed).
MarkSet& KeptMarks(Marks& marks) {
  const std::string folder = CacheFolder();
  if (marks.folder == folder) return marks.kept;
  marks.folder = folder;
  marks.kept.Clear();
  ReadMarksFile(folder, &marks.kept);
  return marks.kept;
}

// Under the lock: the kept marks written anew, whole or not at all, readable by the user alone.
void WriteKeptMarks(Marks& marks) {
  if (g_mkdir_with_parents(marks.folder.c_str(), 0700) != 0) return;
  const std::string path = marks.folder + "/" + kMarksFile;
  std::string temporary = path + ".XXXXXX";
  const int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return;
  const std::string text = marks.kept.Text();
  bool written = fchmod(fd, 0600) == 0;
  for (size_t done = 0; written && done < text.size();) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    if (written) done += static_cast<size_t>(n);
  }
  // Not synced: a mark lost with the machine costs one slow decode again, while a decoder that
  // looks for marks would wait for the disk.
  written = close(fd) == 0 && written;
  if (!written || rename(temporary.c_str(), path.c_str()) != 0) unlink(temporary.c_str());
}

std::string MarkKey(const PictureFile& file) {
  const std::string named = file.path() + '\n' + file.version();
  gchar* digest = g_compute_checksum_for_string(G_CHECKSUM_SHA256, named.data(),
                                                static_cast<gssize>(named.size()));
  std::string key = digest != nullptr ? digest : named;
  g_free(digest);
  return key;
}

bool Marked(const PictureFile& file, MarkKind kind) {
  const std::string key = MarkKey(file);
  Marks& marks = TheMarks();
  std::lock_guard<std::mutex> lock(marks.mutex);
  return KeptMarks(marks).Has(kind, key) || marks.run.Has(kind, key);
}

void Mark(const PictureFile& file, MarkKind kind) {
  const bool own = WithinProgramFolders(file.path());
  const std::string key = MarkKey(file);
  Marks& marks = TheMarks();
  std::lock_guard<std::mutex> lock(marks.mutex);
  if (!own) {
    marks.run.Add(kind, key);
  } else if (KeptMarks(marks).Add(kind, key)) {
    // What another instance of the program kept since stays kept, older than this one's own.
    MarkSet merged;
    ReadMarksFile(marks.folder, &merged);
    merged.AddAll(marks.kept);
    marks.kept = std::move(merged);
    WriteKeptMarks(marks);
  }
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

// Never destroyed: a worker may be running while static objects go at exit. The file-system
// work that leads to a picture runs in turn on one thread of its own.
Workers& PictureJobs() {
  static Workers* jobs = new Workers(1);
  return *jobs;
}

// A decode that asks for more memory than this is costly too.
constexpr int64_t kMaxOrdinaryDecodeBytes = 8ll << 20;
// Costly decodes together leave room for an ordinary one.
constexpr int64_t kMaxCostlyDecodingBytes = kMaxDecodingBytes - kMaxOrdinaryDecodeBytes;
std::atomic<int64_t> g_costly_decode_ms{kCostlyDecodeMilliseconds};

int64_t ThreadCpuMicroseconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return int64_t{now.tv_sec} * 1'000'000 + now.tv_nsec / 1000;
}

// What the marks and the walk tell of a picture file before its decode for one size.
struct Sizing {
  bool taken = false;  // by the check a download goes through, and not out of time before
  PictureFacts facts;
  bool costly = false;
  bool remembered_costly = false;
  int64_t bytes = 0;  // the decode's memory (DecodeBytes)
};

Sizing SizeUp(const PictureFile& file, int max_width, int max_height) {
  Sizing sizing;
  // The same check as at download: a file planted in the cache is no better trusted.
  sizing.taken = file.ok() && !Marked(file, kOutOfTime) &&
                 ReadPictureFileFacts(file.fd(), file.size(), &sizing.facts);
  if (!sizing.taken) return sizing;
  sizing.bytes = DecodeBytes(sizing.facts, max_width, max_height);
  sizing.remembered_costly = Marked(file, kCostly);
  sizing.costly = sizing.remembered_costly || sizing.bytes > kMaxOrdinaryDecodeBytes ||
                  PredictedDecodeMicroseconds(sizing.facts) > kCostlyDecodeMilliseconds * 1000;
  return sizing;
}

// `watch` (may be null) is told when the decode has taken the costly decodes' time; when it
// stops the decode there it sets `stopped`, and the file is marked costly.
GdkPixbuf* DecodeSized(const PictureFile& file, const Sizing& sizing, int max_width, int max_height,
                       const DecodeWatch* watch = nullptr, bool* stopped = nullptr) {
  GdkPixbuf* picture = nullptr;
  bool halted = false;
  if (sizing.taken) {
    g_decoded.fetch_add(1);
    if (IsUiThread()) g_decoded_on_ui.fetch_add(1);
    bool timed_out = false;
    const int64_t start = ThreadCpuMicroseconds();
    picture = DecodePictureFile(sizing.facts, file.fd(), file.size(), max_width, max_height,
                                g_decode_budget_ms.load(), &timed_out, watch);
    const int64_t took = ThreadCpuMicroseconds() - start;
    halted = picture == nullptr && !timed_out && stopped != nullptr && *stopped;
    if (timed_out) {
      Mark(file, kOutOfTime);
    } else if (!sizing.remembered_costly &&
               (halted || took > g_costly_decode_ms.load() * 1000 * kDecodeTimeScale)) {
      Mark(file, kCostly);
    }
  }
  if (picture == nullptr && !halted) g_refused.fetch_add(1);
  return picture;
}

using detail::kOffScreen;

struct DecodeJob {
  HWND hwnd = nullptr;
  std::string key;
  std::string path;
  int width = 0;
  int height = 0;
  PictureDelivery delivery;
  uint64_t order = 0;              // of its request: the newest goes first
  int64_t on_screen = kOffScreen;  // its place on screen where shown: the first place goes first
  // Once its file has been read: the version read and what it told.
  bool sized = false;
  std::string version;
  Sizing sizing;
};

// Whether job `a` goes before job `b` in their lane: what is on screen first, in the order the
// reader sees it, then the newest request.
bool GoesBefore(const DecodeJob& a, const DecodeJob& b) {
  const bool a_shown = a.on_screen != kOffScreen;
  const bool b_shown = b.on_screen != kOffScreen;
  if (a_shown != b_shown) return a_shown;
  if (a_shown && a.on_screen != b.on_screen) return a.on_screen < b.on_screen;
  return a.order > b.order;
}

// The decoder threads. Pictures are decoded side by side where the machine has the cores: what
// is on screen first, in the order the reader sees it, then the newest request first (what the
// user looks at now); ordinary pictures before costly ones. Costly decodes take every decoder
// but one and all of the decoders' memory but what an ordinary decode needs, so that no number
// of costly pictures holds back an ordinary one; an ordinary decode that takes as long as a
// costly one (its structure told otherwise) goes on as a costly one, and leaves its decoder to
// the ordinary pictures, or where costly ones already take their share, waits with them. All
// decodes under way hold kMaxDecodingBytes at most together (each its DecodeBytes): one that
// does not fit waits. The picture waiting longest goes next once kMostPassedOver decodes have
// started before it, and until it has room nothing starts that would take it, so that no stream
// of newer or ordinary pictures holds it back for good (a user's own large photo still
// appears).
// A thread ends whenever nothing is left that it may run (so none outlives the program's
// windows by more than the decode under way).
class Decoders {
 public:
  explicit Decoders(size_t costly_most) : costly_most_(costly_most), most_(costly_most + 1) {}

  void Queue(DecodeJob job) {
    std::lock_guard<std::mutex> lock(mutex_);
    job.order = ++orders_;
    Insert(ordinary_, std::move(job));
    StartThread();
  }

  size_t most() const { return most_; }
  int64_t most_bytes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return most_bytes_;
  }

 private:
  using Lane = std::deque<DecodeJob>;  // in the order its jobs go (GoesBefore)
  // Held while a job's file is read, before its decode's memory is known: the window on it.
  static constexpr int64_t kSizingBytes = 512 << 10;
  // Starts before the job waiting longest gets its turn: the pictures of a screen or two.
  static constexpr int kMostPassedOver = 16;

  void Run() {
    for (bool running = false, costly_slot = false;;) {
      DecodeJob job;
      bool costly = false;
      bool longest = false;
      int64_t held = 0;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (running) --(costly_slot ? costly_running_ : ordinary_running_);
        running = costly_slot = false;
        Lane::iterator at;
        Lane* lane = Next(&at);
        if (lane == nullptr) {
          --threads_;
          return;
        }
        Lane::iterator oldest;
        longest = lane == Longest(&oldest) && at == oldest;
        job = std::move(*at);
        lane->erase(at);
        costly = costly_slot = lane == &costly_;
        ++(costly ? costly_running_ : ordinary_running_);
        running = true;
        held = Bytes(job);
        Hold(held, costly);
        StartThread();
      }
      PictureFile file(job.path);
      if (!job.sized || job.version != file.version()) {
        job.sizing = SizeUp(file, job.width, job.height);
        job.version = file.version();
        job.sized = true;
        std::lock_guard<std::mutex> lock(mutex_);
        if (job.sizing.taken && (job.sizing.costly != costly || !Regrow(&held, job, costly))) {
          // Its turn comes again in its own lane, with room for it; only read, it passed no
          // job over.
          Hold(-held, costly);
          Insert(job.sizing.costly ? costly_ : ordinary_, std::move(job));
          continue;
        }
      }
      {
        // Every decode that starts but that of the job waiting longest passes it over.
        std::lock_guard<std::mutex> lock(mutex_);
        passed_over_ = longest ? 0 : passed_over_ + 1;
      }
      // An ordinary decode that takes as long as a costly one: see Overran.
      bool stopped = false;
      DecodeWatch watch;
      if (!costly) {
        watch.after_ms = g_costly_decode_ms.load();
        watch.passed = [&] {
          std::lock_guard<std::mutex> lock(mutex_);
          stopped = !Overran(held, &costly);
          costly_slot = costly;
          return !stopped;
        };
      }
      PicturePtr picture(
          DecodeSized(file, job.sizing, job.width, job.height, costly ? nullptr : &watch, &stopped),
          PictureFree{});
      {
        std::lock_guard<std::mutex> lock(mutex_);
        Hold(-held, costly);
        if (stopped && picture == nullptr) {
          // Its decode starts again, with the costly pictures.
          job.sizing.costly = job.sizing.remembered_costly = true;
          Insert(costly_, std::move(job));
        }
        StartThread();
      }
      if (stopped && picture == nullptr) continue;
      if (job.delivery) {
        job.delivery(job.key, picture);
      } else {
        // A window gone by then drops the task, and the picture with it.
        PostTask(job.hwnd,
                 [hwnd = job.hwnd, key = job.key, picture] { DeliverPicture(hwnd, key, picture); });
      }
      g_posted.fetch_add(1);
    }
  }

  // Under the lock from here on. An ordinary decode holding `held` has taken as long as a
  // costly one: it goes on as a costly one (`*costly` set), leaving its decoder's place to the
  // ordinary pictures, where costly decodes leave it a decoder and room; false where they take
  // their share: it stops, to wait with them.
  bool Overran(int64_t held, bool* costly) {
    g_overran.fetch_add(1);
    if (costly_running_ >= costly_most_ ||
        (costly_bytes_ != 0 && costly_bytes_ + held > kMaxCostlyDecodingBytes)) {
      return false;
    }
    --ordinary_running_;
    ++costly_running_;
    costly_bytes_ += held;
    *costly = true;
    StartThread();
    return true;
  }

  // Where the next job that may run now waits (at `at`), if any.
  Lane* Next(Lane::iterator* at) {
    // The job waiting longest, when its turn has come: it goes first, and what starts before it
    // leaves it room; but for one ordinary decode at a time, where the two fit together.
    Lane::iterator oldest;
    Lane* longest = passed_over_ >= kMostPassedOver ? Longest(&oldest) : nullptr;
    const DecodeJob* due = longest != nullptr ? &*oldest : nullptr;
    if (due != nullptr && (longest == &ordinary_ || costly_running_ < costly_most_) &&
        Fits(Bytes(*due), longest == &costly_)) {
      *at = oldest;
      return longest;
    }
    for (auto it = ordinary_.begin(); it != ordinary_.end(); ++it) {
      const int64_t beside_due = due == nullptr ? 0 : Bytes(*it) + Bytes(*due);
      if (Fits(Bytes(*it), false) &&
          (due == nullptr || bytes_ + beside_due <= kMaxDecodingBytes ||
           (ordinary_running_ == 0 && beside_due <= kMaxDecodingBytes))) {
        *at = it;
        return &ordinary_;
      }
    }
    if (due != nullptr || costly_running_ >= costly_most_) return nullptr;
    for (auto it = costly_.begin(); it != costly_.end(); ++it) {
      if (Fits(it->sizing.bytes, true)) {
        *at = it;
        return &costly_;
      }
    }
    return nullptr;
  }

  // The lane of the job that has waited longest of all (at `oldest`), if any job waits.
  Lane* Longest(Lane::iterator* oldest) {
    Lane* lane = nullptr;
    for (Lane* each : {&ordinary_, &costly_}) {
      for (auto it = each->begin(); it != each->end(); ++it) {
        if (lane == nullptr || it->order < (*oldest)->order) {
          lane = each;
          *oldest = it;
        }
      }
    }
    return lane;
  }

  static int64_t Bytes(const DecodeJob& job) { return job.sized ? job.sizing.bytes : kSizingBytes; }

  bool Fits(int64_t bytes, bool costly) const {
    if (bytes_ == 0) return true;  // alone, it takes what its own bounds allow
    if (bytes_ + bytes > kMaxDecodingBytes) return false;
    return !costly || costly_bytes_ == 0 || costly_bytes_ + bytes <= kMaxCostlyDecodingBytes;
  }

  void Hold(int64_t bytes, bool costly) {
    bytes_ += bytes;
    if (costly) costly_bytes_ += bytes;
    most_bytes_ = std::max(most_bytes_, bytes_);
  }

  // Holds the memory the job's decode needs in place of `held`, when it fits.
  bool Regrow(int64_t* held, const DecodeJob& job, bool costly) {
    Hold(-*held, costly);
    const bool fits = Fits(job.sizing.bytes, costly);
    *held = fits ? job.sizing.bytes : *held;
    Hold(*held, costly);
    return fits;
  }

  static void Insert(Lane& lane, DecodeJob job) {
    auto it = std::find_if(lane.begin(), lane.end(),
                           [&](const DecodeJob& queued) { return GoesBefore(job, queued); });
    lane.insert(it, std::move(job));
  }

  void StartThread() {
    Lane::iterator at;
    if (threads_ >= most_ || Next(&at) == nullptr) return;
    ++threads_;
    std::thread([this] { Run(); }).detach();
  }

  const size_t costly_most_;
  const size_t most_;
  std::mutex mutex_;
  Lane ordinary_;  // and those not read yet
  Lane costly_;
  uint64_t orders_ = 0;
  int passed_over_ = 0;  // decodes started since the job waiting longest last went
  size_t threads_ = 0;
  size_t costly_running_ = 0;
  size_t ordinary_running_ = 0;  // and jobs being read
  int64_t bytes_ = 0;
  int64_t costly_bytes_ = 0;
  int64_t most_bytes_ = 0;
};

// Never destroyed: a decoder may be running while static objects go at exit. At least two,
// so that one is always left to ordinary pictures.
Decoders& TheDecoders() {
  static Decoders* decoders = new Decoders(
      std::max<size_t>(1, std::clamp<size_t>(std::thread::hardware_concurrency() / 2, 1, 4) - 1));
  return *decoders;
}

}  // namespace

std::string PictureFileType(const std::string& path, bool* whole) {
  PictureFile file(path);
  PictureFacts facts;
  const bool taken = file.ok() && ReadPictureFileFacts(file.fd(), file.size(), &facts);
  if (whole != nullptr) *whole = taken && facts.whole;
  return taken ? facts.type : std::string();
}

GdkPixbuf* DecodePicture(const std::string& path, int max_width, int max_height) {
  PictureFile file(path);
  return DecodeSized(file, SizeUp(file, max_width, max_height), max_width, max_height);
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
  // Where the button is in the window's view now, if it is.
  int64_t on_screen = detail::kOffScreen;
  RECT client{};
  const RECT& pos = button->GetPos();
  if (button->IsVisible() && GetClientRect(hwnd, &client) && pos.right > pos.left &&
      pos.bottom > pos.top && pos.right > client.left && pos.left < client.right &&
      pos.bottom > client.top && pos.top < client.bottom) {
    on_screen = detail::OnScreenAt(pos.top - client.top, pos.left - client.left);
  }
  detail::QueuePictureDecode(hwnd, key, path, width, height, delivery, on_screen);
}

namespace detail {

void QueuePictureDecode(HWND hwnd, const std::string& key, const std::string& path, int width,
                        int height, const PictureDelivery& delivery, int64_t on_screen) {
  DecodeJob job;
  job.on_screen = on_screen;
  job.hwnd = hwnd;
  job.key = key;
  job.path = path;
  job.width = width;
  job.height = height;
  job.delivery = delivery;
  TheDecoders().Queue(std::move(job));
}

void QueuePictureJob(std::function<void()> job) { PictureJobs().Queue(std::move(job)); }

}  // namespace detail

void SetPictureDecodeBudgetForTesting(int64_t milliseconds) {
  g_decode_budget_ms.store(milliseconds);
}

void SetCostlyDecodeForTesting(int64_t milliseconds) { g_costly_decode_ms.store(milliseconds); }

void ForgetPictureMarksForTesting() {
  Marks& marks = TheMarks();
  std::lock_guard<std::mutex> lock(marks.mutex);
  marks.folder.clear();
  marks.kept.Clear();
  marks.run.Clear();
}

bool PictureKnownCostlyForTesting(const std::string& path) {
  PictureFile file(path);
  return file.ok() && Marked(file, kCostly);
}

PictureDecodeCounts GetPictureDecodeCounts() {
  return PictureDecodeCounts{g_decoded.load(), g_decoded_on_ui.load(),     g_refused.load(),
                             g_posted.load(),  TheDecoders().most_bytes(), g_overran.load()};
}

int PictureDecoderCount() { return static_cast<int>(TheDecoders().most()); }

}  // namespace DuiLib
