// What one picture from the network costs the program: the time and the peak memory of the
// check a download goes through (PictureFileType) and of its decode for an 80 x 50 thumbnail
// (DecodePicture), for pictures made to attack a decoder (a PNG whose image data runs on with
// gigabytes of zeros, JPEGs of noise that ask the most of their decoder, a PNG whose zTXt
// chunks inflate to 1.5 GB, a progressive JPEG that repeats its last scan 2,000 times) and for
// the worst picture each walk allows, against an ordinary photograph and screenshot made in
// the same run; and how long an ordinary thumbnail queued after each waits for its decode.
//
// Each check and decode runs in a child process of its own ("<self> --child check|decode|after
// <file>"), so that its peak memory (the growth of VmHWM) is its alone; a child that runs past
// the time limit is stopped and reported as such.
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_report.h"
#include "gui/platform/picture.h"
#include "tests/support/hostile_pictures.h"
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

// The wait of an ordinary thumbnail queued for decoding just after the picture at `path`.
bool WaitAfter(const std::string& path, const std::string& ordinary) {
  auto arrived = std::make_shared<std::promise<bool>>();
  std::future<bool> done = arrived->get_future();
  DuiLib::detail::QueuePictureDecode(nullptr, "hostile", path, 80, 50,
                                     [](const std::string&, DuiLib::PicturePtr) {});
  DuiLib::detail::QueuePictureDecode(nullptr, "ordinary", ordinary, 80, 50,
                                     [arrived](const std::string&, DuiLib::PicturePtr picture) {
                                       arrived->set_value(picture != nullptr);
                                     });
  return done.get();
}

// The processor time of the whole process (all its threads): on a busy machine it says what a
// picture costs better than the time that passed.
double CpuMs() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

int Child(const std::string& what, const std::string& path, const std::string& ordinary) {
  const long before = PeakKb();
  const double cpu_start = CpuMs();
  const Clock::time_point start = Clock::now();
  bool ok = false;
  if (what == "after") {
    ok = WaitAfter(path, ordinary);
  } else if (what == "check") {
    ok = !DuiLib::PictureFileType(path).empty();
  } else {
    GdkPixbuf* picture = DuiLib::DecodePicture(path, 80, 50);
    ok = picture != nullptr;
    if (picture != nullptr) g_object_unref(picture);
  }
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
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
         const std::string& ordinary = "-") {
  int pipe_fds[2];
  Cost cost;
  if (pipe(pipe_fds) != 0) return cost;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipe_fds[1], STDOUT_FILENO);
    close(pipe_fds[0]);
    execl(self, self, "--child", what.c_str(), path.c_str(), ordinary.c_str(),
          static_cast<char*>(nullptr));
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

std::string Describe(const Cost& cost) {
  if (!cost.finished) return "stopped after " + std::to_string(kLimitSeconds) + " s";
  char text[160];
  std::snprintf(text, sizeof text, "%8.1f ms (%8.1f ms of processor) %8.1f MB  %s", cost.ms,
                cost.cpu_ms, cost.peak_kb / 1024.0, cost.ok ? "taken" : "refused");
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--child") == 0) return Child(argv[2], argv[3], argv[4]);
  using namespace ombreltest;
  benchreport::Report report;
  TempDir dir;
  struct Case {
    const char* what;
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
  // The worst each walk allows: the largest pictures, with the most data their bounds take.
  cases.push_back(
      {"photograph-like PNG 6000x4000", [] { return PngOf(6000, 4000, PhotoRows(6000, 4000)); }});
  cases.push_back(
      {"screenshot-like PNG 8000x5000", [] { return PngOf(8000, 5000, ScreenshotRows(8000)); }});
  cases.push_back({"photograph-like JPEG 8000x5000, baseline",
                   [] { return JpegOf(8000, 5000, PhotoRows(8000, 5000), false, false, 95); }});
  cases.push_back({"photograph-like JPEG 8192x4880, progressive",
                   [] { return JpegOf(8192, 4880, PhotoRows(8192, 4880), true, false, 95); }});
  cases.push_back({"JPEG 2800x2800 of noise, baseline",
                   [] { return JpegOf(2800, 2800, NoiseRows(2800), false, false, 100); }});
  cases.push_back({"JPEG 1600x1600 of noise, progressive",
                   [] { return JpegOf(1600, 1600, NoiseRows(1600), true, false, 100); }});
  cases.push_back({"JPEG 1400x1400 of noise, arithmetic-coded baseline",
                   [] { return JpegOf(1400, 1400, NoiseRows(1400), false, true, 100); }});
  cases.push_back({"JPEG 1000x1000 of noise, arithmetic-coded progressive",
                   [] { return JpegOf(1000, 1000, NoiseRows(1000), true, true, 100); }});
  cases.push_back({"GIF 8000x5000", [] { return Gif(8000, 5000, false, false); }});

  const std::string ordinary = (dir.path() / "ordinary.jpg").string();
  std::ofstream(ordinary, std::ios::binary) << cases[0].make();
  double base_check = 1;
  double base_decode = 1;
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string path = (dir.path() / ("picture" + std::to_string(i))).string();
    std::ofstream(path, std::ios::binary) << cases[i].make();
    const Cost check = Run(argv[0], "check", path);
    const Cost decode = Run(argv[0], "decode", path);
    if (i == 0) {
      base_check = std::max(check.cpu_ms, 0.1);
      base_decode = std::max(decode.cpu_ms, 0.1);
    }
    report.Line("%s (%.0f KB on disk)", cases[i].what, std::filesystem::file_size(path) / 1024.0);
    report.Line("  check:  %s  (processor time x%.1f the photograph's)", Describe(check).c_str(),
                check.cpu_ms / base_check);
    report.Line("  decode: %s  (processor time x%.1f the photograph's)", Describe(decode).c_str(),
                decode.cpu_ms / base_decode);
    if (i >= 2) {
      const Cost after = Run(argv[0], "after", path, ordinary);
      report.Line("  an ordinary photograph queued after it: %s", Describe(after).c_str());
    }
    std::filesystem::remove(path);
  }
  return 0;
}
