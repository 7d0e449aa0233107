// The layer's decoder threads: the picture asked for last goes first, and no number of costly
// pictures (a long decode, by their structure or as their file took before, or much memory)
// holds back an ordinary one; decodes together stay within their memory; and decoders still at
// work when the program exits find what they use still there.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gui/platform/picture.h"
#include "gui/platform/picture_codec.h"
#include "tests/support/hostile_pictures.h"
#include "tests/support/scoped_env.h"
#include "tests/support/solid_png.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using ombreltest::TempDir;

constexpr auto kLimit = std::chrono::seconds(60);

// Deliveries that hold their decoder until released, as a long decode would; and what arrived.
class HeldDecoders {
 public:
  ~HeldDecoders() { Release(); }

  // Decodes `path` on a decoder, which its delivery then holds.
  void QueueHeld(const std::string& path) {
    DuiLib::detail::QueuePictureDecode(
        nullptr, path, path, 80, 50,
        [state = state_, released = released_](const std::string&, DuiLib::PicturePtr picture) {
          {
            std::lock_guard<std::mutex> lock(state->mutex);
            ++state->held;
            state->refused += picture == nullptr ? 1 : 0;
          }
          state->changed.notify_all();
          released.wait();
          std::lock_guard<std::mutex> lock(state->mutex);
          ++state->done;
          state->changed.notify_all();
        });
  }
  // Decodes `path`, and tells the order in which such pictures arrive.
  void Queue(const std::string& path) {
    DuiLib::detail::QueuePictureDecode(
        nullptr, path, path, 80, 50,
        [state = state_](const std::string& key, DuiLib::PicturePtr picture) {
          std::lock_guard<std::mutex> lock(state->mutex);
          state->arrived.push_back(key);
          state->refused += picture == nullptr ? 1 : 0;
          state->changed.notify_all();
        });
  }

  // Tells of `path`'s picture, decoded as asked for elsewhere.
  void Arrive(const std::string& path, const DuiLib::PicturePtr& picture) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->arrived.push_back(path);
    state_->refused += picture == nullptr ? 1 : 0;
    state_->changed.notify_all();
  }

  bool WaitHeld(int count) {
    return Wait([&] { return state_->held >= count; });
  }
  bool WaitArrived(size_t count) {
    return Wait([&] { return state_->arrived.size() >= count; });
  }
  bool WaitDone(int count) {
    return Wait([&] { return state_->done >= count; });
  }
  int held() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->held;
  }
  int refused() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->refused;
  }
  std::vector<std::string> arrived() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->arrived;
  }
  void Release() {
    if (!release_) return;
    release_->set_value();
    release_.reset();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    int held = 0;
    int done = 0;
    int refused = 0;
    std::vector<std::string> arrived;
  };
  template <typename Condition>
  bool Wait(Condition condition) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    return state_->changed.wait_for(lock, kLimit, condition);
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::unique_ptr<std::promise<void>> release_ = std::make_unique<std::promise<void>>();
  std::shared_future<void> released_ = release_->get_future().share();
};

// Ordinary pictures that keep coming, as while the user scrolls through pictures: each chain
// asks for its picture again as soon as it arrives, until stopped, so that some are always
// waiting for a decoder.
class OrdinaryStream {
 public:
  OrdinaryStream(int width, int height) {
    state_->width = width;
    state_->height = height;
  }
  ~OrdinaryStream() { Stop(); }

