#include "gui/platform/image_file.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "gui/platform/paint_manager.h"
#include "gui/platform/tray.h"
#include "tests/support/temp_dir.h"

namespace {

using DuiLib::ImageSizeAllowed;
using DuiLib::LoadImageFile;

// ---- PNG files written byte by byte --------------------------------------------------------

uint32_t Crc32(const std::string& bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char byte : bytes) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

void PutBigEndian(std::string* out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<char>(value >> shift));
}

std::string Chunk(const std::string& type, const std::string& data) {
  std::string out;
  PutBigEndian(&out, static_cast<uint32_t>(data.size()));
  out += type + data;
  PutBigEndian(&out, Crc32(type + data));
  return out;
}

// Deflate bits, first bit lowest; Huffman codes go in from their highest bit.
class BitWriter {
 public:
  void Bits(uint32_t value, int count) {
    for (int i = 0; i < count; ++i) Bit((value >> i) & 1u);
  }
  void Code(uint32_t code, int length) {
    for (int i = length - 1; i >= 0; --i) Bit((code >> i) & 1u);
  }
  std::string Finish() {
    if (used_ > 0) bytes_.push_back(static_cast<char>(current_));
    return bytes_;
  }

 private:
  void Bit(uint32_t bit) {
    current_ |= bit << used_;
    if (++used_ == 8) {
      bytes_.push_back(static_cast<char>(current_));
      current_ = 0;
      used_ = 0;
    }
  }
  std::string bytes_;
  uint32_t current_ = 0;
  int used_ = 0;
};

// A zlib stream of `count` zero bytes (count >= 1): one fixed-Huffman block of a literal zero
// followed by copies of 258 bytes from one back, so a large image stays a small file.
std::string ZlibZeros(uint64_t count) {
  BitWriter bits;
  bits.Bits(1, 1);     // last block
  bits.Bits(1, 2);     // fixed Huffman codes
  bits.Code(0x30, 8);  // literal 0
  uint64_t left = count - 1;
  for (; left >= 258; left -= 258) {
    bits.Code(0xC5, 8);  // length 258
    bits.Code(0, 5);     // distance 1
  }
  for (; left > 0; --left) bits.Code(0x30, 8);
  bits.Code(0, 7);  // end of block
  std::string out = "\x78\x01";
  out += bits.Finish();
  PutBigEndian(&out, static_cast<uint32_t>((count % 65521) << 16 | 1));  // Adler-32 of zeros
  return out;
}

// A black 8-bit grey PNG of the given size; `rows` rows of pixel data, all when negative (fewer
// rows make a file that only declares its size).
std::string Png(uint32_t width, uint32_t height, int64_t rows = -1) {
  std::string header;
  PutBigEndian(&header, width);
  PutBigEndian(&header, height);
  header += std::string("\x08\x00\x00\x00\x00", 5);  // depth 8, grey, no interlace
  const uint64_t data_rows = rows < 0 ? height : static_cast<uint64_t>(rows);
  return std::string("\x89PNG\r\n\x1a\n", 8) + Chunk("IHDR", header) +
         Chunk("IDAT", ZlibZeros(data_rows * (width + 1))) + Chunk("IEND", "");
}

