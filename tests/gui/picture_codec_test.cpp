// The layer's own reading of pictures from outside: a picture whose structure promises a
// costly decode (image data beyond what its rows need, a JPEG that repeats its scans) is
// refused by the check every download goes through and by the decode of a file planted in the
// cache, before any of it is inflated or decoded; a decode that runs out of time is refused and
// remembered; the pictures it takes come out at the size they are shown, in their own colours,
// whatever their kind (interlaced, transparent, scaled JPEG, with metadata, cut short).

#include "gui/platform/picture_codec.h"

#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gui/platform/picture.h"
#include "tests/support/hostile_pictures.h"
#include "tests/support/scoped_env.h"
#include "tests/support/solid_png.h"
#include "tests/support/temp_dir.h"

namespace {

using ombreltest::TempDir;

// An RGBA PNG written by hand, Adam7-interlaced when asked: the left half opaque red, the right
// half fully transparent.
std::string HalfTransparentPng(int width, int height, bool interlaced) {
  using namespace ombreltest::solid_png_detail;
  auto pixel = [&](int x) {
    return x < width / 2 ? std::string("\xE0\x20\x20\xFF", 4) : std::string(4, '\0');
  };
  std::string raw;
  auto add_rows = [&](int y0, int y_step, int x0, int x_step) {
    for (int y = y0; y < height; y += y_step) {
      raw += '\0';
      for (int x = x0; x < width; x += x_step) raw += pixel(x);
    }
  };
  if (interlaced) {
    for (int pass = 0; pass < 7; ++pass) {
      if (PNG_PASS_COLS(width, pass) == 0 || PNG_PASS_ROWS(height, pass) == 0) continue;
      add_rows(PNG_PASS_START_ROW(pass), 1 << PNG_PASS_ROW_SHIFT(pass), PNG_PASS_START_COL(pass),
               1 << PNG_PASS_COL_SHIFT(pass));
    }
  } else {
    add_rows(0, 1, 0, 1);
  }
  const std::string header = BigEndian(width) + BigEndian(height) + "\x08\x06" +
                             std::string("\0\0", 2) + (interlaced ? "\x01" : std::string(1, '\0'));
  return std::string("\x89PNG\r\n\x1a\n", 8) + Chunk("IHDR", header) +
         Chunk("IDAT", ombreltest::hostile_detail::Deflate(raw)) + Chunk("IEND", "");
}

// The picture with its metadata as common tools write it: a PNG's EXIF profile as compressed
// text (zTXt) and XMP as compressed iTXt, before its pixels.
std::string WithPngMetadata(const std::string& png) {
  using namespace ombreltest::solid_png_detail;
  using ombreltest::hostile_detail::Deflate;
  std::string profile = "\nexif\n    2048\n";
  for (int i = 0; i < 2048; ++i) profile += "0123456789abcdef"[(i * 7) % 16];
  const std::string ztxt = std::string("Raw profile type exif\0\0", 23) + Deflate(profile);
  const std::string itxt =
      std::string("XML:com.adobe.xmp\0\x01\0\0\0", 22) +
      Deflate("<x:xmpmeta xmlns:x='adobe:ns:meta/'>" + std::string(4000, ' ') + "</x:xmpmeta>");
  return ombreltest::hostile_detail::WithChunksAfterHeader(
      png, Chunk("zTXt", ztxt) + Chunk("iTXt", itxt));
}

// A PNG with 400 KB of plain text before its pixels.
std::string WithLongText(const std::string& png) {
  using namespace ombreltest::solid_png_detail;
  return ombreltest::hostile_detail::WithChunksAfterHeader(
      png, Chunk("tEXt", std::string("Comment\0", 8) + std::string(400000, 'A')));
}

// A JPEG with an EXIF segment after its start, as a camera writes it.
std::string WithExif(const std::string& jpeg) {
  const std::string exif = std::string("Exif\0\0II*\0\x08\0\0\0\0\0", 16) + std::string(2000, 'x');
  const size_t length = exif.size() + 2;
  return jpeg.substr(0, 2) + "\xFF\xE1" + static_cast<char>(length >> 8) +
         static_cast<char>(length & 0xFF) + exif + jpeg.substr(2);
}

// A JPEG with an EXIF segment that holds a thumbnail of its own, whole with its end marker, as
// cameras write it.
std::string WithExifThumbnail(const std::string& jpeg) {
  const std::string thumbnail = ombreltest::Jpeg(32, 24, false);
  const std::string exif = std::string("Exif\0\0II*\0\x08\0\0\0\0\0", 16) + thumbnail;
  const size_t length = exif.size() + 2;
  return jpeg.substr(0, 2) + "\xFF\xE1" + static_cast<char>(length >> 8) +
         static_cast<char>(length & 0xFF) + exif + jpeg.substr(2);
}

// A baseline JPEG whose three components come in a scan each rather than in one.
std::string NonInterleavedJpeg(int width, int height) {
  jpeg_scan_info scans[3];
  for (int i = 0; i < 3; ++i) scans[i] = jpeg_scan_info{1, {i, 0, 0, 0}, 0, 63, 0, 0};
  return ombreltest::JpegWith(width, height, ombreltest::HalvesRows(width), 75,
                              [&scans](jpeg_compress_struct* cinfo) {
                                cinfo->scan_info = scans;
                                cinfo->num_scans = 3;
                              });
}

// The bytes up to the start of the n-th scan (from 1).
std::string BeforeScan(const std::string& jpeg, int n) {
  size_t at = 0;
  for (int i = 0; i < n && at != std::string::npos; ++i) at = jpeg.find("\xFF\xDA", at + 1);
  return jpeg.substr(0, at);
}

// The GIF `gif` (one frame, no extension) with its frame shown twice, as an animation:
// `between` stands between the frames and `end` at its end (its trailer, or what encoders leave
// in its place).
std::string TwoFrameGif(const std::string& gif, const std::string& between,
                        const std::string& end) {
  constexpr size_t kHead = 13 + 6;  // the screen and its two colours
  const std::string frame = gif.substr(kHead, gif.size() - kHead - 1);
  return gif.substr(0, kHead) + frame + between + frame + end;
}

// The JPEG with one id for all of its components, in its frame and in its scans, as some
// encoders write a baseline JPEG; decoders read the repeated ids as the next ones.
std::string WithOneComponentId(std::string jpeg) {
  const size_t frame = std::min(jpeg.find("\xFF\xC0"), jpeg.find("\xFF\xC2"));
  for (int i = 0; i < static_cast<unsigned char>(jpeg[frame + 9]); ++i)
    jpeg[frame + 10 + 3 * i] = 1;
  for (size_t scan = jpeg.find("\xFF\xDA"); scan != std::string::npos;
       scan = jpeg.find("\xFF\xDA", scan + 2)) {
    for (int i = 0; i < static_cast<unsigned char>(jpeg[scan + 4]); ++i) jpeg[scan + 5 + 2 * i] = 1;
  }
  return jpeg;
}

// The PNG with text and a time of change between its last image data and its end.
std::string PngWithChunksBeforeEnd(const std::string& png) {
  using namespace ombreltest::solid_png_detail;
  constexpr size_t kEnd = 12;  // the IEND chunk
  return png.substr(0, png.size() - kEnd) + Chunk("tEXt", std::string("Software\0editor", 15)) +
         Chunk("tIME", std::string("\x07\xEA\x01\x02\x03\x04\x05", 7)) +
         png.substr(png.size() - kEnd);
}

// The first `share` of a file, as a download cut short leaves it.
std::string CutShort(const std::string& whole, double share) {
  return whole.substr(0, static_cast<size_t>(whole.size() * share));
}

// A GIF screen of 100 x 100 whose frame declares more than the layer's largest size.
std::string OversizedFrameGif() {
  std::string gif = ombreltest::Gif(100, 100, false, false);
  const size_t frame = gif.find('\x2C', 13 + 6);
  gif[frame + 5] = '\xFF';  // width 9215 (0x23FF)
  gif[frame + 6] = '\x23';
  return gif;
}

// A PNG whose header declares 16-bit RGBA (its image data is any).
std::string DeepPng(int width, int height) {
  using namespace ombreltest::solid_png_detail;
  const std::string header =
      BigEndian(width) + BigEndian(height) + std::string("\x10\x06\0\0\0", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + Chunk("IHDR", header) +
         Chunk("IDAT", ombreltest::hostile_detail::Deflate(std::string(1000, '\0'))) +
         Chunk("IEND", "");
}

class PictureCodecTest : public testing::Test {
 protected:
  std::string Plant(const std::string& bytes) {
    const std::string path = (dir_.path() / ("picture" + std::to_string(++files_))).string();
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  // The colour of the shown picture at (x, y): RGBA (alpha 255 for a picture without).
  static std::vector<int> Pixel(GdkPixbuf* picture, int x, int y) {
    const int channels = gdk_pixbuf_get_n_channels(picture);
    const guchar* p = gdk_pixbuf_get_pixels(picture) +
                      static_cast<size_t>(y) * gdk_pixbuf_get_rowstride(picture) + x * channels;
    return {p[0], p[1], p[2], channels == 4 ? p[3] : 255};
  }

  TempDir dir_;
  int files_ = 0;
};

TEST_F(PictureCodecTest, APictureWhoseStructurePromisesACostlyDecodeIsRefusedBeforeAnyDecode) {
  struct Case {
    const char* what;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      // Its last row is in after 30 KB; the rest inflates to 150 MB of zeros.
      {"a PNG whose image data runs on far beyond what its rows need",
       ombreltest::TrailingDataPng(100, 100, 600, false)},
      {"plain text beyond the bound before the pixels",
       ombreltest::LongTextPng(40, 40, DuiLib::kMaxBytesBeforePixels)},
      // The decoder only warns about each repeated scan and goes over the blocks again.
      {"a progressive JPEG repeating its last scan",
       ombreltest::WithLastScanRepeated(ombreltest::Jpeg(256, 256, true), 200)},
      {"a progressive JPEG whose scans, within their number, ask for too much work",
       ombreltest::WithLastScanRepeated(ombreltest::Jpeg(4000, 3000, true), 60)},
      {"a progressive JPEG whose coefficients take too much memory",
       ombreltest::Jpeg(8192, 4880, true)},
      // Its decoder keeps them all as well, from its first scan on.
      {"a JPEG whose first scan leaves components to later ones, of too many coefficients",
       ombreltest::CutJpeg(8192, 4880, false)},
      // Taken as Huffman-coded; arithmetic decoding reads many blocks from a few bits.
      {"an arithmetic-coded progressive JPEG repeating its last scan",
       ombreltest::WithLastScanRepeated(ombreltest::Jpeg(1500, 1200, true, true), 40)},
      // Within the blocks allowed, but a second of decoding in its coded data.
      {"an arithmetic-coded progressive JPEG of noise",
       ombreltest::JpegOf(1000, 1000, ombreltest::NoiseRows(1000), true, true, 100)},
      {"a GIF frame beyond the largest size", OversizedFrameGif()},
      // Within the largest size, but 320 MB to inflate.
      {"a PNG of 16 bits a channel at the largest size", DeepPng(8000, 5000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DuiLib::PictureFacts facts;
    EXPECT_FALSE(DuiLib::ReadPictureFacts(c.bytes, &facts));
    const std::string path = Plant(c.bytes);
    EXPECT_EQ(DuiLib::PictureFileType(path), "") << "the download check took it";
    const auto before = DuiLib::GetPictureDecodeCounts();
    GdkPixbuf* picture = DuiLib::DecodePicture(path, 80, 50);
    EXPECT_EQ(picture, nullptr);
    if (picture != nullptr) g_object_unref(picture);
    const auto after = DuiLib::GetPictureDecodeCounts();
    EXPECT_EQ(after.decoded, before.decoded) << "it reached a decoder";
    EXPECT_EQ(after.refused, before.refused + 1);
  }
}

TEST_F(PictureCodecTest, TheCheckReadsTheSizeAndTheScansFromTheStructureAlone) {
  DuiLib::PictureFacts facts;
  ASSERT_TRUE(DuiLib::ReadPictureFacts(ombreltest::Jpeg(640, 480, true), &facts));
  EXPECT_EQ(facts.type, "jpeg");
  EXPECT_EQ(facts.width, 640);
  EXPECT_EQ(facts.height, 480);
  EXPECT_TRUE(facts.progressive);
  EXPECT_EQ(facts.jpeg_scans, 10) << "libjpeg's own progression";
  const int64_t huffman_visits = facts.jpeg_block_visits;
  ASSERT_TRUE(DuiLib::ReadPictureFacts(ombreltest::Jpeg(640, 480, true, true), &facts));
  EXPECT_EQ(facts.jpeg_block_visits, huffman_visits * DuiLib::kJpegArithmeticBlockCost)
      << "an arithmetic-coded block counts as its cost to the decoder";
  // The coefficients its decoder keeps (64 of two bytes a block, six blocks to 16 x 16 pixels):
  // every one when a scan leaves components to later ones, none for a picture in one scan.
  const int64_t coefficients = 640 / 16 * 480 / 16 * 6 * 128;
  EXPECT_EQ(facts.jpeg_coefficient_bytes, coefficients);
  ASSERT_TRUE(DuiLib::ReadPictureFacts(ombreltest::CutJpeg(640, 480, false), &facts));
  EXPECT_EQ(facts.jpeg_coefficient_bytes, coefficients);
  ASSERT_TRUE(DuiLib::ReadPictureFacts(ombreltest::Jpeg(640, 480, false), &facts));
  EXPECT_EQ(facts.jpeg_coefficient_bytes, 0);
  // Components that share one id are read as the decoder reads them, each as itself: the
  // chroma blocks are not counted as four times as many luma blocks.
  const int64_t baseline_visits = facts.jpeg_block_visits;
  ASSERT_TRUE(
      DuiLib::ReadPictureFacts(WithOneComponentId(ombreltest::Jpeg(640, 480, false)), &facts));
  EXPECT_EQ(facts.jpeg_block_visits, baseline_visits);
  ASSERT_TRUE(DuiLib::ReadPictureFacts(ombreltest::SolidPng(300, 200, 1), &facts));
  EXPECT_EQ(facts.type, "png");
  EXPECT_EQ(facts.width, 300);
  EXPECT_EQ(facts.height, 200);
  ASSERT_TRUE(DuiLib::ReadPictureFacts(ombreltest::Gif(30, 20, false, false), &facts));
  EXPECT_EQ(facts.type, "gif");
  EXPECT_EQ(facts.width, 30);
  // A GIF's first frame is decoded in full however small its screen: its decode is told by the
  // frame, as costly as the same frame on a screen of its size.
  ASSERT_TRUE(DuiLib::ReadPictureFacts(ombreltest::RunGif(4000, 3000, 4000, 3000), &facts));
  const int64_t on_its_screen = DuiLib::PredictedDecodeMicroseconds(facts);
  EXPECT_GT(on_its_screen, DuiLib::kCostlyDecodeMilliseconds * 1000);
  ASSERT_TRUE(DuiLib::ReadPictureFacts(ombreltest::RunGif(1, 1, 4000, 3000), &facts));
  EXPECT_EQ(facts.width, 1);
  EXPECT_EQ(DuiLib::PredictedDecodeMicroseconds(facts), on_its_screen);
  // Text stored as it is, within the bound, is no reason to refuse; nor is compressed text,
  // which the decoder skips unread.
  EXPECT_TRUE(DuiLib::ReadPictureFacts(ombreltest::LongTextPng(40, 40, 100000), &facts));
  EXPECT_TRUE(DuiLib::ReadPictureFacts(ombreltest::TextBombPng(100, 100, 8, 7'900'000), &facts));
  // A PNG cut short anywhere is not a picture; a JPEG or GIF is not before its pixels begin.
  const std::string png = ombreltest::SolidPng(64, 64, 1);
  EXPECT_FALSE(DuiLib::ReadPictureFacts(png.substr(0, png.size() - 3), nullptr));
  EXPECT_FALSE(DuiLib::ReadPictureFacts(png.substr(0, png.size() / 2), nullptr));
  const std::string jpeg = ombreltest::Jpeg(64, 64, true);
  EXPECT_FALSE(DuiLib::ReadPictureFacts(jpeg.substr(0, jpeg.find("\xFF\xDA") + 3), nullptr));
  EXPECT_TRUE(DuiLib::ReadPictureFacts(jpeg.substr(0, jpeg.size() - 3), nullptr));
  const std::string gif = ombreltest::Gif(64, 64, false, true);
  EXPECT_FALSE(DuiLib::ReadPictureFacts(gif.substr(0, gif.find('\x2C', 13 + 6) + 5), nullptr));
  EXPECT_TRUE(DuiLib::ReadPictureFacts(gif.substr(0, gif.size() / 2), nullptr));
}

// Pictures whose decode costs far more than their pixels: the inflater's or the LZW decoder's
// work follows their compressed data, each piece of which may ask for a new start of its
// tables. Each is within every bound and decodes, and is predicted as costly as it is.
TEST_F(PictureCodecTest, ADecodeThatFollowsTheCompressedDataIsPredictedCostly) {
  struct Case {
    const char* what;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"PNG whose data starts with empty blocks of dynamic codes",
       ombreltest::EmptyBlocksPng(1600, 1200, 8, 9'200'000)},
      {"16-bit PNG whose data starts with empty blocks of dynamic codes",
       ombreltest::EmptyBlocksPng(1200, 1000, 16, 9'200'000)},
      {"GIF frame of 16 x 16 after 60 MB of clear codes",
       ombreltest::ClearCodesGif(16, 16, 60'000'000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DuiLib::PictureFacts facts;
    ASSERT_TRUE(DuiLib::ReadPictureFacts(c.bytes, &facts));
    EXPECT_GT(DuiLib::PredictedDecodeMicroseconds(facts), DuiLib::kCostlyDecodeMilliseconds * 1000);
    GdkPixbuf* picture = DuiLib::DecodePictureBytes(facts, c.bytes, 80, 50);
    EXPECT_NE(picture, nullptr);
    if (picture != nullptr) g_object_unref(picture);
  }
}

// A picture that ran to its end is whole, as common tools write it (bytes after its end, a
// camera's thumbnail with its own end marker, a scan for each component, a GIF without its
// trailer or with a NUL in its place); one that stopped before (a download cut short) may be
// taken, to show what came, but is not whole.
TEST_F(PictureCodecTest, TheCheckTellsAWholePictureFromOneCutShort) {
  const std::string jpeg = ombreltest::Jpeg(160, 100, false);
  const std::string progressive = ombreltest::Jpeg(160, 100, true);
  const std::string camera = WithExifThumbnail(ombreltest::Jpeg(640, 480, false));
  const size_t camera_pixels = camera.find("\xFF\xDA", camera.find("\xFF\xD9") + 2);
  const std::string separate = NonInterleavedJpeg(160, 100);
  const std::string gif = ombreltest::Gif(64, 40, false, false);
  const std::string png = ombreltest::SolidPng(64, 40, 0x60);
  struct Case {
    const char* what;
    std::string bytes;
    bool taken;
    bool whole;
  };
  const std::vector<Case> cases = {
      {"baseline JPEG", jpeg, true, true},
      {"progressive JPEG", progressive, true, true},
      {"arithmetic-coded progressive JPEG", ombreltest::Jpeg(160, 100, true, true), true, true},
      {"JPEG with bytes after its end", jpeg + std::string(300, '\0') + "trailer", true, true},
      {"two JPEGs one after the other", jpeg + progressive, true, true},
      {"JPEG with a thumbnail in its EXIF", camera, true, true},
      {"JPEG whose components have a scan each", separate, true, true},
      {"JPEG whose components share one id", WithOneComponentId(jpeg), true, true},
      {"JPEG without its end marker", jpeg.substr(0, jpeg.size() - 2), true, false},
      {"JPEG cut in its pixels", jpeg.substr(0, (jpeg.find("\xFF\xDA") + jpeg.size()) / 2), true,
       false},
      {"progressive JPEG cut between its scans", BeforeScan(progressive, 5), true, false},
      {"JPEG with a thumbnail cut after the thumbnail", camera.substr(0, camera_pixels - 20), false,
       false},
      {"JPEG with a thumbnail cut in its pixels", CutShort(camera, 0.6), true, false},
      {"JPEG ended before its last component's scan", BeforeScan(separate, 3) + "\xFF\xD9", true,
       false},
      {"GIF", gif, true, true},
      {"GIF with bytes after its trailer", gif + "junk", true, true},
      // Many encoders leave the trailer out, or write a NUL in its place; browsers show them.
      {"GIF without its trailer", gif.substr(0, gif.size() - 1), true, true},
      {"animated GIF without its trailer", TwoFrameGif(gif, "", ""), true, true},
      {"GIF with a NUL for its trailer", gif.substr(0, gif.size() - 1) + '\0', true, true},
      {"animated GIF with a NUL between its frames", TwoFrameGif(gif, std::string(1, '\0'), ";"),
       true, true},
      {"GIF cut in its frame", CutShort(gif, 0.7), true, false},
      {"GIF cut before its frame's end", gif.substr(0, gif.size() - 2), true, false},
      {"animated GIF cut in its second frame", CutShort(TwoFrameGif(gif, "", ";"), 0.8), true,
       false},
      {"GIF with a NUL before its frame", gif.substr(0, 13 + 6) + '\0' + gif.substr(13 + 6), false,
       false},
      {"PNG", png, true, true},
      // As editors write it: text and a time after the pixels; and bytes after its end.
      {"PNG with chunks after its pixels", PngWithChunksBeforeEnd(png) + "trailer", true, true},
      {"PNG without its end", png.substr(0, png.size() - 12), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DuiLib::PictureFacts facts;
    EXPECT_EQ(DuiLib::ReadPictureFacts(c.bytes, &facts), c.taken);
    EXPECT_EQ(facts.whole, c.whole);
    bool whole = !c.whole;
    const std::string path = Plant(c.bytes);
    EXPECT_EQ(DuiLib::PictureFileType(path, &whole).empty(), !c.taken);
    EXPECT_EQ(whole, c.whole);
    // What is taken shows, whole or as far as it came.
    GdkPixbuf* shown = c.taken ? DuiLib::DecodePicture(path, 32, 20) : nullptr;
    EXPECT_EQ(shown != nullptr, c.taken);
    if (shown != nullptr) g_object_unref(shown);
  }
  // What a decoder shows of a JPEG with a scan for each component, or with one id for them
  // all: every component, in its colours.
  for (const std::string& bytes : {separate, WithOneComponentId(jpeg)}) {
    GdkPixbuf* picture = DuiLib::DecodePicture(Plant(bytes), 80, 50);
    ASSERT_NE(picture, nullptr);
    EXPECT_NEAR(Pixel(picture, 60, 25)[2], 0xE0, 12);
    EXPECT_NEAR(Pixel(picture, 20, 25)[0], 0xE0, 12);
    g_object_unref(picture);
  }
}

TEST_F(PictureCodecTest, EveryKindOfPictureComesOutAtItsShownSizeInItsOwnColours) {
  struct Case {
    const char* what;
    std::string bytes;
    int width;  // of the picture
    int height;
    bool transparent_right;       // else blue on the right
    bool part_uncovered = false;  // what a GIF cut short leaves is transparent
  };
  const std::vector<Case> cases = {
      {"baseline JPEG, scaled while decoded", ombreltest::Jpeg(1600, 1000, false), 1600, 1000,
       false},
      {"progressive JPEG", ombreltest::Jpeg(800, 500, true), 800, 500, false},
      {"arithmetic-coded progressive JPEG", ombreltest::Jpeg(800, 500, true, true), 800, 500,
       false},
      {"PNG with alpha", HalfTransparentPng(400, 250, false), 400, 250, true},
      {"interlaced PNG with alpha", HalfTransparentPng(403, 251, true), 403, 251, true},
      {"GIF", ombreltest::Gif(320, 200, false, false), 320, 200, false},
      {"interlaced GIF with transparency", ombreltest::Gif(321, 203, true, true), 321, 203, true},
      {"a picture smaller than its box keeps its size", ombreltest::Gif(40, 20, false, false), 40,
       20, false},
      {"PNG with EXIF and XMP as compressed text",
       WithPngMetadata(HalfTransparentPng(400, 250, false)), 400, 250, true},
      {"JPEG with EXIF", WithExif(ombreltest::Jpeg(1600, 1000, false)), 1600, 1000, false},
      {"JPEG with an empty segment",
       [] {
         const std::string jpeg = ombreltest::Jpeg(160, 100, false);
         return jpeg.substr(0, 2) + std::string("\xFF\xE2\0\x02", 4) + jpeg.substr(2);
       }(),
       160, 100, false},
      // Files far larger than what is read of them at once.
      {"PNG with long text before its pixels", WithLongText(HalfTransparentPng(400, 250, false)),
       400, 250, true},
      {"GIF of megabytes", ombreltest::Gif(2400, 1800, false, false), 2400, 1800, false},
      // A download cut short shows what came, as far as the middle row at least.
      {"baseline JPEG cut short", CutShort(WithExif(ombreltest::Jpeg(1600, 1000, false)), 0.8),
       1600, 1000, false},
      {"progressive JPEG cut short in its later scans",
       CutShort(ombreltest::Jpeg(800, 500, true), 0.7), 800, 500, false},
      {"GIF cut short", CutShort(ombreltest::Gif(320, 200, false, false), 0.8), 320, 200, false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GdkPixbuf* picture = DuiLib::DecodePicture(Plant(c.bytes), 80, 50);
    ASSERT_NE(picture, nullptr);
    const SIZE shown = c.width <= 80 && c.height <= 50
                           ? SIZE{c.width, c.height}
                           : DuiLib::FitInside(c.width, c.height, 80, 50);
    EXPECT_EQ(gdk_pixbuf_get_width(picture), shown.cx);
    EXPECT_EQ(gdk_pixbuf_get_height(picture), shown.cy);
    const std::vector<int> left = Pixel(picture, shown.cx / 4, shown.cy / 2);
    const std::vector<int> right = Pixel(picture, shown.cx * 3 / 4, shown.cy / 2);
    EXPECT_NEAR(left[0], 0xE0, 12);
    EXPECT_NEAR(left[1], 0x20, 12);
    EXPECT_NEAR(left[2], 0x20, 12);
    EXPECT_EQ(left[3], 255);
    if (c.transparent_right) {
      EXPECT_EQ(right[3], 0);
    } else {
      EXPECT_NEAR(right[0], 0x20, 12);
      EXPECT_NEAR(right[2], 0xE0, 12);
      if (!c.part_uncovered) {
        EXPECT_EQ(gdk_pixbuf_get_has_alpha(picture), FALSE) << "an opaque picture keeps no alpha";
      }
    }
    g_object_unref(picture);
  }
}

TEST_F(PictureCodecTest, ThePngDecoderStopsOnceItsLastRowIsIn) {
  // What follows the rows fails its checksum: a decoder that reads on to the end fails.
  const std::string png = ombreltest::TrailingDataPng(100, 100, 2, true);
  DuiLib::PictureFacts facts;
  ASSERT_TRUE(DuiLib::ReadPictureFacts(png, &facts)) << "within what its rows can need";
  GdkPixbuf* picture = DuiLib::DecodePicture(Plant(png), 80, 50);
  ASSERT_NE(picture, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(picture), 50);
  EXPECT_EQ(gdk_pixbuf_get_height(picture), 50);
  const std::vector<int> pixel = Pixel(picture, 10, 0);
  EXPECT_NEAR(pixel[0], 0x30, 2);
  EXPECT_NEAR(pixel[2], 0x90, 2);
  g_object_unref(picture);
}

TEST_F(PictureCodecTest, ADecodeThatRunsOutOfTimeIsRefusedAndRememberedUntilTheFileChanges) {
  struct Case {
    const char* what;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"PNG", HalfTransparentPng(400, 250, false)},
      {"interlaced PNG", HalfTransparentPng(403, 251, true)},
      {"baseline JPEG", ombreltest::Jpeg(1600, 1000, false)},
      {"progressive JPEG", ombreltest::Jpeg(800, 500, true)},
      {"GIF", ombreltest::Gif(320, 200, false, false)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DuiLib::PictureFacts facts;
    ASSERT_TRUE(DuiLib::ReadPictureFacts(c.bytes, &facts));
    bool timed_out = false;
    EXPECT_EQ(DuiLib::DecodePictureBytes(facts, c.bytes, 80, 50, 0, &timed_out), nullptr);
    EXPECT_TRUE(timed_out);

    const std::string path = Plant(c.bytes);
    DuiLib::SetPictureDecodeBudgetForTesting(0);
    EXPECT_EQ(DuiLib::DecodePicture(path, 80, 50), nullptr);
    DuiLib::SetPictureDecodeBudgetForTesting(DuiLib::kMaxDecodeMilliseconds);
    // With time enough it is still refused, undecoded: it would only run out again.
    const auto before = DuiLib::GetPictureDecodeCounts();
    EXPECT_EQ(DuiLib::DecodePicture(path, 80, 50), nullptr);
    EXPECT_EQ(DuiLib::GetPictureDecodeCounts().decoded, before.decoded);
    // Another picture in its place is decoded.
    std::ofstream(path, std::ios::binary) << c.bytes << "trailing bytes of a new file";
    GdkPixbuf* picture = DuiLib::DecodePicture(path, 80, 50);
    EXPECT_NE(picture, nullptr);
    if (picture != nullptr) g_object_unref(picture);
  }
}

// The mark lasts for the program's own files (downloads, the picture cache), in a file of its
// own that every file system keeps; a file the user chose (to upload) is refused again for the
// run only, and so is a file the cache holds only as a link to one elsewhere. No picture file
// is written on.
TEST_F(PictureCodecTest, OnlyTheProgramsOwnFilesAreMarkedAsOutOfTime) {
  const std::filesystem::path cache = dir_.path() / "cache";
  ombreltest::ScopedEnv cache_home("XDG_CACHE_HOME", cache.string());
  const std::string bytes = HalfTransparentPng(400, 250, false);
  const std::filesystem::path elsewhere = dir_.path() / "Pictures" / "linked.png";
  struct Case {
    std::filesystem::path path;
    std::filesystem::path link_to;  // the file the path is a link to, if any
    bool kept;
  };
  const std::vector<Case> cases = {
      {cache / "Ombrel" / "tmp" / "avatar", {}, true},
      {cache / "Ombrel" / "files" / "download.png", {}, true},
      {dir_.path() / "Pictures" / "mine.png", {}, false},
      {cache / "Ombrel" / "tmp" / "link", elsewhere, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    std::filesystem::create_directories(c.path.parent_path());
    const std::filesystem::path file = c.link_to.empty() ? c.path : c.link_to;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
    if (!c.link_to.empty()) std::filesystem::create_hard_link(c.link_to, c.path);
    DuiLib::SetPictureDecodeBudgetForTesting(0);
    EXPECT_EQ(DuiLib::DecodePicture(c.path.string(), 80, 50), nullptr);
    DuiLib::SetPictureDecodeBudgetForTesting(DuiLib::kMaxDecodeMilliseconds);
    const auto before = DuiLib::GetPictureDecodeCounts();
    EXPECT_EQ(DuiLib::DecodePicture(c.path.string(), 80, 50), nullptr);
    EXPECT_EQ(DuiLib::GetPictureDecodeCounts().decoded, before.decoded);
    char mark[128];
    EXPECT_EQ(getxattr(file.c_str(), "user.ombrel.picture-out-of-time", mark, sizeof mark), -1);
    // The next start.
    DuiLib::ForgetPictureMarksForTesting();
    GdkPixbuf* picture = DuiLib::DecodePicture(file.string(), 80, 50);
    EXPECT_EQ(picture == nullptr, c.kept);
    if (picture != nullptr) g_object_unref(picture);
  }
  // Readable by the user alone.
  struct stat marks {};
  ASSERT_EQ(stat((cache / "Ombrel" / "picture-marks").c_str(), &marks), 0);
  EXPECT_EQ(marks.st_mode & 0777, 0600u);
}

// Where the file system keeps no extended attributes (a cache folder on such a file system),
// what was learnt of a file lasts all the same; the out-of-time marks of the run outlast any
// number of costly ones; a file costly at a preview's size is costly as a thumbnail too.
TEST_F(PictureCodecTest, WhatADecodeTookIsKnownAtTheNextStartWhereverTheCacheIs) {
  const std::filesystem::path cache = dir_.path() / "cache";
  ombreltest::ScopedEnv cache_home("XDG_CACHE_HOME", cache.string());
  const std::filesystem::path folder = cache / "Ombrel" / "tmp";
  std::filesystem::create_directories(folder);
  const std::string slow = (folder / "slow.png").string();
  std::ofstream(slow, std::ios::binary) << ombreltest::SolidPng(400, 250, 3);
  DuiLib::SetCostlyDecodeForTesting(0);
  GdkPixbuf* picture = DuiLib::DecodePicture(slow, 800, 500);
  DuiLib::SetCostlyDecodeForTesting(DuiLib::kCostlyDecodeMilliseconds);
  ASSERT_NE(picture, nullptr);
  g_object_unref(picture);
  DuiLib::ForgetPictureMarksForTesting();
  EXPECT_TRUE(DuiLib::PictureKnownCostlyForTesting(slow));
  char mark[128];
  EXPECT_EQ(getxattr(slow.c_str(), "user.ombrel.picture-costly", mark, sizeof mark), -1)
      << "nothing is written on the picture file";

  // A picture the user chose, refused for the run, then more costly files than the run keeps.
  const std::string mine = (dir_.path() / "mine.png").string();
  std::ofstream(mine, std::ios::binary) << ombreltest::SolidPng(40, 25, 3);
  DuiLib::SetPictureDecodeBudgetForTesting(0);
  EXPECT_EQ(DuiLib::DecodePicture(mine, 80, 50), nullptr);
  DuiLib::SetPictureDecodeBudgetForTesting(DuiLib::kMaxDecodeMilliseconds);
  DuiLib::SetCostlyDecodeForTesting(0);
  const std::string small = ombreltest::SolidPng(4, 4, 3);
  for (int i = 0; i < 1100; ++i) {
    const std::string other = (dir_.path() / ("other" + std::to_string(i))).string();
    std::ofstream(other, std::ios::binary) << small;
    GdkPixbuf* decoded = DuiLib::DecodePicture(other, 80, 50);
    if (decoded != nullptr) g_object_unref(decoded);
  }
  DuiLib::SetCostlyDecodeForTesting(DuiLib::kCostlyDecodeMilliseconds);
  const auto before = DuiLib::GetPictureDecodeCounts();
  EXPECT_EQ(DuiLib::DecodePicture(mine, 80, 50), nullptr);
  EXPECT_EQ(DuiLib::GetPictureDecodeCounts().decoded, before.decoded);
}

// Whatever stands at the file of marks' place, or at a name its new version could take, is
// no file of marks: a pipe there holds no decoder waiting for a writer, and a link there is
// replaced, never written through onto the file it leads to.
TEST_F(PictureCodecTest, WhatStandsAtThePlaceOfTheMarksHoldsNoDecoderAndIsNeverWrittenThrough) {
  const std::filesystem::path cache = dir_.path() / "cache";
  ombreltest::ScopedEnv cache_home("XDG_CACHE_HOME", cache.string());
  const std::filesystem::path folder = cache / "Ombrel" / "tmp";
  std::filesystem::create_directories(folder);
  const std::filesystem::path marks = cache / "Ombrel" / "picture-marks";
  const std::filesystem::path outside = dir_.path() / "outside";
  const std::string untouched = "not the program's\n";
  std::ofstream(outside, std::ios::binary) << untouched;
  struct Case {
    const char* what;
    std::function<void()> plant;
  };
  const std::vector<Case> cases = {
      {"a pipe", [&] { ASSERT_EQ(mkfifo(marks.c_str(), 0600), 0); }},
      {"a link to a file elsewhere", [&] { std::filesystem::create_symlink(outside, marks); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(marks);
    c.plant();
    DuiLib::ForgetPictureMarksForTesting();
    const std::string path = (folder / ("slow" + std::to_string(n++) + ".png")).string();
    std::ofstream(path, std::ios::binary) << ombreltest::SolidPng(40, 25, 3);
    // On a decoder thread: the test goes on whatever happens there.
    auto decoded = std::make_shared<std::promise<bool>>();
    std::future<bool> done = decoded->get_future();
    DuiLib::SetCostlyDecodeForTesting(0);
    DuiLib::detail::QueuePictureDecode(nullptr, path, path, 80, 50,
                                       [decoded](const std::string&, DuiLib::PicturePtr picture) {
                                         decoded->set_value(picture != nullptr);
                                       });
    const bool arrived = done.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    if (!arrived) {
      // Frees the decoder the pipe holds: a writer comes and goes.
      const int writer = open(marks.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) close(writer);
    }
    EXPECT_TRUE(arrived) << "the decoder waited on what stands at the place of the marks";
    EXPECT_TRUE(done.get());
    DuiLib::SetCostlyDecodeForTesting(DuiLib::kCostlyDecodeMilliseconds);
    std::ifstream kept(outside, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), untouched);
  }
  // The mark was kept all the same, in a file of marks of the program's own.
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(marks)));
  DuiLib::ForgetPictureMarksForTesting();
  EXPECT_TRUE(DuiLib::PictureKnownCostlyForTesting((folder / "slow1.png").string()));
}

// Two instances of the program over one cache: what each learnt stays kept, whichever wrote
// the file of marks last.
TEST_F(PictureCodecTest, WhatTwoInstancesOfTheProgramLearntIsKeptByBoth) {
  const std::filesystem::path cache = dir_.path() / "cache";
  ombreltest::ScopedEnv cache_home("XDG_CACHE_HOME", cache.string());
  const std::filesystem::path folder = cache / "Ombrel" / "tmp";
  std::filesystem::create_directories(folder);
  const std::filesystem::path marks = cache / "Ombrel" / "picture-marks";
  auto read = [](const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  auto took_long = [&](const std::string& name) {
    const std::string path = (folder / name).string();
    std::ofstream(path, std::ios::binary) << ombreltest::SolidPng(40, 25, 3);
    DuiLib::SetCostlyDecodeForTesting(0);
    GdkPixbuf* picture = DuiLib::DecodePicture(path, 80, 50);
    DuiLib::SetCostlyDecodeForTesting(DuiLib::kCostlyDecodeMilliseconds);
    EXPECT_NE(picture, nullptr);
    if (picture != nullptr) g_object_unref(picture);
    return path;
  };
  // What the other instance learns, as its file of marks holds it.
  DuiLib::ForgetPictureMarksForTesting();
  const std::string other = took_long("other.png");
  const std::string others_marks = read(marks);
  std::filesystem::remove(marks);
  // This instance starts and learns one; the other writes its marks, from the file it read
  // then, and what it learnt; then this one learns another.
  DuiLib::ForgetPictureMarksForTesting();
  const std::string first = took_long("first.png");
  std::ofstream(marks, std::ios::binary | std::ios::app) << others_marks;
  const std::string second = took_long("second.png");
  // The next start knows all three.
  DuiLib::ForgetPictureMarksForTesting();
  for (const std::string& path : {first, other, second}) {
    EXPECT_TRUE(DuiLib::PictureKnownCostlyForTesting(path)) << path;
  }
}

TEST_F(PictureCodecTest, OneSlowPictureDoesNotHoldBackTheOthers) {
  if (std::thread::hardware_concurrency() < 4) GTEST_SKIP() << "one decoder on this machine";
  const std::string path = Plant(ombreltest::Gif(32, 32, false, false));
  // The first picture's delivery holds its decoder until the second has arrived.
  auto release = std::make_shared<std::promise<void>>();
  auto first = std::make_shared<std::promise<void>>();
  auto second = std::make_shared<std::promise<bool>>();
  std::future<void> first_done = first->get_future();
  std::future<bool> second_done = second->get_future();
  DuiLib::detail::QueuePictureDecode(
      nullptr, "first", path, 16, 16,
      [held = release->get_future().share(), first](const std::string&, DuiLib::PicturePtr) {
        held.wait();
        first->set_value();
      });
  DuiLib::detail::QueuePictureDecode(nullptr, "second", path, 8, 8,
                                     [second](const std::string&, DuiLib::PicturePtr picture) {
                                       second->set_value(picture != nullptr);
                                     });
  const bool arrived = second_done.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  release->set_value();
  first_done.wait();
  ASSERT_TRUE(arrived) << "the second picture waited behind the first";
  EXPECT_TRUE(second_done.get());
}

}  // namespace