  void Start(const std::vector<std::string>& paths) {
    for (const std::string& path : paths) Ask(state_, path);
  }
  int refused() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->refused;
  }
  // True when `condition` held before `more` further pictures of the stream arrived.
  template <typename Condition>
  bool Before(int64_t more, Condition condition) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    const int64_t until = state_->decoded + more;
    state_->changed.wait_for(lock, kLimit, [&] { return condition() || state_->decoded >= until; });
    return condition();
  }
  // Every chain has stopped: no decode of the stream is asked for or under way.
  void Stop() {
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->stop = true;
    ASSERT_TRUE(state_->changed.wait_for(lock, kLimit, [&] { return state_->asked == 0; }));
  }
  bool WaitDecoded(int64_t count) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    return state_->changed.wait_for(lock, kLimit, [&] { return state_->decoded >= count; });
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    int width = 0;
    int height = 0;
    bool stop = false;
    int asked = 0;
    int64_t decoded = 0;
    int refused = 0;
  };
  static void Ask(const std::shared_ptr<State>& state, const std::string& path) {
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      ++state->asked;
    }
    DuiLib::detail::QueuePictureDecode(
        nullptr, path, path, state->width, state->height,
        [state, path](const std::string&, DuiLib::PicturePtr picture) {
          bool again = false;
          {
            std::lock_guard<std::mutex> lock(state->mutex);
            ++state->decoded;
            state->refused += picture == nullptr ? 1 : 0;
            --state->asked;
            again = !state->stop;
          }
          state->changed.notify_all();
          if (again) Ask(state, path);
        });
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

class PictureDecodersTest : public testing::Test {
 protected:
  // The pictures cached by the program: its own files, which keep marks.
  void SetUp() override { fs::create_directories(folder_); }
  // A case that stops early leaves the next its own threshold.
  void TearDown() override { DuiLib::SetCostlyDecodeForTesting(DuiLib::kCostlyDecodeMilliseconds); }

  std::string Plant(const std::string& name, const std::string& bytes) {
    const std::string path = (folder_ / name).string();
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // More costly pictures than there are decoders, and more.
  static int ManyCostly() { return 2 * DuiLib::PictureDecoderCount() + 1; }

  // The costly pictures take their decoders (which their deliveries hold), as many as may be;
  // the ordinary one asked for after them arrives meanwhile, on the decoder they leave free.
  static void ExpectOrdinaryBeforeCostly(const std::vector<std::string>& costly,
                                         const std::string& ordinary) {
    HeldDecoders decoders;
    for (const std::string& path : costly) decoders.QueueHeld(path);
    ASSERT_TRUE(decoders.WaitHeld(DuiLib::PictureDecoderCount() - 1));
    decoders.Queue(ordinary);
    EXPECT_TRUE(decoders.WaitArrived(1)) << "the ordinary picture waited behind costly ones";
    EXPECT_LT(decoders.held(), DuiLib::PictureDecoderCount());
    decoders.Release();
    ASSERT_TRUE(decoders.WaitDone(static_cast<int>(costly.size())));
    EXPECT_EQ(decoders.refused(), 0);
  }

  TempDir dir_;
  ombreltest::ScopedEnv cache_home_{"XDG_CACHE_HOME", (dir_.path() / "cache").string()};
  fs::path folder_ = dir_.path() / "cache" / "Ombrel" / "tmp";
};

// Whatever number of costly pictures came before, an ordinary one asked for after them is
// decoded beside them, by the decoder they leave free.
TEST_F(PictureDecodersTest, AnOrdinaryPictureGoesBeforeEveryCostlyOneAskedForBeforeIt) {
  struct Kind {
    const char* what;
    std::string bytes;
  };
  const std::vector<Kind> kinds = {
      // 150 KB within every bound; its rows ask for a tenth of a second and more.
      {"a long decode by its structure", ombreltest::PaethZeroPng(3000, 2000)},
      {"much memory: every coefficient of a cut progressive JPEG",
       ombreltest::CutJpeg(2000, 1500, true)},
      // 7 KB: a screen of one pixel, and a frame of 12 megapixels that is decoded all the same.
      {"a long decode in a GIF frame far larger than its screen",
       ombreltest::RunGif(1, 1, 4000, 3000)},
  };
  const std::string ordinary = Plant("ordinary.png", ombreltest::SolidPng(160, 100, 0x30));
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.what);
    std::vector<std::string> costly;
    for (int i = 0; i < ManyCostly(); ++i) {
      costly.push_back(Plant(std::to_string(i) + kind.what, kind.bytes));
    }
    ExpectOrdinaryBeforeCostly(costly, ordinary);
  }
}

