// What one picture from the network costs the program: the time and the peak memory of the
// check a download goes through (PictureFileType) and of its decode for an 80 x 50 thumbnail
// (DecodePicture), for pictures made to attack a decoder (a PNG whose zTXt chunks inflate to
// 1.5 GB, a progressive JPEG that repeats its last scan 2,000 times) and for large pictures of
// the layer's largest size, against an ordinary photo-sized JPEG in the same run.
//
// Each check and decode runs in a child process of its own ("<self> --child check|decode
// <file>"), so that its peak memory (the growth of VmHWM) is its alone; a child that runs past
// the time limit is stopped and reported as such.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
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

int Child(const std::string& what, const std::string& path) {
  const long before = PeakKb();
  const Clock::time_point start = Clock::now();
  bool ok = false;
  if (what == "check") {
    ok = !DuiLib::PictureFileType(path).empty();
  } else {
    GdkPixbuf* picture = DuiLib::DecodePicture(path, 80, 50);
    ok = picture != nullptr;
    if (picture != nullptr) g_object_unref(picture);
  }
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  std::printf("child ok=%d ms=%.1f peak_kb=%ld\n", ok ? 1 : 0, ms, PeakKb() - before);
  return 0;
}

struct Cost {
  bool finished = false;
  bool ok = false;
  double ms = 0;
  long peak_kb = 0;
};

Cost Run(const char* self, const std::string& what, const std::string& path) {
  int pipe_fds[2];
  Cost cost;
  if (pipe(pipe_fds) != 0) return cost;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipe_fds[1], STDOUT_FILENO);
    close(pipe_fds[0]);
    execl(self, self, "--child", what.c_str(), path.c_str(), static_cast<char*>(nullptr));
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
    if (std::sscanf(line, "child ok=%d ms=%lf peak_kb=%ld", &ok, &cost.ms, &cost.peak_kb) == 3) {
      cost.finished = true;
      cost.ok = ok != 0;
    }
  }
  if (out != nullptr) std::fclose(out);
  return cost;
}

std::string Describe(const Cost& cost) {
  if (!cost.finished) return "stopped after " + std::to_string(kLimitSeconds) + " s";
  char text[128];
  std::snprintf(text, sizeof text, "%8.1f ms %8.1f MB  %s", cost.ms, cost.peak_kb / 1024.0,
                cost.ok ? "taken" : "refused");
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--child") == 0) return Child(argv[2], argv[3]);
  benchreport::Report report;
  ombreltest::TempDir dir;
  struct Case {
    const char* what;
    std::string bytes;
  };
  std::vector<Case> cases;
  cases.push_back({"ordinary JPEG 1600x1000 (baseline)", ombreltest::Jpeg(1600, 1000, false)});
  cases.push_back(
      {"PNG 100x100, 200 zTXt of 7.9 MB each", ombreltest::TextBombPng(100, 100, 200, 7'900'000)});
  cases.push_back({"progressive JPEG 8192x4880, last scan x2000",
                   ombreltest::WithLastScanRepeated(ombreltest::Jpeg(8192, 4880, true), 2000)});
  cases.push_back({"PNG 8000x5000, one colour", ombreltest::SolidPng(8000, 5000, 0xC0)});
  cases.push_back({"JPEG 8000x5000, baseline", ombreltest::Jpeg(8000, 5000, false)});
  cases.push_back({"JPEG 8192x4880, progressive", ombreltest::Jpeg(8192, 4880, true)});
  cases.push_back({"JPEG 5600x3700, progressive", ombreltest::Jpeg(5600, 3700, true)});
  cases.push_back({"JPEG 4000x3000, progressive", ombreltest::Jpeg(4000, 3000, true)});
  cases.push_back({"GIF 8000x5000", ombreltest::Gif(8000, 5000, false, false)});

  double base_check = 1;
  double base_decode = 1;
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string path = (dir.path() / ("picture" + std::to_string(i))).string();
    std::ofstream(path, std::ios::binary) << cases[i].bytes;
    const Cost check = Run(argv[0], "check", path);
    const Cost decode = Run(argv[0], "decode", path);
    if (i == 0) {
      base_check = std::max(check.ms, 0.1);
      base_decode = std::max(decode.ms, 0.1);
    }
    report.Line("%s (%.0f KB on disk)", cases[i].what, cases[i].bytes.size() / 1024.0);
    report.Line("  check:  %s  (time x%.1f the ordinary one's)", Describe(check).c_str(),
                check.ms / base_check);
    report.Line("  decode: %s  (time x%.1f the ordinary one's)", Describe(decode).c_str(),
                decode.ms / base_decode);
  }
  return 0;
}
