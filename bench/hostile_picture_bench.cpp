// What one picture from the network costs the program: the time and the peak memory of the
// check a download goes through (PictureFileType) and of its decode for an 80 x 50 thumbnail
// (DecodePicture), for pictures made to attack a decoder (a PNG whose image data runs on with
// gigabytes of zeros, JPEGs of noise that ask the most of their decoder, a PNG whose zTXt
// chunks inflate to 1.5 GB, a progressive JPEG that repeats its last scan 2,000 times) and for
// the worst picture each walk allows (the largest of its kind the check takes), against an
// ordinary photograph and screenshot made in the same run; and how long an ordinary thumbnail
// asked for after as many of each as there are decoders, and after four times as many, waits
// for its decode. Then what a member who sends many costly pictures makes others wait: 64
// 16-bit PNGs of 158 KB (each within every bound) ahead of an ordinary photograph, in the
// program's own cache folder, at a first start and at the next; 80 pictures whose decode follows
// their compressed data around an ordinary thumbnail on screen, likewise; and the memory of
// eight cut progressive JPEGs of a few hundred bytes decoded at once.
//
// Each check and decode runs in a child process of its own ("<self> --child check|decode|after|
// after-all|burst|burst-all|together <file> <ordinary> <count>"), so that its peak memory (the
// growth of VmHWM) is its alone; a child that runs past the time limit is stopped and reported as
// such.
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench/bench_report.h"
#include "gui/platform/picture.h"
#include "gui/platform/picture_codec.h"
#include "tests/support/hostile_pictures.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kLimitSeconds = 150;

long PeakKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// The copies of the picture at `path` that a child is given: path.0, path.1, ...
std::string Copy(const std::string& path, int i) { return path + "." + std::to_string(i); }

// The wait of an ordinary thumbnail asked for just after `count` copies of the picture at
// `path` (after `older` of them and before the rest, shown on screen, where `older` is not
// negative). With `all`, returns only once every decode it asked for has ended, so that what
// they learnt is kept for the next start.
bool WaitAfter(const std::string& path, int count, const std::string& ordinary, int older, bool all,
               double* waited_ms) {
  struct Left {
    std::mutex mutex;
    std::condition_variable done;
    int left = 0;
  };
  auto left = std::make_shared<Left>();
  left->left = count;
  auto ask = [&](int i) {
    DuiLib::detail::QueuePictureDecode(nullptr, "hostile", Copy(path, i), 80, 50,
                                       [left](const std::string&, DuiLib::PicturePtr) {
                                         std::lock_guard<std::mutex> lock(left->mutex);
                                         if (--left->left == 0) left->done.notify_all();
                                       });
  };
  const int before = older < 0 ? count : std::min(older, count);
  const int64_t decoded = DuiLib::GetPictureDecodeCounts().decoded;
  for (int i = 0; i < before; ++i) ask(i);
  // Those asked for before it are being decoded when it is asked for (as many as costly ones
  // may take), as pictures that came a moment earlier.
  const int busy = std::min(before, DuiLib::PictureDecoderCount() - 1);
  const Clock::time_point busy_by = Clock::now() + std::chrono::seconds(10);
  while (DuiLib::GetPictureDecodeCounts().decoded - decoded < busy && Clock::now() < busy_by) {
    usleep(200);
  }
  auto arrived = std::make_shared<std::promise<bool>>();
  std::future<bool> done = arrived->get_future();
  const Clock::time_point start = Clock::now();
  DuiLib::detail::QueuePictureDecode(
      nullptr, "ordinary", ordinary, 80, 50,
      [arrived](const std::string&, DuiLib::PicturePtr picture) {
        arrived->set_value(picture != nullptr);
      },
      older < 0 ? DuiLib::detail::kOffScreen : DuiLib::detail::OnScreenAt(100, 10));
  for (int i = before; i < count; ++i) ask(i);
  const bool ok = done.get();
  *waited_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (all) {
    std::unique_lock<std::mutex> lock(left->mutex);
    left->done.wait(lock, [&] { return left->left == 0; });
  }
  return ok;
}