TEST_F(PictureDecodersTest, ThePictureAskedForLastIsDecodedFirst) {
  // Every decoder but one held, then the one left busy with a picture of its own: three asked
  // for meanwhile come in the reverse order of their asking.
  const int decoders_count = DuiLib::PictureDecoderCount();
  HeldDecoders others;
  for (int i = 0; i < decoders_count - 1; ++i) {
    others.QueueHeld(Plant("held" + std::to_string(i) + ".png", ombreltest::SolidPng(16, 16, 9)));
  }
  ASSERT_TRUE(others.WaitHeld(decoders_count - 1));
  HeldDecoders last;
  last.QueueHeld(Plant("last.png", ombreltest::SolidPng(16, 16, 9)));
  ASSERT_TRUE(last.WaitHeld(1));
  HeldDecoders asked;
  std::vector<std::string> paths;
  for (const char* name : {"first.png", "second.png", "third.png"}) {
    paths.push_back(Plant(name, ombreltest::SolidPng(160, 100, 0x50)));
    asked.Queue(paths.back());
  }
  last.Release();
  ASSERT_TRUE(asked.WaitArrived(3));
  EXPECT_EQ(asked.arrived(), (std::vector<std::string>{paths[2], paths[1], paths[0]}));
  others.Release();
  ASSERT_TRUE(others.WaitDone(decoders_count - 1));
}

// A picture whose decode took long is known as costly at the next start, before its decode,
// however ordinary its structure; a file written anew is known by what it is now.
TEST_F(PictureDecodersTest, AFileThatTookLongIsKnownAsCostlyAtTheNextStart) {
  // Ordinary by their structure: screenshots of a few hundredths of a second.
  const std::string screenshot = ombreltest::PngOf(1600, 1000, ombreltest::ScreenshotRows(1600));
  std::vector<std::string> costly;
  for (int i = 0; i < ManyCostly(); ++i) {
    costly.push_back(Plant("took" + std::to_string(i) + ".png", screenshot));
  }
  const std::string rewritten = Plant("rewritten.png", ombreltest::SolidPng(160, 100, 8));
  // Each of them took long (every decode counts as long here).
  DuiLib::SetCostlyDecodeForTesting(0);
  for (const std::string& path : costly) {
    GdkPixbuf* picture = DuiLib::DecodePicture(path, 80, 50);
    ASSERT_NE(picture, nullptr);
    g_object_unref(picture);
  }
  GdkPixbuf* picture = DuiLib::DecodePicture(rewritten, 80, 50);
  ASSERT_NE(picture, nullptr);
  g_object_unref(picture);
  DuiLib::SetCostlyDecodeForTesting(DuiLib::kCostlyDecodeMilliseconds);
  // Kept for the next start.
  DuiLib::ForgetPictureMarksForTesting();
  for (const std::string& path : costly) EXPECT_TRUE(DuiLib::PictureKnownCostlyForTesting(path));
  std::ofstream(rewritten, std::ios::binary) << ombreltest::SolidPng(160, 100, 0x60) << "anew";
  ExpectOrdinaryBeforeCostly(costly, rewritten);
}