std::string WriteFile(const ombreltest::TempDir& dir, const std::string& name,
                      const std::string& bytes) {
  const std::string path = dir.File(name);
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// The peak resident memory of this process since the last ResetPeakMemory, in kB.
long PeakMemoryKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

bool ResetPeakMemory() { return static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5"); }

// ---- tests -----------------------------------------------------------------------------

TEST(ImageFile, TheBoundTakesBothSidesAndTheirProduct) {
  struct Case {
    int width;
    int height;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {1, 1, true},        {8192, 4882, true}, {4882, 8192, true},
      {8192, 4883, false}, {8193, 1, false},   {1, 8193, false},
      {0, 10, false},      {10, -1, false},    {100000, 100000, false},
      {6400, 6400, false}, {6324, 6324, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ImageSizeAllowed(c.width, c.height), c.allowed) << c.width << " x " << c.height;
  }
}

TEST(ImageFile, AnImageWithinTheBoundReadsWhole) {
  ombreltest::TempDir dir;
  for (auto [width, height] : {std::pair<int, int>{16, 16}, {8192, 2}, {2, 8192}}) {
    SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height));
    GdkPixbuf* image = LoadImageFile(WriteFile(dir, "fits.png", Png(width, height)));
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(image), width);
    EXPECT_EQ(gdk_pixbuf_get_height(image), height);
    g_object_unref(image);
  }
  // Cut off, or not an image at all: still refused.
  EXPECT_EQ(LoadImageFile(WriteFile(dir, "cut.png", Png(64, 64, 8))), nullptr);
  EXPECT_EQ(LoadImageFile(WriteFile(dir, "page.png", "<html>not here</html>")), nullptr);
  EXPECT_EQ(LoadImageFile(dir.File("missing.png")), nullptr);
}

TEST(ImageFile, AnImageBeyondTheBoundIsRefusedBeforeItIsDecoded) {
  ombreltest::TempDir dir;
  // Once, so that loading the PNG module is not counted below.
  GdkPixbuf* warm = LoadImageFile(WriteFile(dir, "warm.png", Png(4, 4)));
  ASSERT_NE(warm, nullptr);
  g_object_unref(warm);

  struct Case {
    const char* what;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      // A few dozen bytes that declare 10^10 pixels.
      {"enormous header", Png(100000, 100000, 1)},
      // A complete image that decodes to 120 MB from a file of 260 kB.
      {"just over the pixel bound", Png(6400, 6400)},
      {"a side over the bound", Png(8193, 1)},
  };
  ASSERT_TRUE(ResetPeakMemory());
  const long peak_before = PeakMemoryKb();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = WriteFile(dir, "big" + std::to_string(++n) + ".png", c.bytes);
    EXPECT_EQ(LoadImageFile(path), nullptr);
    // The tray's icons and a window's images come through the same door.
    EXPECT_EQ(LoadImageW(nullptr, path, IMAGE_ICON, 0, 0, LR_LOADFROMFILE), nullptr);
    DuiLib::CPaintManagerUI manager;
    EXPECT_EQ(manager.GetImage(path), nullptr);
  }
  // Nothing was decoded: the pixels of the middle case alone would be 120 MB.
  EXPECT_LT(PeakMemoryKb() - peak_before, 32 * 1024);
}

// The size an image declares is read from its header: a file that declares 10^10 pixels is
// told without being decoded; what is not an image has no size.
TEST(ImageFile, TheSizeOfAnImageIsReadFromItsHeaderAlone) {
  ombreltest::TempDir dir;
  int width = -1;
  int height = -1;
  ASSERT_TRUE(
      DuiLib::ReadImageFileSize(WriteFile(dir, "warm.png", Png(640, 320)), &width, &height));
  EXPECT_EQ(width, 640);
  EXPECT_EQ(height, 320);

  const std::string enormous = WriteFile(dir, "enormous.png", Png(100000, 100000, 1));
  ASSERT_TRUE(ResetPeakMemory());
  const long peak_before = PeakMemoryKb();
  ASSERT_TRUE(DuiLib::ReadImageFileSize(enormous, &width, &height));
  EXPECT_EQ(width, 100000);
  EXPECT_EQ(height, 100000);
  EXPECT_LT(PeakMemoryKb() - peak_before, 32 * 1024);

  for (const std::string& path :
       {WriteFile(dir, "page.png", "<html>not here</html>"), dir.File("missing.png")}) {
    width = height = -1;
    EXPECT_FALSE(DuiLib::ReadImageFileSize(path, &width, &height)) << path;
    EXPECT_EQ(width, 0);
    EXPECT_EQ(height, 0);
  }
}

}  // namespace
