#pragma once

// Pictures made to hold a decoder up or exhaust its memory, as a hostile peer sends them, made
// at test time: a small PNG whose compressed text chunks inflate to megabytes, and a
// progressive JPEG that repeats a scan. Also plain JPEGs and GIFs to decode. Link JPEG::JPEG.

#include <gio/gio.h>

// libjpeg's header needs size_t and FILE first.
#include <cstdio>
// clang-format off
#include <jpeglib.h>
// clang-format on

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/solid_png.h"

namespace ombreltest {

namespace hostile_detail {

inline std::string Deflate(const std::string& data) {
  GZlibCompressor* zlib = g_zlib_compressor_new(G_ZLIB_COMPRESSOR_FORMAT_ZLIB, 9);
  std::string out;
  std::vector<char> buffer(1 << 16);
  const char* in = data.data();
  size_t left = data.size();
  for (;;) {
    gsize read = 0;
    gsize written = 0;
    const GConverterResult result =
        g_converter_convert(G_CONVERTER(zlib), in, left, buffer.data(), buffer.size(),
                            G_CONVERTER_INPUT_AT_END, &read, &written, nullptr);
    out.append(buffer.data(), written);
    in += read;
    left -= read;
    if (result == G_CONVERTER_FINISHED || result == G_CONVERTER_ERROR) break;
  }
  g_object_unref(zlib);
  return out;
}

// `chunks` (whole, with length and CRC) put right after a PNG's IHDR.
inline std::string WithChunksAfterHeader(const std::string& png, const std::string& chunks) {
  constexpr size_t kAfterHeader = 8 + 12 + 13;
  return png.substr(0, kAfterHeader) + chunks + png.substr(kAfterHeader);
}

}  // namespace hostile_detail

// A PNG of width x height (RGB, rows stored uncompressed) whose image data runs on after its
// last row with `zero_pieces` pieces of deflate data, each inflating to about 258 KB of zeros
// from 1.6 KB and ended by a full flush, as a peer sends it to hold a decoder up. With
// `broken_after`, the chunk that holds them has a wrong checksum: a decoder that reads on
// past the last row fails.
inline std::string TrailingDataPng(int width, int height, int zero_pieces, bool broken_after) {
  using namespace solid_png_detail;
  std::string raw;
  for (int y = 0; y < height; ++y) {
    raw += '\0';
    for (int x = 0; x < width; ++x) raw += std::string{'\x30', static_cast<char>(y), '\x90'};
  }
  uint32_t a = 1;
  uint32_t b = 0;
  for (unsigned char byte : raw) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  std::string rows("\x78\x01", 2);
  for (size_t at = 0; at < raw.size(); at += 65535) {
    const size_t n = std::min<size_t>(65535, raw.size() - at);
    rows += '\0';  // a stored block, not the last
    rows += std::string{static_cast<char>(n & 0xFF), static_cast<char>(n >> 8),
                        static_cast<char>(~n & 0xFF), static_cast<char>((~n >> 8) & 0xFF)};
    rows += raw.substr(at, n);
  }
  // One piece: a block of fixed codes (a literal zero, then 1000 copies of 258 bytes at
  // distance 1, then its end), then an empty stored block to flush.
  std::string piece;
  uint32_t bits = 0;
  int count = 0;
  auto put = [&](uint32_t value, int width_bits) {  // least significant bit first
    bits |= value << count;
    count += width_bits;
    while (count >= 8) {
      piece += static_cast<char>(bits & 0xFF);
      bits >>= 8;
      count -= 8;
    }
  };
  auto put_code = [&](uint32_t code, int width_bits) {  // Huffman codes go most significant first
    for (int i = width_bits - 1; i >= 0; --i) put((code >> i) & 1, 1);
  };
  constexpr int kCopies = 1000;
  put(0, 1);
  put(1, 2);
  put_code(0x30, 8);  // literal 0
  for (int i = 0; i < kCopies; ++i) {
    put_code(0xC5, 8);  // length 258
    put_code(0, 5);     // distance 1
  }
  put_code(0, 7);  // end of block
  put(0, 3);       // the stored block's header, then its bytes from the next whole byte
  if (count > 0) put(0, 8 - count);
  piece += std::string("\0\0\xFF\xFF", 4);
  std::string zeros;
  zeros.reserve(piece.size() * zero_pieces);
  for (int i = 0; i < zero_pieces; ++i) zeros += piece;
  const uint64_t zero_bytes = static_cast<uint64_t>(zero_pieces) * (1 + 258 * kCopies);
  b = static_cast<uint32_t>((b + (zero_bytes % 65521) * a) % 65521);
  const std::string end =
      std::string("\x01\0\0\xFF\xFF", 5) + BigEndian((b << 16) | a);  // the last block
  std::string zero_chunk = Chunk("IDAT", zeros);
  if (broken_after) zero_chunk.back() = static_cast<char>(zero_chunk.back() ^ 1);
  const std::string ihdr = BigEndian(static_cast<uint32_t>(width)) +
                           BigEndian(static_cast<uint32_t>(height)) +
                           std::string("\x08\x02\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + Chunk("IHDR", ihdr) + Chunk("IDAT", rows) +
         zero_chunk + Chunk("IDAT", end) + Chunk("IEND", "");
}

// A PNG of one colour whose data before the pixels is `chunks` zTXt chunks, each inflating to
// `inflated_bytes` (about a thousandth of that on disk).
inline std::string TextBombPng(int width, int height, int chunks, size_t inflated_bytes) {
  using namespace solid_png_detail;
  const std::string chunk =
      Chunk("zTXt", std::string("Comment\0\0", 9) +
                        hostile_detail::Deflate(std::string(inflated_bytes, 'A')));
  std::string all;
  for (int i = 0; i < chunks; ++i) all += chunk;
  return hostile_detail::WithChunksAfterHeader(SolidPng(width, height, 0x60), all);
}

// A PNG of one colour with `bytes` of plain text (tEXt) stored before its pixels.
inline std::string LongTextPng(int width, int height, size_t bytes) {
  using namespace solid_png_detail;
  const std::string chunk = Chunk("tEXt", std::string("Comment\0", 8) + std::string(bytes, 'A'));
  return hostile_detail::WithChunksAfterHeader(SolidPng(width, height, 0x60), chunk);
}

// Fills `rgb` (3 bytes a pixel) with row y of a picture.
// A JPEG of width x height of the painted rows, at `quality`, written as libjpeg's defaults
// write it once `configure` has changed them.
inline std::string JpegWith(int width, int height, const RowPainter& paint, int quality,
                            const std::function<void(jpeg_compress_struct*)>& configure) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr errors;
  cinfo.err = jpeg_std_error(&errors);
  jpeg_create_compress(&cinfo);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &out, &size);
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  configure(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<unsigned char> row(static_cast<size_t>(width) * 3);
  while (cinfo.next_scanline < cinfo.image_height) {
    paint(static_cast<int>(cinfo.next_scanline), row.data());
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::string jpeg(reinterpret_cast<const char*>(out), size);
  std::free(out);
  return jpeg;
}

// Progressive as libjpeg's own progression writes it (ten scans), or baseline (with `scan_each`,
// each component in a scan of its own); Huffman-coded, or arithmetic-coded.
inline std::string JpegOf(int width, int height, const RowPainter& paint, bool progressive,
                          bool arithmetic, int quality, bool scan_each = false) {
  return JpegWith(width, height, paint, quality, [&](jpeg_compress_struct* cinfo) {
    cinfo->arith_code = arithmetic ? TRUE : FALSE;
    if (progressive) jpeg_simple_progression(cinfo);
    static const jpeg_scan_info kScanEach[3] = {
        {1, {0}, 0, 63, 0, 0}, {1, {1}, 0, 63, 0, 0}, {1, {2}, 0, 63, 0, 0}};
    if (scan_each && !progressive) {
      cinfo->scan_info = kScanEach;
      cinfo->num_scans = 3;
    }
  });
}

// Left half red, right half blue.
inline RowPainter HalvesRows(int width) {
  return [width](int, unsigned char* rgb) {
    for (int x = 0; x < width; ++x) {
      rgb[3 * x] = x < width / 2 ? 0xE0 : 0x20;
      rgb[3 * x + 1] = 0x20;
      rgb[3 * x + 2] = x < width / 2 ? 0x20 : 0xE0;
    }
  };
}

// Every byte random: the most data a picture of its size can hold.
inline RowPainter NoiseRows(int width) {
  auto state = std::make_shared<uint64_t>(0x9E3779B97F4A7C15ull);
  return [width, state](int, unsigned char* rgb) {
    for (int i = 0; i < width * 3; ++i) {
      *state ^= *state << 13;
      *state ^= *state >> 7;
      *state ^= *state << 17;
      rgb[i] = static_cast<unsigned char>(*state >> 32);
    }
  };
}

// Like a photograph: soft gradients and shapes with grain in every pixel.
inline RowPainter PhotoRows(int width, int height) {
  auto state = std::make_shared<uint64_t>(0x2545F4914F6CDD1Dull);
  return [width, height, state](int y, unsigned char* rgb) {
    for (int x = 0; x < width; ++x) {
      *state ^= *state << 13;
      *state ^= *state >> 7;
      *state ^= *state << 17;
      const int grain = static_cast<int>((*state >> 40) & 31) - 16;
      const int dx = x - width / 3;
      const int dy = y - height / 2;
      const bool in_shape = int64_t{dx} * dx + int64_t{dy} * dy < int64_t{height} * height / 9;
      const int r = 60 + 140 * x / width + (in_shape ? 40 : 0);
      const int g = 90 + 100 * y / height;
      const int b = 160 - 80 * (x + y) / (width + height) + (in_shape ? -50 : 0);
      const int channels[3] = {r, g, b};
      for (int c = 0; c < 3; ++c) {
        rgb[3 * x + c] = static_cast<unsigned char>(std::clamp(channels[c] + grain, 0, 255));
      }
    }
  };
}

// Like a screenshot: flat panels, and lines of dark text-like strokes on white.
inline RowPainter ScreenshotRows(int width) {
  return [width](int y, unsigned char* rgb) {
    for (int x = 0; x < width; ++x) {
      unsigned char value = 0xFF;
      if (x < width / 5) {
        value = 0x3A;  // a side panel
      } else if (y % 24 < 14 && (x * 7 + (y % 24) * 13 + y / 24 * 5) % 11 < 3) {
        value = 0x20;  // strokes of a line of text
      } else if (y % 240 < 2) {
        value = 0xC8;  // a rule between messages
      }
      rgb[3 * x] = value;
      rgb[3 * x + 1] = value;
      rgb[3 * x + 2] = static_cast<unsigned char>(std::min(255, value + 8));
    }
  };
}

// A PNG of 16-bit RGBA whose rows are all zeros, each stored with the Paeth filter, the
// costliest to undo: about a thousandth of its rows on disk (5000 x 4000 in 158 KB), within
// every bound, and the most work its size asks of a decoder.
inline std::string PaethZeroPng(int width, int height) {
  return PngOfStoredRows(
      width, height, 16, 6, 1 + static_cast<size_t>(width) * 8,
      [](int, unsigned char* row) { row[0] = 4; }, 9);
}

// A PNG of width x height in RGBA of `depth` bits a sample (8 or 16), its rows all zeros,
// whose image data starts with `empty_bytes` of empty deflate blocks of dynamic codes, about 11
// bytes each: each asks its inflater to build its code tables for no byte of output. Within
// every bound (a thousandth of the rows compressed, the rest of the data such blocks).
inline std::string EmptyBlocksPng(int width, int height, int depth, size_t empty_bytes) {
  using namespace solid_png_detail;
  std::string deflated;
  uint32_t bits = 0;
  int count = 0;
  auto put = [&](uint32_t value, int width_bits) {  // least significant bit first
    bits |= value << count;
    count += width_bits;
    while (count >= 8) {
      deflated += static_cast<char>(bits & 0xFF);
      bits >>= 8;
      count -= 8;
    }
  };
  // The code lengths' code: 1 and 18 (a run of zeros), one bit each; 18 entries of it are
  // written, in their order 16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1.
  const int kOrder[] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1};
  while (deflated.size() < empty_bytes) {
    put(0, 1);   // not the last
    put(2, 2);   // dynamic codes
    put(0, 5);   // 257 literal and length codes
    put(0, 5);   // 1 distance code
    put(14, 4);  // 18 code length codes
    for (int symbol : kOrder) put(symbol == 18 || symbol == 1 ? 1 : 0, 3);
    put(1, 1);    // 18: 138 zeros
    put(127, 7);  //
    put(1, 1);    // 18: 118 zeros
    put(107, 7);  //
    put(0, 1);    // 1: the end of block's length
    put(0, 1);    // 1: the one distance code's length
    put(0, 1);    // the end of the block
  }
  put(0, 3);  // an empty stored block, so that the rows start on a whole byte
  if (count > 0) put(0, 8 - count);
  deflated += std::string("\0\0\xFF\xFF", 4);
  const size_t row_bytes = 1 + static_cast<size_t>(width) * 4 * depth / 8;
  GZlibCompressor* zlib = g_zlib_compressor_new(G_ZLIB_COMPRESSOR_FORMAT_RAW, 9);
  solid_png_detail::CompressRows(zlib, height, row_bytes, nullptr, &deflated);
  g_object_unref(zlib);
  // Zeros leave the checksum's sum at 1 and its sum of sums at the count of bytes, modulo.
  const uint64_t raw = static_cast<uint64_t>(row_bytes) * height;
  const std::string data = std::string("\x78\x01", 2) + deflated +
                           BigEndian(static_cast<uint32_t>(((raw % 65521) << 16) | 1));
  const std::string ihdr = BigEndian(static_cast<uint32_t>(width)) +
                           BigEndian(static_cast<uint32_t>(height)) +
                           std::string{static_cast<char>(depth), '\x06', '\0', '\0', '\0'};
  return std::string("\x89PNG\r\n\x1a\n", 8) + Chunk("IHDR", ihdr) + Chunk("IDAT", data) +
         Chunk("IEND", "");
}

// A JPEG of width x height: left half red, right half blue; progressive as libjpeg's own
// progression writes it (ten scans), or baseline; Huffman-coded, or arithmetic-coded when asked.
inline std::string Jpeg(int width, int height, bool progressive, bool arithmetic = false) {
  return JpegOf(width, height, HalvesRows(width), progressive, arithmetic, 90);
}

// A JPEG of 16 x 16 that declares width x height and ends a few bytes into its first scan, as
// a peer sends it: a few hundred bytes. Progressive, or with each component in a scan of its
// own, its decoder keeps every block's coefficients for nothing.
inline std::string CutJpeg(int width, int height, bool progressive) {
  std::string jpeg = JpegOf(16, 16, HalvesRows(16), progressive, false, 90, true);
  const size_t frame = jpeg.find(progressive ? "\xFF\xC2" : "\xFF\xC0");
  jpeg[frame + 5] = static_cast<char>(height >> 8);
  jpeg[frame + 6] = static_cast<char>(height);
  jpeg[frame + 7] = static_cast<char>(width >> 8);
  jpeg[frame + 8] = static_cast<char>(width);
  const size_t scan = jpeg.find("\xFF\xDA");
  const size_t data = scan + 2 +
                      ((static_cast<unsigned char>(jpeg[scan + 2]) << 8) |
                       static_cast<unsigned char>(jpeg[scan + 3]));
  // Half of the little the scan has for 16 x 16, before the tables of the next.
  return jpeg.substr(0, data + (jpeg.find('\xFF', data) - data) / 2);
}

// The JPEG with its last scan written `repeats` more times before its end: decoders only warn
// about such a scan and go over every block again for each copy.
inline std::string WithLastScanRepeated(const std::string& jpeg, int repeats) {
  const size_t last_scan = jpeg.rfind("\xFF\xDA");
  const size_t end = jpeg.rfind("\xFF\xD9");
  if (last_scan == std::string::npos || end == std::string::npos || end < last_scan) return jpeg;
  const std::string scan = jpeg.substr(last_scan, end - last_scan);
  std::string out = jpeg.substr(0, end);
  out.reserve(out.size() + scan.size() * repeats + 2);
  for (int i = 0; i < repeats; ++i) out += scan;
  return out + "\xFF\xD9";
}

// A GIF of width x height in two colours (left half red, right half blue), its pixels written
// as uncompressed LZW codes (a clear code every few codes keeps them at 9 bits or fewer);
// `transparent_right` makes the right half transparent, `interlaced` writes its rows in the
// four passes.
inline std::string Gif(int width, int height, bool transparent_right, bool interlaced) {
  auto le16 = [](int v) {
    return std::string{static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)};
  };
  std::string gif = "GIF89a" + le16(width) + le16(height) + std::string("\x80\0\0", 3);
  gif += std::string("\xE0\x20\x20\x20\x20\xE0", 6);  // two colours: red, blue
  if (transparent_right) gif += std::string("\x21\xF9\x04\x01\0\0\x01\0", 8);
  gif += "\x2C" + le16(0) + le16(0) + le16(width) + le16(height);
  gif += interlaced ? '\x40' : '\0';
  const int min_bits = 2;
  gif += static_cast<char>(min_bits);
  // Codes of 3 bits: clear (4), then at most 2 pixels before the table would grow to 4 bits.
  std::vector<int> rows;
  if (interlaced) {
    for (int start : {0, 4, 2, 1}) {
      const int step = start == 0 ? 8 : start == 4 ? 8 : start == 2 ? 4 : 2;
      for (int y = start; y < height; y += step) rows.push_back(y);
    }
  } else {
    for (int y = 0; y < height; ++y) rows.push_back(y);
  }
  std::string data;
  uint32_t bits = 0;
  int count = 0;
  auto emit = [&](int code) {
    bits |= static_cast<uint32_t>(code) << count;
    count += 3;
    while (count >= 8) {
      data += static_cast<char>(bits & 0xFF);
      bits >>= 8;
      count -= 8;
    }
  };
  int since_clear = 0;
  emit(4);
  for (size_t r = 0; r < rows.size(); ++r) {
    for (int x = 0; x < width; ++x) {
      if (since_clear == 2) {
        emit(4);
        since_clear = 0;
      }
      emit(x < width / 2 ? 0 : 1);
      ++since_clear;
    }
  }
  emit(5);
  if (count > 0) data += static_cast<char>(bits & 0xFF);
  for (size_t at = 0; at < data.size(); at += 255) {
    const std::string block = data.substr(at, 255);
    gif += static_cast<char>(block.size());
    gif += block;
  }
  gif += '\0';
  return gif + ";";
}