// Pictures whose decode follows their compressed data, not their pixels: each piece of it may
// make the decoder start its tables anew. They are costly from the first start, and at the
// next, as their decodes took long, known as such before any decode.
TEST_F(PictureDecodersTest, PicturesCostlyByTheirCompressedDataLeaveTheOrdinaryDecoderFree) {
  struct Kind {
    const char* what;
    std::string bytes;
  };
  const std::vector<Kind> kinds = {
      {"a PNG whose data starts with empty blocks of dynamic codes",
       ombreltest::EmptyBlocksPng(1600, 1200, 8, 9'200'000)},
      {"a 16-bit PNG whose data starts with empty blocks of dynamic codes",
       ombreltest::EmptyBlocksPng(1200, 1000, 16, 9'200'000)},
      {"a GIF frame of 16 x 16 after 60 MB of clear codes",
       ombreltest::ClearCodesGif(16, 16, 60'000'000)},
  };
  const std::string ordinary = Plant("ordinary.png", ombreltest::SolidPng(160, 100, 0x30));
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.what);
    const std::string first = Plant(std::string(kind.what) + ".0", kind.bytes);
    std::vector<std::string> costly{first};
    // Links: the same file under other names, as large as they are without their room on disk.
    for (int i = 1; i < ManyCostly(); ++i) {
      costly.push_back(first + "." + std::to_string(i));
      fs::create_hard_link(first, costly.back());
    }
    const int64_t overran = DuiLib::GetPictureDecodeCounts().overran;
    ExpectOrdinaryBeforeCostly(costly, ordinary);
    // Known as costly before their decodes: none took an ordinary decoder.
    EXPECT_EQ(DuiLib::GetPictureDecodeCounts().overran, overran);
    // A file of its own in the cache took long (each decode takes far longer than this): at the
    // next start it is known as costly.
    const std::string own = Plant(std::string(kind.what) + ".own", kind.bytes);
    DuiLib::SetCostlyDecodeForTesting(5);
    GdkPixbuf* picture = DuiLib::DecodePicture(own, 80, 50);
    DuiLib::SetCostlyDecodeForTesting(DuiLib::kCostlyDecodeMilliseconds);
    ASSERT_NE(picture, nullptr);
    g_object_unref(picture);
    DuiLib::ForgetPictureMarksForTesting();
    EXPECT_TRUE(DuiLib::PictureKnownCostlyForTesting(own));
    for (const std::string& path : costly) fs::remove(path);
    fs::remove(own);
  }
}

// An ordinary picture by its structure whose decode takes as long as a costly one goes on as a
// costly one, and leaves its decoder to the ordinary pictures at once: one asked for while four
// such decodes take every decoder arrives while all four are still held on their decoders
// (their deliveries wait until it has come, so the order holds however the threads are run).
TEST_F(PictureDecodersTest, AnOrdinaryDecodeThatTakesLongLeavesItsDecoderToTheOrdinaryPictures) {
  // Ordinary by their structure: some hundredths of a second each, counted as long here.
  const std::string slow = ombreltest::PaethZeroPng(1600, 1000);
  DuiLib::PictureFacts facts;
  ASSERT_TRUE(DuiLib::ReadPictureFacts(slow, &facts));
  ASSERT_LT(DuiLib::PredictedDecodeMicroseconds(facts), DuiLib::kCostlyDecodeMilliseconds * 1000);
  const std::string ordinary = Plant("ordinary.png", ombreltest::SolidPng(16, 16, 0x30));
  DuiLib::SetCostlyDecodeForTesting(1);
  const int64_t overran = DuiLib::GetPictureDecodeCounts().overran;
  const int64_t decoding = DuiLib::GetPictureDecodeCounts().decoded;
  const int count = DuiLib::PictureDecoderCount();
  HeldDecoders slow_decoders;
  std::vector<std::string> slow_paths;
  for (int i = 0; i < count; ++i) {
    slow_paths.push_back(Plant("slow" + std::to_string(i) + ".png", slow));
    slow_decoders.QueueHeld(slow_paths.back());
  }
  // Every decoder has begun a slow decode.
  const auto end = std::chrono::steady_clock::now() + kLimit;
  while (DuiLib::GetPictureDecodeCounts().decoded < decoding + count) {
    ASSERT_LT(std::chrono::steady_clock::now(), end);
    std::this_thread::yield();
  }
  HeldDecoders ordinary_decoder;
  ordinary_decoder.Queue(ordinary);
  EXPECT_TRUE(ordinary_decoder.WaitArrived(1)) << "the ordinary picture waited for a slow one";
  slow_decoders.Release();
  ASSERT_TRUE(slow_decoders.WaitDone(count));
  DuiLib::SetCostlyDecodeForTesting(DuiLib::kCostlyDecodeMilliseconds);
  EXPECT_EQ(DuiLib::GetPictureDecodeCounts().overran - overran, count);
  // All but one went on as costly decodes; the one that found the costly decoders taken began
  // again once one was free. With the ordinary picture: two decodes more than slow ones.
  EXPECT_EQ(DuiLib::GetPictureDecodeCounts().decoded - decoding, count + 2);
  EXPECT_EQ(slow_decoders.refused() + ordinary_decoder.refused(), 0);
  for (const std::string& path : slow_paths) {
    EXPECT_TRUE(DuiLib::PictureKnownCostlyForTesting(path));
  }
}

