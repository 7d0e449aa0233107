#pragma once

// A PNG of one colour, compressed as a real encoder would: a picture of 8000 x 5000 takes
// about 120 KB, as pictures sent to attack a decoder do.

#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ombreltest {

namespace solid_png_detail {

inline uint32_t Crc32(const std::string& bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char byte : bytes) {
    crc ^= byte;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

inline std::string BigEndian(uint32_t value) {
  return std::string{static_cast<char>(value >> 24), static_cast<char>(value >> 16),
                     static_cast<char>(value >> 8), static_cast<char>(value)};
}

inline std::string Chunk(const std::string& type, const std::string& data) {
  return BigEndian(static_cast<uint32_t>(data.size())) + type + data +
         BigEndian(Crc32(type + data));
}

// Appends to `out` what zlib makes of `height` rows of row_bytes each, as `fill` writes them
// (zeros where it writes nothing, or with no fill), and of the stream's end.
inline void CompressRows(GZlibCompressor* zlib, int height, size_t row_bytes,
                         const std::function<void(int y, unsigned char* row)>& fill,
                         std::string* deflated) {
  std::vector<char> out(1 << 16);
  std::string row(row_bytes, '\0');
  for (int y = 0; y <= height; ++y) {
    const bool last = y == height;
    if (!last && fill) fill(y, reinterpret_cast<unsigned char*>(&row[0]));
    const char* in = last ? nullptr : row.data();
    size_t left = last ? 0 : row.size();
    for (;;) {
      gsize read = 0;
      gsize written = 0;
      const GConverterResult result = g_converter_convert(
          G_CONVERTER(zlib), in, left, out.data(), out.size(),
          last ? G_CONVERTER_INPUT_AT_END : G_CONVERTER_NO_FLAGS, &read, &written, nullptr);
      deflated->append(out.data(), written);
      in += read;
      left -= read;
      if (result == G_CONVERTER_FINISHED || result == G_CONVERTER_ERROR) break;
      if (!last && left == 0) break;
    }
  }
}

}  // namespace solid_png_detail

// A PNG of `depth` bits a sample and colour type `colour` whose rows `fill` writes as stored:
// the filter byte, then the samples (row_bytes in all, zeros until written), compressed as a
// real encoder would at zlib's `level`.
using StoredRowPainter = std::function<void(int y, unsigned char* row)>;
inline std::string PngOfStoredRows(int width, int height, int depth, int colour, size_t row_bytes,
                                   const StoredRowPainter& fill, int level) {
  using namespace solid_png_detail;
  const std::string ihdr = BigEndian(static_cast<uint32_t>(width)) +
                           BigEndian(static_cast<uint32_t>(height)) +
                           std::string{static_cast<char>(depth), static_cast<char>(colour)} +
                           std::string("\x00\x00\x00", 3);
  GZlibCompressor* zlib = g_zlib_compressor_new(G_ZLIB_COMPRESSOR_FORMAT_ZLIB, level);
  std::string idat;
  CompressRows(zlib, height, row_bytes, fill, &idat);
  g_object_unref(zlib);
  return std::string("\x89PNG\r\n\x1a\n", 8) + Chunk("IHDR", ihdr) + Chunk("IDAT", idat) +
         Chunk("IEND", "");
}

// A PNG (RGB, 8 bits a channel) of the painted rows, compressed as a real encoder would at
// zlib's `level`.
using RowPainter = std::function<void(int y, unsigned char* rgb)>;
inline std::string PngOf(int width, int height, const RowPainter& paint, int level = 6) {
  return PngOfStoredRows(
      width, height, 8, 2, 1 + static_cast<size_t>(width) * 3,
      [&paint](int y, unsigned char* row) { paint(y, row + 1); }, level);
}

// RGB, 8 bits a channel; `red` is the red channel of every pixel.
inline std::string SolidPng(int width, int height, unsigned char red) {
  return PngOf(
      width, height,
      [width, red](int, unsigned char* rgb) {
        for (int x = 0; x < width; ++x) {
          rgb[3 * x] = red;
          rgb[3 * x + 1] = 0;
          rgb[3 * x + 2] = 0;
        }
      },
      9);
}

}  // namespace ombreltest