// A GIF of width x height in two colours whose frame's data starts with `clear_bytes` of clear
// codes (eight in three bytes), each of which its decoder takes as a new start, then its pixels
// as Gif writes them.
inline std::string ClearCodesGif(int width, int height, size_t clear_bytes) {
  const std::string gif = Gif(width, height, false, false);
  // The frame's data: after the header, the colour table, the frame's header and its code size.
  const size_t data_at = 13 + 6 + 10 + 1;
  std::string data;
  for (size_t at = data_at; at < gif.size() && gif[at] != '\0';) {
    const size_t length = static_cast<unsigned char>(gif[at]);
    data += gif.substr(at + 1, length);
    at += 1 + length;
  }
  // Clear codes (4 in three bits) fill whole bytes eight at a time: the pixels' codes, which
  // start with a clear code, follow as written.
  std::string clears;
  clears.reserve(clear_bytes + 3);
  while (clears.size() < clear_bytes) clears += std::string("\x24\x49\x92", 3);
  data = clears + data;
  std::string out = gif.substr(0, data_at);
  for (size_t at = 0; at < data.size(); at += 255) {
    const std::string block = data.substr(at, 255);
    out += static_cast<char>(block.size());
    out += block;
  }
  return out + '\0' + ";";
}

// A GIF whose screen is screen_width x screen_height and whose one frame, of frame_width x
// frame_height at its corner, is all of its first colour, coded as an LZW encoder codes a run:
// each code a pixel longer than the last until the table is full. A few kilobytes for millions
// of pixels, each of which its decoder writes out, however little of them the screen shows.
inline std::string RunGif(int screen_width, int screen_height, int frame_width, int frame_height) {
  auto le16 = [](int v) {
    return std::string{static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)};
  };
  std::string gif = "GIF89a" + le16(screen_width) + le16(screen_height) +
                    std::string("\x80\0\0", 3) + std::string("\xE0\x20\x20\x20\x20\xE0", 6);
  gif += "\x2C" + le16(0) + le16(0) + le16(frame_width) + le16(frame_height) + '\0';
  gif += '\x02';  // two bits a pixel: clear code 4, end code 5, the table from 6
  std::string data;
  uint32_t bits = 0;
  int count = 0;
  auto emit = [&](int code, int width) {
    bits |= static_cast<uint32_t>(code) << count;
    count += width;
    while (count >= 8) {
      data += static_cast<char>(bits & 0xFF);
      bits >>= 8;
      count -= 8;
    }
  };
  // Code c stands for c - 4 pixels (code 0 for one); each is the code its decoder defines next.
  int width = 3;
  int next = 6;
  emit(4, width);
  int64_t left = int64_t{frame_width} * frame_height;
  int64_t last = 0;
  for (bool first = true; left > 0; first = false) {
    const int64_t take = first ? 1 : std::min<int64_t>(next < 4096 ? last + 1 : 4091, left);
    emit(take == 1 ? 0 : static_cast<int>(take + 4), width);
    left -= take;
    last = take;
    if (!first && next < 4096 && ++next == (1 << width) && width < 12) ++width;
  }
  emit(5, width);
  if (count > 0) data += static_cast<char>(bits & 0xFF);
  for (size_t at = 0; at < data.size(); at += 255) {
    const std::string block = data.substr(at, 255);
    gif += static_cast<char>(block.size());
    gif += block;
  }
  return gif + '\0' + ";";
}

}  // namespace ombreltest
