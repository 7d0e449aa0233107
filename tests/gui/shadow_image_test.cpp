/*
 * Checks the shadow-image builder without any window. ShadowPixel packs a COLORREF and an alpha
 * into one premultiplied 32-bit pixel. MakeShadow turns a parent's region, its size and
 * ShadowParams into a ShadowImage that is twice the shadow size larger on each axis. The helpers
 * read alphas back by row or column so the tests can compare them with the kernel's fade by
 * distance, the clear hole where the window covers the shadow, and symmetry. The last test draws
 * the image under a rounded window with cairo and saves a PNG for a person to look at.
 */
#include "gui/platform/shadow_image.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

// Pictures for a person to look at go here; the test program's build names the folder.
#ifndef OMBREL_ARTIFACTS_DIR
#define OMBREL_ARTIFACTS_DIR "artifacts"
#endif

namespace {

// A rounded rectangle as one rectangle per row, the way a window with rounded corners is shaped.
ShadowRegion RoundedRegion(int w, int h, int radius) {
  ShadowRegion region;
  for (int y = 0; y < h; ++y) {
    int inset = 0;
    // Rows are counted from the nearer of the top and bottom edges, so both ends get the same
    // insets and the region stays symmetric top to bottom.
    const int from_edge = std::min(y, h - 1 - y);
    if (from_edge < radius) {
      // This is the vertical distance from the corner circle's centre to the middle of this row;
      // the half pixel samples the row at its centre.
      const double dy = radius - from_edge - 0.5;
      // This is how far the circle lies from the side at this row, rounded up so no pixel outside
      // the circle is kept. For radius 8, row 0 has dy = 7.5, and √(64 − 56.25) ≈ 2.78 gives
      // ceil(5.22) = 6. Row 7 has dy = 0.5, which gives inset 1. From row 8 on the inset is 0.
      inset = static_cast<int>(std::ceil(radius - std::sqrt(radius * radius - dy * dy)));
    }
    // Each row is one rect, one pixel high, from inset to w − inset; the same inset on both sides
    // keeps left and right symmetric.
    region.rects.push_back(RECT{inset, y, w - inset, y + 1});
  }
  return region;
}

ShadowParams WindowParams() {  // what every window sets: size 4, offsets 0, the rest default
  ShadowParams p;
  p.size = 4;
  p.x_offset = 0;
  p.y_offset = 0;
  return p;
}

uint8_t AlphaAt(const ShadowImage& image, int x, int y) {
  return ShadowImage::Alpha(image.At(x, y));
}

// The range [from, to) is half-open, and the alphas are widened to int so a failing EXPECT_EQ
// prints numbers rather than characters.
std::vector<int> RowAlphas(const ShadowImage& image, int y, int from, int to) {
  std::vector<int> out;
  for (int x = from; x < to; ++x) out.push_back(AlphaAt(image, x, y));
  return out;
}

std::vector<int> ColumnAlphas(const ShadowImage& image, int x, int from, int to) {
  std::vector<int> out;
  for (int y = from; y < to; ++y) out.push_back(AlphaAt(image, x, y));
  return out;
}

// True when every pixel is 0, fully transparent; an image with no pixels counts as all zero too.
bool AllZero(const ShadowImage& image) {
  for (uint32_t p : image.pixels) {
    if (p != 0) return false;
  }
  return true;
}

}  // namespace

TEST(ShadowPixel, PremultipliesEachChannelOfTheColourRef) {
  struct Case {
    COLORREF colour;
    uint8_t alpha;
    uint32_t expected;
  };
  // The expected values show the layout: alpha in the top byte, then red, green and blue, each
  // colour byte scaled by alpha / 255 and truncated. For example, 0x0000FF at alpha 255 puts red
  // 0xFF in the second byte.
  const Case cases[] = {
      {0x000000, 150, 0x96000000}, {0xFFFFFF, 150, 0x96969696},
      {0x0000FF, 255, 0xFFFF0000},  // red is the low byte of a COLORREF
      {0xFF0000, 128, 0x80000080},  // blue the third
      {0x00FF00, 100, 0x64006400}, {0x123456, 0, 0x00000000},
      {0x808080, 3, 0x03010101},  // 128·3/255 truncates to 1
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ShadowPixel(c.colour, c.alpha), c.expected)
        << std::hex << c.colour << " " << int(c.alpha);
  }
}

