// The layer's decoder threads: decoders still at work when the program exits find what they
// use still there.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "gui/platform/picture.h"
#include "gui/platform/picture_codec.h"
#include "tests/support/solid_png.h"

namespace {

namespace fs = std::filesystem;

constexpr auto kLimit = std::chrono::seconds(60);

// Set in the child of the exit test: a decoder keeps decoding while the program exits, and
// the child's folder goes at its very end.
std::atomic<bool> g_decoding_at_exit{false};
std::atomic<int64_t> g_decodes_at_exit{0};
char g_exit_folder[4096];

void DecodeAgain(const std::string& path) {
  DuiLib::detail::QueuePictureDecode(nullptr, path, path, 80, 50,
                                     [path](const std::string&, DuiLib::PicturePtr) {
                                       g_decodes_at_exit.fetch_add(1);
                                       DecodeAgain(path);
                                     });
}

bool DecodedAgain(int64_t times) {
  const int64_t until = g_decodes_at_exit.load() + times;
  const auto end = std::chrono::steady_clock::now() + kLimit;
  while (g_decodes_at_exit.load() < until) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// Called after every static object is destroyed (registered before any was made): lets the
// decoder go round a few more times, using what it uses.
void WatchDecoderAtExit() {
  if (!g_decoding_at_exit.load()) return;
  DecodedAgain(3);
  std::error_code error;
  fs::remove_all(g_exit_folder, error);
}
__attribute__((constructor(101))) void WatchExit() { std::atexit(WatchDecoderAtExit); }

// Under the address sanitizer a decoder reading what exit destroyed fails the child.
TEST(PictureDecodersDeathTest, ADecoderAtWorkWhileTheProgramExitsFindsWhatItUses) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // Removed by the watch at the very end.
        std::snprintf(g_exit_folder, sizeof g_exit_folder, "%s/ombrel-exit-XXXXXX",
                      fs::temp_directory_path().c_str());
        if (mkdtemp(g_exit_folder) == nullptr) std::_Exit(2);
        // A picture the user chose, refused for the run: remembered in memory.
        const std::string path = std::string(g_exit_folder) + "/mine.png";
        std::ofstream(path, std::ios::binary) << ombreltest::SolidPng(400, 250, 3);
        DuiLib::SetPictureDecodeBudgetForTesting(0);
        if (DuiLib::DecodePicture(path, 80, 50) != nullptr) std::_Exit(2);
        DuiLib::SetPictureDecodeBudgetForTesting(DuiLib::kMaxDecodeMilliseconds);
        g_decoding_at_exit = true;
        DecodeAgain(path);
        std::exit(DecodedAgain(3) ? 0 : 3);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