// Decodes `count` copies of the picture at `path` at once: whether every one was decoded.
bool DecodeTogether(const std::string& path, int count) {
  struct Left {
    std::mutex mutex;
    std::condition_variable done;
    int left;
    bool all = true;
  };
  auto left = std::make_shared<Left>();
  left->left = count;
  for (int i = 0; i < count; ++i) {
    DuiLib::detail::QueuePictureDecode(nullptr, "together", Copy(path, i), 80, 50,
                                       [left](const std::string&, DuiLib::PicturePtr picture) {
                                         std::lock_guard<std::mutex> lock(left->mutex);
                                         left->all = left->all && picture != nullptr;
                                         if (--left->left == 0) left->done.notify_all();
                                       });
  }
  std::unique_lock<std::mutex> lock(left->mutex);
  left->done.wait(lock, [&] { return left->left == 0; });
  return left->all;
}

// The processor time of the whole process (all its threads): on a busy machine it says what a
// picture costs better than the time that passed.
double CpuMs() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

int Child(const std::string& what, const std::string& path, const std::string& ordinary,
          int count) {
  const long before = PeakKb();
  const double cpu_start = CpuMs();
  const Clock::time_point start = Clock::now();
  bool ok = false;
  double waited_ms = -1;
  if (what == "after" || what == "after-all") {
    ok = WaitAfter(path, count, ordinary, -1, what == "after-all", &waited_ms);
  } else if (what == "burst" || what == "burst-all") {
    // 16 older, the ordinary picture on screen, and the rest newer.
    ok = WaitAfter(path, count, ordinary, 16, what == "burst-all", &waited_ms);
  } else if (what == "together") {
    ok = DecodeTogether(path, count);
  } else if (what == "check") {
    ok = !DuiLib::PictureFileType(path).empty();
  } else {
    GdkPixbuf* picture = DuiLib::DecodePicture(path, 80, 50);
    ok = picture != nullptr;
    if (picture != nullptr) g_object_unref(picture);
  }
  const double ms = waited_ms >= 0
                        ? waited_ms
                        : std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  std::printf("child ok=%d ms=%.1f cpu_ms=%.1f peak_kb=%ld\n", ok ? 1 : 0, ms, CpuMs() - cpu_start,
              PeakKb() - before);
  std::fflush(stdout);
  // Decoders may still be at work on the picture held back: they end with the process.
  _exit(0);
}

struct Cost {
  bool finished = false;
  bool ok = false;
  double ms = 0;
  double cpu_ms = 0;
  long peak_kb = 0;
};

Cost Run(const char* self, const std::string& what, const std::string& path,
         const std::string& ordinary = "-", int count = 0) {
  int pipe_fds[2];
  Cost cost;
  if (pipe(pipe_fds) != 0) return cost;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipe_fds[1], STDOUT_FILENO);
    close(pipe_fds[0]);
    execl(self, self, "--child", what.c_str(), path.c_str(), ordinary.c_str(),
          std::to_string(count).c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(pipe_fds[1]);
  const Clock::time_point end = Clock::now() + std::chrono::seconds(kLimitSeconds);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > end) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      close(pipe_fds[0]);
      return cost;
    }
    usleep(10000);
  }
  char line[256] = {};
  FILE* out = fdopen(pipe_fds[0], "r");
  int ok = 0;
  while (out != nullptr && std::fgets(line, sizeof line, out) != nullptr) {
    if (std::sscanf(line, "child ok=%d ms=%lf cpu_ms=%lf peak_kb=%ld", &ok, &cost.ms, &cost.cpu_ms,
                    &cost.peak_kb) == 4) {
      cost.finished = true;
      cost.ok = ok != 0;
    }
  }
  if (out != nullptr) std::fclose(out);
  return cost;
}

