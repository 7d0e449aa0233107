#pragma once

// The drop shadow's picture, computed without any window system: from the parent window's
// region and size and the shadow's parameters to a buffer of premultiplied pixels.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "gui/platform/win_types.h"

// A window region in window-relative coordinates: the union of its rectangles (left and top
// inside, right and bottom outside). A row span is a rectangle one row high. A window without a
// region has no rectangles, and its shadow is fully transparent.
struct ShadowRegion {
  std::vector<RECT> rects;

  bool Contains(long x, long y) const;
  bool empty() const { return rects.empty(); }

  // The whole window, w × h.
  static ShadowRegion Rect(long w, long h);
};

// The shadow's parameters, with their types and defaults as the shadow object keeps them.
struct ShadowParams {
  int8_t size = 0;         // how far the shadow reaches beyond the parent on each side
  uint8_t sharpness = 5;   // width of the blurred border
  uint8_t darkness = 150;  // alpha of the solid shadow
  int8_t x_offset = 5;
  int8_t y_offset = 5;
  COLORREF colour = 0;  // 0x00BBGGRR
};

// W × H pixels, W = parent width + 2·size, H = parent height + 2·size (empty when either is not
// positive). Each pixel is premultiplied ARGB32 in a native uint32_t (alpha in the top byte), the
// layout of cairo's CAIRO_FORMAT_ARGB32 with stride W·4. Rows are stored top-down: row 0 is the
// top of the shadow.
struct ShadowImage {
  int width = 0;
  int height = 0;
  std::vector<uint32_t> pixels;

  uint32_t At(int x, int y) const {
    return pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                  static_cast<std::size_t>(x)];
  }
  static uint8_t Alpha(uint32_t pixel) { return static_cast<uint8_t>(pixel >> 24); }
};

// The colour with alpha a, premultiplied with integer division.
uint32_t ShadowPixel(COLORREF colour, uint8_t alpha);

// The shadow of a parent of parent_width × parent_height with the given region: the solid colour
// at `darkness` inside the region's outline grown by `size`, a blurred border `sharpness` wide,
// and a fully transparent hole where the parent itself covers the shadow (placed with the
// offsets), so the shadow never shows through the window.
ShadowImage MakeShadow(const ShadowRegion& region, int parent_width, int parent_height,
                       const ShadowParams& params);
