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

#include <cstdint>
#include <cstdlib>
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

// A JPEG of width x height: left half red, right half blue; progressive as libjpeg's own
// progression writes it (ten scans), or baseline; Huffman-coded, or arithmetic-coded when asked.
inline std::string Jpeg(int width, int height, bool progressive, bool arithmetic = false) {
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
  jpeg_set_quality(&cinfo, 90, TRUE);
  cinfo.arith_code = arithmetic ? TRUE : FALSE;
  if (progressive) jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<unsigned char> row(static_cast<size_t>(width) * 3);
  for (int x = 0; x < width; ++x) {
    row[3 * x] = x < width / 2 ? 0xE0 : 0x20;
    row[3 * x + 1] = 0x20;
    row[3 * x + 2] = x < width / 2 ? 0x20 : 0xE0;
  }
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::string jpeg(reinterpret_cast<const char*>(out), size);
  std::free(out);
  return jpeg;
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

}  // namespace ombreltest