TEST(MakeShadow, WindowShadowIsEightLargerWithAClearHoleAndABandFadingOutward) {
  const int w = 40, h = 30;
  // With size 4 and offsets 0, the image is 8 wider and 8 taller than the window, and the window's
  // own pixels land at (4, 4).
  const ShadowImage image = MakeShadow(ShadowRegion::Rect(w, h), w, h, WindowParams());
  ASSERT_EQ(image.width, w + 8);
  ASSERT_EQ(image.height, h + 8);
  ASSERT_EQ(image.pixels.size(), size_t((w + 8) * (h + 8)));

  // Every pixel the window covers, shifted by the size 4, must be exactly 0, colour bytes
  // included.
  for (int y = 4; y < h + 4; ++y) {
    for (int x = 4; x < w + 4; ++x) ASSERT_EQ(image.At(x, y), 0u) << x << "," << y;
  }
  // The kernel's centre (150) lies on the window's edge, under the window; what shows is the
  // band of 4 pixels fading outward, the same on each side.
  const std::vector<int> inward = {24, 50, 75, 100};
  const std::vector<int> outward = {100, 75, 50, 24};
  // The rows checked are near the top, in the middle and near the bottom of the straight sides,
  // clear of the corners; the columns below do the same for the top and bottom.
  for (int y : {6, h / 2 + 4, h + 1}) {
    EXPECT_EQ(RowAlphas(image, y, 0, 4), inward) << "left, row " << y;
    EXPECT_EQ(RowAlphas(image, y, w + 4, w + 8), outward) << "right, row " << y;
  }
  for (int x : {6, w / 2 + 4, w + 1}) {
    EXPECT_EQ(ColumnAlphas(image, x, 0, 4), inward) << "top, column " << x;
    EXPECT_EQ(ColumnAlphas(image, x, h + 4, h + 8), outward) << "bottom, column " << x;
  }
  // The very corner is beyond the kernel's reach; the corner fades along the diagonal.
  EXPECT_EQ(AlphaAt(image, 0, 0), 0);
  EXPECT_EQ(AlphaAt(image, w + 7, h + 7), 0);
  EXPECT_EQ(AlphaAt(image, 2, 2), 43);  // distance √18 from the nearest stamp
  // Black premultiplied by any alpha keeps zero colour bytes, and no alpha may exceed the default
  // darkness 150.
  for (uint32_t p : image.pixels) {
    EXPECT_EQ(p & 0x00FFFFFFu, 0u) << "black stays black when premultiplied";
    EXPECT_LE(ShadowImage::Alpha(p), 150);
  }
}

TEST(MakeShadow, KernelAlphaByDistanceFromAStampedEdge) {
  // Offsets far beyond the window move the hole off the picture, so the stamps show whole:
  // the top-left edge stamp sits at (5, 5).
  ShadowParams p = WindowParams();
  // A window pixel lands at x − 127 + 4 in the image, so columns 0 to 19 map to −123 to −104, all
  // outside the 28 by 28 picture, and no hole is cut.
  p.x_offset = 127;
  p.y_offset = 127;
  const ShadowImage image = MakeShadow(ShadowRegion::Rect(20, 20), 20, 20, p);
  ASSERT_EQ(image.width, 28);
  struct Cell {
    int x, y;
    int alpha;
    const char* distance;
  };
  // Each cell is the alpha at a given distance from the nearest stamped pixel: 150 at 0, then
  // steps of about 25 down to 24 at 5, and 0 once the kernel no longer reaches, as at √32.
  const Cell cells[] = {
      {5, 5, 150, "0"},
      {4, 5, 125, "1"},
      {4, 4, 114, "sqrt 2"},
      {3, 5, 100, "2"},
      {2, 5, 75, "3"},
      {1, 5, 50, "4"},
      {0, 5, 24, "5 (not 25)"},
      {5, 0, 24, "5 upward"},
      {1, 1, 0, "sqrt 32"},
      {0, 0, 0, "sqrt 50"},
      {14, 14, 150, "interior, solid"},
  };
  for (const Cell& c : cells) {
    EXPECT_EQ(AlphaAt(image, c.x, c.y), c.alpha)
        << "(" << c.x << "," << c.y << ") distance " << c.distance;
  }
}