// Pictures on screen are decoded first, in the order the reader sees them, however many were
// asked for before and after them; then the newest first. Alike among costly pictures.
TEST_F(PictureDecodersTest, PicturesOnScreenGoFirstInTheirOrderThere) {
  struct Kind {
    const char* what;
    std::string bytes;
  };
  const std::vector<Kind> kinds = {
      {"ordinary", ombreltest::SolidPng(16, 16, 0x30)},
      {"costly", ombreltest::CutJpeg(2000, 1500, true)},
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.what);
    // Every decoder held but one, which takes the burst one picture at a time.
    const int decoders_count = DuiLib::PictureDecoderCount();
    HeldDecoders others;
    for (int i = 0; i < decoders_count - 1; ++i) {
      others.QueueHeld(Plant("held" + std::to_string(i), ombreltest::SolidPng(16, 16, 9)));
    }
    ASSERT_TRUE(others.WaitHeld(decoders_count - 1));
    HeldDecoders last;
    last.QueueHeld(Plant("last", ombreltest::SolidPng(16, 16, 9)));
    ASSERT_TRUE(last.WaitHeld(1));
    HeldDecoders burst;
    auto ask = [&](const std::string& name, int64_t on_screen) {
      const std::string path = Plant(std::string(kind.what) + name, kind.bytes);
      DuiLib::detail::QueuePictureDecode(
          nullptr, path, path, 80, 50,
          [&burst, path](const std::string&, DuiLib::PicturePtr picture) {
            burst.Arrive(path, picture);
          },
          on_screen);
      return path;
    };
    for (int i = 0; i < 16; ++i) ask("older" + std::to_string(i), DuiLib::detail::kOffScreen);
    // Asked for lower first, as a list filled from its end.
    const std::string lower = ask("lower", DuiLib::detail::OnScreenAt(300, 10));
    const std::string upper = ask("upper", DuiLib::detail::OnScreenAt(120, 10));
    std::string newest;
    for (int i = 0; i < 64; ++i)
      newest = ask("newer" + std::to_string(i), DuiLib::detail::kOffScreen);
    last.Release();
    ASSERT_TRUE(burst.WaitArrived(82));
    const std::vector<std::string> arrived = burst.arrived();
    EXPECT_EQ(arrived[0], upper);
    EXPECT_EQ(arrived[1], lower);
    EXPECT_EQ(arrived[2], newest);
    EXPECT_EQ(burst.refused(), 0);
    others.Release();
    ASSERT_TRUE(others.WaitDone(decoders_count - 1));
  }
}