// `count` copies of the picture at `path`, as a child takes them (links to it where
// `linked`: the same bytes under other names, without their room on disk).
void MakeCopies(const std::string& path, int count, bool linked) {
  for (int i = 0; i < count; ++i) {
    std::filesystem::remove(Copy(path, i));
    if (linked) {
      std::filesystem::create_hard_link(path, Copy(path, i));
    } else {
      std::filesystem::copy_file(path, Copy(path, i));
    }
  }
}
void RemoveCopies(const std::string& path, int count) {
  for (int i = 0; i < count; ++i) std::filesystem::remove(Copy(path, i));
}

// The largest picture of its kind the check takes: made at `side` (its longer side), then
// smaller by a twentieth at a time.
std::string LargestTaken(const std::function<std::string(int side)>& make, int side,
                         int* taken_side) {
  for (; side > 16; side -= side / 20) {
    std::string bytes = make(side);
    if (DuiLib::ReadPictureFacts(bytes, nullptr)) {
      *taken_side = side;
      return bytes;
    }
  }
  *taken_side = 0;
  return std::string();
}

std::string Describe(const Cost& cost) {
  if (!cost.finished) return "stopped after " + std::to_string(kLimitSeconds) + " s";
  char text[160];
  std::snprintf(text, sizeof text, "%8.1f ms (%8.1f ms of processor) %8.1f MB  %s", cost.ms,
                cost.cpu_ms, cost.peak_kb / 1024.0, cost.ok ? "taken" : "refused");
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::strcmp(argv[1], "--child") == 0) {
    return Child(argv[2], argv[3], argv[4], std::atoi(argv[5]));
  }
  using namespace ombreltest;
  benchreport::Report report;
  TempDir dir;
  // The program's own cache folder, where a picture's file keeps its marks across starts.
  ScopedEnv cache_home("XDG_CACHE_HOME", (dir.path() / "cache").string());
  const std::filesystem::path cache = dir.path() / "cache" / "Ombrel" / "tmp";
  std::filesystem::create_directories(cache);
  const int decoders = DuiLib::PictureDecoderCount();
  report.Line("%d decoders", decoders);
  struct Case {
    std::string what;
    std::function<std::string()> make;  // made when its turn comes: some are large
  };
  std::vector<Case> cases;
  // The ordinary ones, against which the others are read.
  cases.push_back({"photograph-like JPEG 1600x1000 (baseline)",
                   [] { return JpegOf(1600, 1000, PhotoRows(1600, 1000), false, false, 90); }});
  cases.push_back(
      {"screenshot-like PNG 1600x1000", [] { return PngOf(1600, 1000, ScreenshotRows(1600)); }});
  // Made to hold a decoder up.
  cases.push_back({"PNG 100x100, image data running on with 1 GB of zeros",
                   [] { return TrailingDataPng(100, 100, 4'000, false); }});
  cases.push_back({"PNG 100x100, image data running on with 9.8 GB of zeros",
                   [] { return TrailingDataPng(100, 100, 38'000, false); }});
  cases.push_back({"JPEG 8192x4882 of noise, arithmetic-coded baseline",
                   [] { return JpegOf(8192, 4882, NoiseRows(8192), false, true, 100); }});
  cases.push_back({"JPEG 4096x8192 of noise, progressive",
                   [] { return JpegOf(4096, 8192, NoiseRows(4096), true, false, 100); }});
  cases.push_back({"JPEG 2048x2048 of noise, arithmetic-coded progressive",
                   [] { return JpegOf(2048, 2048, NoiseRows(2048), true, true, 100); }});
  cases.push_back({"PNG 100x100, 200 zTXt of 7.9 MB each",
                   [] { return TextBombPng(100, 100, 200, 7'900'000); }});
  cases.push_back({"progressive JPEG 8192x4880, last scan x2000",
                   [] { return WithLastScanRepeated(Jpeg(8192, 4880, true), 2000); }});
  cases.push_back({"16-bit PNG 5000x4000 of zero rows, Paeth-filtered",
                   [] { return PaethZeroPng(5000, 4000); }});
  // Their decoders' work follows their compressed data: each piece starts its tables anew.
  const std::vector<Case> by_data = {
      {"PNG 1600x1200 whose data starts with 9.2 MB of empty dynamic-code blocks",
       [] { return EmptyBlocksPng(1600, 1200, 8, 9'200'000); }},
      {"16-bit PNG 1200x1000 whose data starts with 9.2 MB of empty dynamic-code blocks",
       [] { return EmptyBlocksPng(1200, 1000, 16, 9'200'000); }},
      {"GIF of a 16x16 frame after 60 MB of clear codes",
       [] { return ClearCodesGif(16, 16, 60'000'000); }},
  };
  cases.insert(cases.end(), by_data.begin(), by_data.end());
  // The worst each walk allows: the largest pictures, with the most data their bounds take.
  cases.push_back(
      {"photograph-like PNG 6000x4000", [] { return PngOf(6000, 4000, PhotoRows(6000, 4000)); }});
  cases.push_back(
      {"screenshot-like PNG 8000x5000", [] { return PngOf(8000, 5000, ScreenshotRows(8000)); }});
  cases.push_back({"photograph-like JPEG 8000x5000, baseline",
                   [] { return JpegOf(8000, 5000, PhotoRows(8000, 5000), false, false, 95); }});
  cases.push_back({"JPEG 2800x2800 of noise, baseline",
                   [] { return JpegOf(2800, 2800, NoiseRows(2800), false, false, 100); }});
  cases.push_back({"JPEG 1400x1400 of noise, arithmetic-coded baseline",
                   [] { return JpegOf(1400, 1400, NoiseRows(1400), false, true, 100); }});
  cases.push_back({"GIF 8000x5000", [] { return Gif(8000, 5000, false, false); }});
  // Its one frame is decoded in full, however small its screen.
  cases.push_back({"GIF of a screen of one pixel and a frame of 8192x4882",
                   [] { return RunGif(1, 1, 8192, 4882); }});
  // Progressive ones, whose bounds (the coefficients kept, the weighted coded data) come before
  // the largest size: the largest the check takes of each kind.
  struct Largest {
    const char* what;
    int side;
    std::function<std::string(int side)> make;
  };
  const std::vector<Largest> largest = {
      {"photograph-like JPEG, progressive, 8:5", 8192,
       [](int side) {
         return JpegOf(side, side * 5 / 8, PhotoRows(side, side * 5 / 8), true, false, 95);
       }},
      {"JPEG of noise, progressive", 4096,
       [](int side) { return JpegOf(side, side, NoiseRows(side), true, false, 100); }},
      {"JPEG of noise, arithmetic-coded progressive", 2048,
       [](int side) { return JpegOf(side, side, NoiseRows(side), true, true, 100); }},
  };
  for (const Largest& kind : largest) {
    auto found = std::make_shared<std::string>();
    int side = 0;
    *found = LargestTaken(kind.make, kind.side, &side);
    char what[160];
    std::snprintf(what, sizeof what, "%s, %d wide: the largest the check takes", kind.what, side);
    cases.push_back({what, [found] { return *found; }});
  }

  const std::string ordinary = (dir.path() / "ordinary.jpg").string();
  std::ofstream(ordinary, std::ios::binary) << cases[0].make();
  double base_check = 1;
  double base_decode = 1;
  const int most_ahead = 4 * decoders;
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string path = (dir.path() / ("picture" + std::to_string(i))).string();
    std::ofstream(path, std::ios::binary) << cases[i].make();
    const Cost check = Run(argv[0], "check", path);
    const Cost decode = Run(argv[0], "decode", path);
    if (i == 0) {
      base_check = std::max(check.cpu_ms, 0.1);
      base_decode = std::max(decode.cpu_ms, 0.1);
    }
    report.Line("%s (%.0f KB on disk)", cases[i].what.c_str(),
                std::filesystem::file_size(path) / 1024.0);
    report.Line("  check:  %s  (processor time x%.1f the photograph's)", Describe(check).c_str(),
                check.cpu_ms / base_check);
    report.Line("  decode: %s  (processor time x%.1f the photograph's)", Describe(decode).c_str(),
                decode.cpu_ms / base_decode);
    if (i >= 2) {
      MakeCopies(path, most_ahead, true);
      for (int ahead : {decoders, most_ahead}) {
        const Cost after = Run(argv[0], "after", path, ordinary, ahead);
        report.Line("  an ordinary photograph asked for after %2d of it: %s", ahead,
                    Describe(after).c_str());
      }
      RemoveCopies(path, most_ahead);
    }
    std::filesystem::remove(path);
  }

  // One member's many costly pictures, each within every bound, downloaded into the cache.
  const std::string deep = (cache / "deep.png").string();
  std::ofstream(deep, std::ios::binary) << PaethZeroPng(5000, 4000);
  constexpr int kDeep = 64;
  MakeCopies(deep, kDeep, false);
  report.Line(
      "%d 16-bit PNGs 5000x4000 of %.0f KB each in the cache, then an ordinary "
      "photograph:",
      kDeep, std::filesystem::file_size(deep) / 1024.0);
  const std::string marks = (dir.path() / "cache" / "Ombrel" / "picture-marks").string();
  // The first start ends once every decode it started has ended: what they took is then kept.
  std::filesystem::remove(marks);
  for (const char* start : {"first start", "next start"}) {
    const Cost after = Run(argv[0], start[0] == 'f' ? "after-all" : "after", deep, ordinary, kDeep);
    report.Line("  %-11s: the photograph waits %s", start, Describe(after).c_str());
  }
  RemoveCopies(deep, kDeep);

  // A burst of each of those whose decode follows their data, in the cache, around an ordinary
  // thumbnail on screen: 16 asked for before it and 64 after; at a first start and the next.
  // The wait's median of three runs.
  constexpr int kBurst = 80;
  constexpr int kRuns = 3;
  for (const Case& kind : by_data) {
    const std::string path = (cache / "burst").string();
    const std::string bytes = kind.make();
    // Copies, each a file of its own; the largest as links, for their room on disk.
    const bool linked = bytes.size() > (16u << 20);
    report.Line("%s: 16 in the cache, an ordinary thumbnail on screen, 64 more:",
                kind.what.c_str());
    for (const char* start : {"first start", "next start"}) {
      std::vector<Cost> runs;
      for (int run = 0; run < kRuns; ++run) {
        if (start[0] == 'f') {
          // New files, of which nothing is known yet.
          std::filesystem::remove(marks);
          std::filesystem::remove(path);
          std::ofstream(path, std::ios::binary) << bytes;
          MakeCopies(path, kBurst, linked);
        }
        runs.push_back(
            Run(argv[0], start[0] == 'f' ? "burst-all" : "burst", path, ordinary, kBurst));
      }
      std::sort(runs.begin(), runs.end(), [](const Cost& a, const Cost& b) { return a.ms < b.ms; });
      report.Line("  %-11s: the thumbnail waits %s (median of %d; %.1f to %.1f ms)", start,
                  Describe(runs[kRuns / 2]).c_str(), kRuns, runs.front().ms, runs.back().ms);
    }
    RemoveCopies(path, kBurst);
    std::filesystem::remove(path);
  }

  // Pictures that ask for little work and much memory, all at once.
  const std::string cut = (dir.path() / "cut.jpg").string();
  std::ofstream(cut, std::ios::binary) << CutJpeg(5600, 3984, true);
  constexpr int kCut = 8;
  MakeCopies(cut, kCut, false);
  const Cost together = Run(argv[0], "together", cut, "-", kCut);
  report.Line("%d progressive JPEGs 5600x3984 cut after %.0f bytes, decoded at once: %s", kCut,
              static_cast<double>(std::filesystem::file_size(cut)), Describe(together).c_str());
  report.Line("  (the decoders hold %.1f MB together at most)",
              DuiLib::kMaxDecodingBytes / 1048576.0);
  RemoveCopies(cut, kCut);
  return 0;
}