TEST(MakeShadow, DefaultsFallDownAndRightOfTheWindow) {
  const int w = 40, h = 30;
  // ShadowParams{} gives size 0, so the image is the window's own size. It also gives offsets of
  // 5, so a window pixel x lands at x − 5 and the window covers image columns up to w − 6.
  const ShadowImage image = MakeShadow(ShadowRegion::Rect(w, h), w, h, ShadowParams{});
  ASSERT_EQ(image.width, w);
  ASSERT_EQ(image.height, h);
  // The shadow sits 5 right and 5 down; the window covers all of it but the bottom-right L.
  for (int y = 0; y < h - 5; ++y) {
    for (int x = 0; x < w - 5; ++x) ASSERT_EQ(image.At(x, y), 0u) << x << "," << y;
  }
  // The last five columns of a middle row and the last five rows of a middle column fade in the
  // same steps as distances 1 to 5 in the kernel test.
  const std::vector<int> fade = {125, 100, 75, 50, 24};
  EXPECT_EQ(RowAlphas(image, 15, w - 5, w), fade);
  EXPECT_EQ(ColumnAlphas(image, 20, h - 5, h), fade);
  EXPECT_EQ(AlphaAt(image, w - 4, 0), 0) << "the top-right corner fades in from nothing";
  EXPECT_GT(AlphaAt(image, w - 4, 3), 0);
}

TEST(MakeShadow, WindowWithoutRegionHasAFullyTransparentShadow) {
  // An empty region still gives an image of the grown size, 50 + 8 by 20 + 8, with no pixel set.
  const ShadowImage image = MakeShadow(ShadowRegion{}, 50, 20, WindowParams());
  EXPECT_EQ(image.width, 58);
  EXPECT_EQ(image.height, 28);
  EXPECT_TRUE(AllZero(image));
}

TEST(MakeShadow, RoundedCornersShowTheShadowWhereTheWindowIsCutAway) {
  const int w = 60, h = 40;
  // Radius 8 cuts 6 pixels from each end of the first and last rows, so the rounded window leaves
  // part of the shadow's corner uncovered.
  const ShadowImage rounded = MakeShadow(RoundedRegion(w, h, 8), w, h, WindowParams());
  const ShadowImage square = MakeShadow(ShadowRegion::Rect(w, h), w, h, WindowParams());
  ASSERT_EQ(rounded.width, w + 8);
  ASSERT_EQ(rounded.height, h + 8);
  // The parent's corner pixel (0, 0) is outside a rounded window: shadow shows there.
  EXPECT_GT(AlphaAt(rounded, 4, 4), 0);
  EXPECT_EQ(AlphaAt(square, 4, 4), 0);
  // Along the straight edges both agree.
  EXPECT_EQ(RowAlphas(rounded, 24, 0, 8), RowAlphas(square, 24, 0, 8));
  EXPECT_EQ(ColumnAlphas(rounded, 34, 0, 8), ColumnAlphas(square, 34, 0, 8));
  // A symmetric window with offsets 0 has a symmetric shadow: an off-by-one at either end of
  // a span or of the row range breaks this.
  for (const ShadowImage* image : {&rounded, &square}) {
    for (int y = 0; y < image->height; ++y) {
      for (int x = 0; x < image->width; ++x) {
        ASSERT_EQ(image->At(x, y), image->At(image->width - 1 - x, y)) << x << "," << y;
        ASSERT_EQ(image->At(x, y), image->At(x, image->height - 1 - y)) << x << "," << y;
      }
    }
  }
  // Under the rounded window itself the shadow is clear.
  for (const RECT& r : RoundedRegion(w, h, 8).rects) {
    // Each one-row rect maps into the image by adding the size 4 to both coordinates, since the
    // offsets are 0.
    for (long x = r.left; x < r.right; ++x) ASSERT_EQ(rounded.At(int(x) + 4, int(r.top) + 4), 0u);
  }
}

TEST(MakeShadow, ARowRunsFromItsFirstToItsLastInsideColumn) {
  // Two pieces side by side in every row: the shadow takes the row's outer extent, gap included.
  ShadowRegion pieces;
  pieces.rects.push_back(RECT{0, 0, 10, 20});
  pieces.rects.push_back(RECT{20, 0, 30, 20});
  const ShadowImage image = MakeShadow(pieces, 30, 20, WindowParams());
  const ShadowImage whole = MakeShadow(ShadowRegion::Rect(30, 20), 30, 20, WindowParams());
  // Equal pixel vectors mean the 10-pixel gap between the pieces is covered like the rest of the
  // row, giving the fade of a solid 30 by 20 window.
  EXPECT_EQ(image.pixels, whole.pixels);
}