// However many ordinary pictures keep coming, a costly one (a user's own large photo) is
// decoded among them, also when the ordinary ones in flight hold nearly all the memory it
// needs.
TEST_F(PictureDecodersTest, ACostlyPictureIsDecodedWhileOrdinaryPicturesKeepComing) {
  // Costly as its file took long before.
  const std::string took_long = Plant("took long.png", ombreltest::SolidPng(160, 100, 0x50));
  DuiLib::SetCostlyDecodeForTesting(0);
  GdkPixbuf* picture = DuiLib::DecodePicture(took_long, 80, 50);
  DuiLib::SetCostlyDecodeForTesting(DuiLib::kCostlyDecodeMilliseconds);
  ASSERT_NE(picture, nullptr);
  g_object_unref(picture);
  struct Kind {
    const char* what;
    std::string photo;
    std::string ordinary;
    SIZE box;  // of the ordinary pictures
  };
  const std::vector<Kind> kinds = {
      {"a file that took long", took_long, ombreltest::SolidPng(160, 100, 0x30), {80, 50}},
      // Ordinary pictures of some megabytes at their size: three of them in flight and the
      // photo's coefficients exceed the decoders' memory.
      {"much memory",
       Plant("much memory.jpg", ombreltest::CutJpeg(5600, 3984, true)),
       ombreltest::SolidPng(500, 312, 0x40),
       {500, 312}},
  };
  DuiLib::PictureFacts facts;
  ASSERT_TRUE(DuiLib::ReadPictureFacts(kinds[1].ordinary, &facts));
  ASSERT_GT(DuiLib::DecodeBytes(facts, 500, 312) * 3 + DuiLib::kMaxJpegCoefficientBytes,
            DuiLib::kMaxDecodingBytes);
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.what);
    // One chain more than there are decoders: one always waits.
    std::vector<std::string> ordinary;
    for (int i = 0; i <= DuiLib::PictureDecoderCount(); ++i) {
      ordinary.push_back(Plant(std::to_string(i) + kind.what + ".png", kind.ordinary));
    }
    OrdinaryStream stream(kind.box.cx, kind.box.cy);
    stream.Start(ordinary);
    ASSERT_TRUE(stream.WaitDecoded(static_cast<int64_t>(ordinary.size())));
    HeldDecoders photo;
    photo.Queue(kind.photo);
    // A few screens of pictures, and those decoded beside the photo, at most.
    EXPECT_TRUE(stream.Before(2000, [&] { return !photo.arrived().empty(); }))
        << "2000 ordinary pictures asked for after the photo came before it";
    stream.Stop();
    ASSERT_TRUE(photo.WaitArrived(1));
    EXPECT_EQ(photo.refused(), 0);
    EXPECT_EQ(stream.refused(), 0);
    EXPECT_LE(DuiLib::GetPictureDecodeCounts().most_decoding_bytes, DuiLib::kMaxDecodingBytes);
  }
}

// The picture waiting longest goes once 16 decodes have started before it: reading its file
// (to learn that it is costly) is no decode, and does not start its count again.
TEST_F(PictureDecodersTest, ThePictureWaitingLongestGoesOnceSixteenDecodesHaveStartedBeforeIt) {
  // Costly as its file took long before.
  const std::string photo = Plant("photo.png", ombreltest::SolidPng(160, 100, 0x50));
  DuiLib::SetCostlyDecodeForTesting(0);
  GdkPixbuf* picture = DuiLib::DecodePicture(photo, 80, 50);
  DuiLib::SetCostlyDecodeForTesting(DuiLib::kCostlyDecodeMilliseconds);
  ASSERT_NE(picture, nullptr);
  g_object_unref(picture);
  // Every decoder held but one, which takes the pictures one at a time.
  const int decoders_count = DuiLib::PictureDecoderCount();
  HeldDecoders others;
  for (int i = 0; i < decoders_count - 1; ++i) {
    others.QueueHeld(Plant("held" + std::to_string(i), ombreltest::SolidPng(16, 16, 9)));
  }
  ASSERT_TRUE(others.WaitHeld(decoders_count - 1));
  HeldDecoders last;
  last.QueueHeld(Plant("last", ombreltest::SolidPng(16, 16, 9)));
  ASSERT_TRUE(last.WaitHeld(1));
  HeldDecoders asked;
  asked.Queue(photo);
  for (int i = 0; i < 40; ++i)
    asked.Queue(Plant("newer" + std::to_string(i), ombreltest::SolidPng(16, 16, 7)));
  last.Release();
  ASSERT_TRUE(asked.WaitArrived(41));
  const std::vector<std::string> arrived = asked.arrived();
  EXPECT_LE(std::find(arrived.begin(), arrived.end(), photo) - arrived.begin(), 16);
  EXPECT_EQ(asked.refused(), 0);
  others.Release();
  ASSERT_TRUE(others.WaitDone(decoders_count - 1));
}

