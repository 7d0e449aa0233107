#include "gui/platform/shadow_image.h"

#include <algorithm>
#include <cmath>

bool ShadowRegion::Contains(long x, long y) const {
  for (const RECT& r : rects) {
    if (x >= r.left && x < r.right && y >= r.top && y < r.bottom) return true;
  }
  return false;
}

ShadowRegion ShadowRegion::Rect(long w, long h) {
  ShadowRegion region;
  region.rects.push_back(RECT{0, 0, w, h});
  return region;
}

uint32_t ShadowPixel(COLORREF colour, uint8_t alpha) {
  const uint32_t a = alpha;
  const uint32_t r = colour & 0xFF;
  const uint32_t g = (colour >> 8) & 0xFF;
  const uint32_t b = (colour >> 16) & 0xFF;
  return (a << 24) | ((r * a / 255) << 16) | ((g * a / 255) << 8) | (b * a / 255);
}

namespace {

// Columns [start, end); empty when start >= end. (parent width, 0) is the empty span.
struct Span {
  int start;
  int end;
  bool empty() const { return start >= end; }
};

// The first and one past the last column of parent row y inside the region, scanning only the
// parent's own columns 0..pw-1; false when the row has no inside column.
bool RowExtent(const ShadowRegion& region, int pw, int y, Span* out) {
  bool found = false;
  int start = 0;
  int end = 0;
  for (const RECT& r : region.rects) {
    if (y < r.top || y >= r.bottom) continue;
    const long left = std::max<long>(r.left, 0);
    const long right = std::min<long>(r.right, pw);
    if (left >= right) continue;
    if (!found) {
      start = static_cast<int>(left);
      end = static_cast<int>(right);
      found = true;
    } else {
      start = std::min(start, static_cast<int>(left));
      end = std::max(end, static_cast<int>(right));
    }
  }
  if (found) *out = Span{start, end};
  return found;
}

}  // namespace

ShadowImage MakeShadow(const ShadowRegion& region, int parent_width, int parent_height,
                       const ShadowParams& params) {
  ShadowImage image;
  const int pw = parent_width;
  const int ph = parent_height;
  const int s = params.size;
  // A negative size may eat the whole window: there is nothing to draw then.
  if (pw < 0 || ph < 0) return image;
  const int W = pw + 2 * s;
  const int H = ph + 2 * s;
  if (W <= 0 || H <= 0) return image;
  image.width = W;
  image.height = H;
  image.pixels.assign(static_cast<size_t>(W) * static_cast<size_t>(H), 0);

  const int sharpness = params.sharpness;
  const int darkness = params.darkness;

  // Span tables: A in shadow columns with a blank row above and below, O in parent columns.
  const Span blank{pw, 0};
  const int n = std::max(ph, H);
  std::vector<Span> a(static_cast<size_t>(n) + 2, blank);
  std::vector<Span> o(static_cast<size_t>(ph), blank);
  const int top_pad = std::max(s, 0);
  for (int y = 0; y < ph; ++y) {
    Span extent{};
    if (!RowExtent(region, pw, y, &extent)) continue;
    a[static_cast<size_t>(y + 1 + top_pad)] = Span{extent.start + s, extent.end + s};
    o[static_cast<size_t>(y)] = extent;
  }

  // Erosion: shrink each span by one column per step, and by its neighbours above and below,
  // so the blurred border grows inward from the outline rather than beyond the size.
  for (int step = 0; step < sharpness - s; ++step) {
    std::vector<Span> t(a.size(), blank);
    for (int i = 1; i <= n; ++i) {
      const Span& up = a[static_cast<size_t>(i - 1)];
      const Span& mid = a[static_cast<size_t>(i)];
      const Span& down = a[static_cast<size_t>(i + 1)];
      t[static_cast<size_t>(i)] = Span{std::max({up.start, mid.start, down.start}) + 1,
                                       std::min({up.end, mid.end, down.end}) - 1};
    }
    a.swap(t);
  }

  // The span of shadow row r; rows outside the table read as blank.
  const int row_shift = 1 + std::max(-s, 0);
  auto S = [&](int r) -> Span {
    const int i = r + row_shift;
    if (i < 0 || i >= static_cast<int>(a.size())) return blank;
    return a[static_cast<size_t>(i)];
  };

  // Kernel.
  const int k = std::max(s, sharpness);
  const int c = std::max(s - sharpness, 0);
  const int side = 2 * k + 1;
  const uint32_t solid = ShadowPixel(params.colour, params.darkness);
  std::vector<uint32_t> kernel(static_cast<size_t>(side) * static_cast<size_t>(side), 0);
  for (int i = -k; i <= k; ++i) {
    for (int j = -k; j <= k; ++j) {
      const double d = std::sqrt(static_cast<double>(i * i + j * j));
      uint32_t cell = 0;
      if (d < c) {
        cell = solid;
      } else if (d <= k) {
        const double v = (1 - (d - c) / (sharpness + 1)) * darkness;
        const double clamped = std::clamp(v, 0.0, 255.0);
        cell = ShadowPixel(params.colour, static_cast<uint8_t>(clamped));
      }
      kernel[static_cast<size_t>(i + k) * side + static_cast<size_t>(j + k)] = cell;
    }
  }

  auto pixel = [&](int row, int col) -> uint32_t& {
    return image
        .pixels[static_cast<size_t>(row) * static_cast<size_t>(W) + static_cast<size_t>(col)];
  };
  auto stamp = [&](int r, int x) {
    for (int i = 0; i < side; ++i) {
      const int row = r - k + i;
      if (row < 0 || row >= H) continue;
      for (int j = 0; j < side; ++j) {
        const int col = x - k + j;
        if (col < 0 || col >= W) continue;
        uint32_t& p = pixel(row, col);
        p = std::max(p, kernel[static_cast<size_t>(i) * side + static_cast<size_t>(j)]);
      }
    }
  };

  // Border dilation: stamp only the columns near either end of each span that are not covered
  // by the rows above and below; the interior is filled solid next.
  for (int r = k; r <= H - k - 1; ++r) {
    const Span cur = S(r);
    if (cur.empty()) continue;
    const Span up = S(r - 1);
    const Span down = S(r + 1);
    int x = cur.start;
    const int left_end = std::min(std::max(up.start, down.start) + 1, cur.end);
    for (; x < left_end; ++x) stamp(r, x);
    x = std::max(x, std::min(up.end, down.end) - 1);
    for (; x < cur.end; ++x) stamp(r, x);
  }

  // Solid fill, with a transparent hole where the parent lies over the shadow.
  auto fill = [&](int r, int from, int to, uint32_t value) {
    from = std::max(from, 0);
    to = std::min(to, W);
    for (int x = from; x < to; ++x) pixel(r, x) = value;
  };
  const int xo = params.x_offset;
  const int yo = params.y_offset;
  const int first = std::min(k, std::max(s - yo, 0));
  const int last = std::min(std::max(H - k, std::min(ph + s - yo, ph + 2 * s)), H);
  for (int r = std::max(first, 0); r < last; ++r) {
    const Span cur = S(r);
    const int p = r + yo - s;
    if (p < 0 || p >= ph) {
      fill(r, cur.start, cur.end, solid);
      continue;
    }
    const Span& own = o[static_cast<size_t>(p)];
    const int ol = own.start - xo + s;
    const int orr = own.end - xo + s;
    fill(r, cur.start, std::min(ol, cur.end), solid);
    fill(r, std::max(ol, 0), std::min(orr, W), 0);
    fill(r, std::max(orr, cur.start), cur.end, solid);
  }
  return image;
}