TEST(MakeShadow, OddInputsStayInsideTheBufferAndKeepTheShadowOffTheWindow) {
  // The shapes are: none leaves the region empty; beyond is one rect larger than the parent on
  // every side; edges are single pixels at opposite corners plus one full middle row; gap is two
  // pieces with a hole between them.
  enum class Shape { none, rect, rounded, beyond, edges, gap };
  struct Case {
    const char* name;
    int pw, ph;
    Shape shape;
    int size, sharpness, darkness, xo, yo;
  };
  // The cases push each field to its limits: sizes from −128 to 127, sharpness 0 and 255, offsets
  // −128 and 127, and parents of 0 or 1 pixel.
  const Case cases[] = {
      {"zero-size parent", 0, 0, Shape::rect, 4, 5, 150, 0, 0},
      {"zero width", 0, 10, Shape::rect, 4, 5, 150, 0, 0},
      {"zero height", 10, 0, Shape::rect, 4, 5, 150, 0, 0},
      {"one pixel", 1, 1, Shape::rect, 4, 5, 150, 0, 0},
      {"one pixel, defaults", 1, 1, Shape::rect, 0, 5, 150, 5, 5},
      {"one row", 50, 1, Shape::rect, 4, 5, 150, 0, 0},
      {"two by three", 2, 3, Shape::rect, 4, 5, 150, 0, 0},
      {"size larger than the window", 6, 5, Shape::rect, 127, 0, 200, 0, 0},
      {"size larger, sharp border", 6, 5, Shape::rect, 100, 255, 255, 3, -3},
      {"negative size", 30, 20, Shape::rect, -3, 5, 150, 0, 0},
      {"negative size, wide border", 300, 280, Shape::rect, -128, 255, 255, 0, 0},
      {"negative size eats the window", 10, 10, Shape::rect, -5, 5, 150, 0, 0},
      {"negative size beyond the window", 10, 10, Shape::rect, -100, 5, 150, 0, 0},
      {"widest border", 20, 20, Shape::rect, 0, 255, 255, 0, 0},
      {"negative offsets", 40, 30, Shape::rect, 4, 5, 150, -128, -128},
      {"large offsets", 40, 30, Shape::rect, 4, 5, 150, 127, 127},
      {"offsets beyond a small window", 3, 3, Shape::rect, 4, 5, 150, -20, 40},
      {"mixed offsets, size 0", 25, 35, Shape::rounded, 0, 5, 150, -7, 9},
      {"rounded, sharpness below size", 40, 30, Shape::rounded, 12, 3, 150, 0, 0},
      {"region beyond the window", 20, 15, Shape::beyond, 4, 5, 150, 0, 0},
      {"spans at the edges", 20, 15, Shape::edges, 4, 5, 150, 2, 1},
      {"gap in a row", 30, 12, Shape::gap, 4, 5, 150, 0, 0},
      {"no region", 30, 12, Shape::none, 4, 5, 150, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShadowRegion region;
    switch (c.shape) {
      case Shape::none: break;
      case Shape::rect: region = ShadowRegion::Rect(c.pw, c.ph); break;
      case Shape::rounded: region = RoundedRegion(c.pw, c.ph, 6); break;
      case Shape::beyond: region.rects.push_back(RECT{-10, -10, 1000, 1000}); break;
      case Shape::edges:
        region.rects.push_back(RECT{0, 0, 1, 1});
        region.rects.push_back(RECT{c.pw - 1, c.ph - 1, c.pw, c.ph});
        region.rects.push_back(RECT{0, c.ph / 2, c.pw, c.ph / 2 + 1});
        break;
      case Shape::gap:
        region.rects.push_back(RECT{0, 0, 10, c.ph});
        region.rects.push_back(RECT{20, 0, c.pw, c.ph});
        break;
    }
    ShadowParams p;
    // Every value in the table fits the field's type, so none of the casts wraps.
    p.size = static_cast<int8_t>(c.size);
    p.sharpness = static_cast<uint8_t>(c.sharpness);
    p.darkness = static_cast<uint8_t>(c.darkness);
    p.x_offset = static_cast<int8_t>(c.xo);
    p.y_offset = static_cast<int8_t>(c.yo);
    // A non-black colour lets the premultiplication check below see non-zero colour bytes.
    p.colour = 0x336699;
    const ShadowImage image = MakeShadow(region, c.pw, c.ph, p);

    // The image grows by twice the size on each axis, so a negative size shrinks it. A 10 by 10
    // window with size −5 gives 0 by 0, and size −100 gives a negative extent; both are expected
    // as an empty image. A 300 by 280 window with size −128 leaves 44 by 24.
    const int W = c.pw + 2 * c.size, H = c.ph + 2 * c.size;
    if (W <= 0 || H <= 0) {
      EXPECT_EQ(image.width, 0);
      EXPECT_EQ(image.height, 0);
      EXPECT_TRUE(image.pixels.empty());
      continue;
    }
    ASSERT_EQ(image.width, W);
    ASSERT_EQ(image.height, H);
    ASSERT_EQ(image.pixels.size(), size_t(W) * size_t(H));
    // A premultiplied pixel never has a colour byte above its alpha, and no alpha may exceed the
    // darkness asked for.
    for (uint32_t px : image.pixels) {
      const uint32_t a = px >> 24;
      ASSERT_LE(a, uint32_t(c.darkness));
      ASSERT_LE((px >> 16) & 0xFF, a);
      ASSERT_LE((px >> 8) & 0xFF, a);
      ASSERT_LE(px & 0xFF, a);
    }
    // Wherever the window covers the shadow, the shadow is clear.
    for (int y = 0; y < c.ph; ++y) {
      for (int x = 0; x < c.pw; ++x) {
        if (!region.Contains(x, y)) continue;
        // A window pixel (x, y) sits at x − x_offset + size in the image; pixels that fall off the
        // image have nothing to check.
        const int sx = x - c.xo + c.size, sy = y - c.yo + c.size;
        if (sx < 0 || sx >= W || sy < 0 || sy >= H) continue;
        ASSERT_EQ(image.At(sx, sy), 0u) << "window pixel " << x << "," << y;
      }
    }
    // With no region or no window area, nothing casts a shadow.
    if (c.shape == Shape::none || c.pw == 0 || c.ph == 0) {
      EXPECT_TRUE(AllZero(image));
    }
  }
}

TEST(MakeShadow, SolidPartHasThePremultipliedColour) {
  ShadowParams p = WindowParams();
  p.colour = 0x336699;
  p.darkness = 200;
  p.x_offset = 127;  // hole off the picture, so the solid interior shows
  p.y_offset = 127;
  const ShadowImage image = MakeShadow(ShadowRegion::Rect(30, 30), 30, 30, p);
  // This pixel lies far from every edge, so it carries the full darkness. Colour 0x336699 has red
  // 0x99, and 0x99 · 200 / 255 = 120 = 0x78; green 0x66 gives 0x50 and blue 0x33 gives 0x28.
  EXPECT_EQ(image.At(19, 19), ShadowPixel(0x336699, 200));
  EXPECT_EQ(image.At(19, 19), 0xC8785028u);
}

TEST(MakeShadow, PictureOfARoundedWindowIsSavedForAPersonToLookAt) {
  const int w = 240, h = 160, margin = 30;
  const ShadowImage shadow = MakeShadow(RoundedRegion(w, h, 6), w, h, WindowParams());
  ASSERT_EQ(shadow.width, w + 8);
  // cairo's ARGB32 is a premultiplied 32-bit pixel with alpha in the top byte, like ShadowPixel. A
  // stride equal to width · 4 means the packed rows of ShadowImage can be handed to cairo as they
  // are.
  ASSERT_EQ(cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, shadow.width), shadow.width * 4);

  cairo_surface_t* canvas =
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w + 2 * margin, h + 2 * margin);
  cairo_t* cr = cairo_create(canvas);
  cairo_set_source_rgb(cr, 0.93, 0.93, 0.93);
  cairo_paint(cr);
  // This is a copy because cairo takes a non-const pointer to the pixels; it lives to the end of
  // the test, beyond the picture surface that uses it.
  std::vector<uint32_t> pixels = shadow.pixels;
  cairo_surface_t* picture = cairo_image_surface_create_for_data(
      reinterpret_cast<unsigned char*>(pixels.data()), CAIRO_FORMAT_ARGB32, shadow.width,
      shadow.height, shadow.width * 4);
  // Shifting by the size 4 lines up the shadow's hole with the window drawn at (margin, margin).
  cairo_set_source_surface(cr, picture, margin - 4, margin - 4);
  cairo_paint(cr);
  // The window itself, where the shadow leaves its hole.
  for (const RECT& r : RoundedRegion(w, h, 6).rects) {
    // One rectangle per row of the rounded region is added to the path, and all are filled white
    // in one go to stand for the window.
    cairo_rectangle(cr, margin + r.left, margin + r.top, r.right - r.left, r.bottom - r.top);
  }
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_fill(cr);
  cairo_destroy(cr);
  cairo_surface_destroy(picture);

  const std::filesystem::path dir = OMBREL_ARTIFACTS_DIR;
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "shadow_rounded_window.png").string();
  // Writing must succeed and leave a non-empty file; the path is printed so a person can find the
  // picture.
  EXPECT_EQ(cairo_surface_write_to_png(canvas, file.c_str()), CAIRO_STATUS_SUCCESS);
  cairo_surface_destroy(canvas);
  std::printf("shadow picture: %s\n", file.c_str());
  EXPECT_TRUE(std::filesystem::file_size(file) > 0);
}