// While a costly picture whose turn has come waits for the memory of a long costly decode,
// ordinary pictures asked for meanwhile still go, one beside the other at a time.
TEST_F(PictureDecodersTest, OrdinaryPicturesGoWhileAPictureWhoseTurnHasComeWaitsForRoom) {
  // A long decode holding much of the decoders' memory, and one that does not fit beside it.
  const std::string long_path = Plant(
      "long.jpg", ombreltest::JpegOf(4000, 3000, ombreltest::NoiseRows(4000), true, false, 85));
  const std::string due_path = Plant("due.jpg", ombreltest::CutJpeg(5600, 3984, true));
  DuiLib::PictureFacts long_facts;
  DuiLib::PictureFacts due_facts;
  ASSERT_TRUE(DuiLib::ReadPictureFacts(ombreltest::CutJpeg(5600, 3984, true), &due_facts));
  std::ifstream in(long_path, std::ios::binary);
  ASSERT_TRUE(DuiLib::ReadPictureFacts(
      std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()),
      &long_facts));
  ASSERT_GT(DuiLib::DecodeBytes(long_facts, 80, 50) + DuiLib::DecodeBytes(due_facts, 80, 50),
            DuiLib::kMaxDecodingBytes);
  HeldDecoders decoders;
  const int64_t decoding = DuiLib::GetPictureDecodeCounts().decoded;
  decoders.Queue(long_path);
  const auto end = std::chrono::steady_clock::now() + kLimit;
  while (DuiLib::GetPictureDecodeCounts().decoded == decoding) {
    ASSERT_LT(std::chrono::steady_clock::now(), end);
    std::this_thread::yield();
  }
  // The long decode is under way: the other waits for its memory, and has its turn once enough
  // pictures asked for after it have gone first.
  decoders.Queue(due_path);
  std::vector<std::string> ordinary;
  for (int i = 0; i < 24; ++i) {
    ordinary.push_back(Plant("o" + std::to_string(i) + ".png", ombreltest::SolidPng(16, 16, 7)));
    decoders.Queue(ordinary.back());
  }
  ASSERT_TRUE(decoders.WaitArrived(ordinary.size() + 2));
  const std::vector<std::string> arrived = decoders.arrived();
  const auto long_at = std::find(arrived.begin(), arrived.end(), long_path) - arrived.begin();
  for (const std::string& path : ordinary) {
    EXPECT_LT(std::find(arrived.begin(), arrived.end(), path) - arrived.begin(), long_at)
        << path << " waited for the long decode";
  }
  EXPECT_EQ(decoders.refused(), 0);
}

// Each within the bound of its own coefficients, eight cut progressive JPEGs at once are decoded
// one after the other, not each beside the others.
TEST_F(PictureDecodersTest, CutProgressiveJpegsAtOnceStayWithinTheDecodersMemory) {
  // The largest whose coefficients the check takes.
  const std::string jpeg = ombreltest::CutJpeg(5600, 3984, true);
  DuiLib::PictureFacts facts;
  ASSERT_TRUE(DuiLib::ReadPictureFacts(jpeg, &facts));
  ASSERT_GT(facts.jpeg_coefficient_bytes * 2, DuiLib::kMaxDecodingBytes);
  HeldDecoders decoders;
  for (int i = 0; i < 8; ++i) decoders.Queue(Plant("cut" + std::to_string(i) + ".jpg", jpeg));
  ASSERT_TRUE(decoders.WaitArrived(8));
  EXPECT_EQ(decoders.refused(), 0);
  const int64_t most = DuiLib::GetPictureDecodeCounts().most_decoding_bytes;
  EXPECT_GE(most, facts.jpeg_coefficient_bytes);
  EXPECT_LE(most, DuiLib::kMaxDecodingBytes);
}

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
