#include "gui/platform/picture_codec.h"

// libjpeg's header needs size_t and FILE first.
#include <cstdio>
// clang-format off
#include <jpeglib.h>
// clang-format on
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <png.h>

#include <unistd.h>
#include <algorithm>

#include <cerrno>
#include <csetjmp>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <vector>

#include "gui/platform/image_file.h"

namespace DuiLib {
namespace {

uint32_t BigEndian32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
int BigEndian16(const unsigned char* p) { return (p[0] << 8) | p[1]; }
int LittleEndian16(const unsigned char* p) { return p[0] | (p[1] << 8); }

// A picture's bytes, in memory or read from its file through a window: the walk and the
// decode of a file hold no more of it at once than the window, whatever its size.
class Source {
 public:
  // The longest run of bytes asked for at once: a JPEG segment, a piece of data.
  static constexpr size_t kMaxSpan = 64u << 10;
  // What is read of a file at once.
  static constexpr size_t kWindow = 256u << 10;

  explicit Source(std::string_view bytes)
      : bytes_(reinterpret_cast<const unsigned char*>(bytes.data())), size_(bytes.size()) {}
  Source(int fd, size_t size) : fd_(fd), size_(size) {}

  size_t size() const { return size_; }

  // The `length` bytes from `at` (at most kMaxSpan), or null where they run past the end or
  // cannot be read; valid until the next call.
  const unsigned char* Get(size_t at, size_t length) {
    static const unsigned char kNothing = 0;
    if (at > size_ || length > size_ - at) return nullptr;
    if (length == 0) return &kNothing;
    if (fd_ < 0) return bytes_ + at;
    if (at >= window_at_ && at + length <= window_at_ + window_.size()) {
      return window_.data() + (at - window_at_);
    }
    if (length > kMaxSpan) return nullptr;
    window_.resize(std::min(kWindow, size_ - at));
    window_at_ = at;
    for (size_t done = 0; done < window_.size();) {
      const ssize_t n =
          pread(fd_, window_.data() + done, window_.size() - done, static_cast<off_t>(at + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        window_.clear();
        return nullptr;
      }
      done += static_cast<size_t>(n);
    }
    return window_.data();
  }
  // The byte at `at`, or -1 past the end.
  int Byte(size_t at) {
    const unsigned char* p = Get(at, 1);
    return p ? *p : -1;
  }

 private:
  const unsigned char* bytes_ = nullptr;
  int fd_ = -1;
  size_t size_;
  std::vector<unsigned char> window_;
  size_t window_at_ = 0;
};

// ---- The walks: structure only, every length checked against what is there ----

bool WalkPng(Source& s, PictureFacts* facts) {
  constexpr size_t kSignature = 8;
  const size_t n = s.size();
  const unsigned char* b = s.Get(0, kSignature + 12 + 13);
  if (b == nullptr || BigEndian32(b + 8) != 13 || std::memcmp(b + 12, "IHDR", 4) != 0) {
    return false;
  }
  const uint32_t width = BigEndian32(b + 16);
  const uint32_t height = BigEndian32(b + 20);
  facts->width = width > 0x7FFFFFFFu ? 0 : static_cast<int>(width);
  facts->height = height > 0x7FFFFFFFu ? 0 : static_cast<int>(height);
  if (!ImageSizeAllowed(facts->width, facts->height)) return false;
  // What the image data inflates to, filter bytes aside: the largest picture in 8-bit RGBA at
  // most (16 bits a channel are read, and cost, twice that).
  const int depth = b[24];
  const int channels[] = {1, 0, 3, 1, 2, 0, 4};
  const int colour = b[25];
  if (colour > 6 || channels[colour] == 0 || depth < 1 || depth > 16) return false;
  const int64_t row_bytes = (int64_t{facts->width} * channels[colour] * depth + 7) / 8;
  if (row_bytes * facts->height > kMaxImagePixels * 4) return false;
  // The image data its rows can need, each with its filter byte (an interlaced picture's passes
  // are pictures of their own), stored without compression at worst, and a flush at every row
  // and a few kilobytes spare: data beyond that is only made to be inflated.
  const int bits_per_pixel = channels[colour] * depth;
  int64_t raw_bytes = 0;
  int64_t rows = 0;
  auto add_rows = [&](int64_t columns, int64_t count) {
    if (columns == 0 || count == 0) return;
    raw_bytes += count * (1 + (columns * bits_per_pixel + 7) / 8);
    rows += count;
  };
  if (b[28] == 0) {
    add_rows(facts->width, facts->height);
  } else {
    for (int pass = 0; pass < 7; ++pass) {
      add_rows(PNG_PASS_COLS(width, pass), PNG_PASS_ROWS(height, pass));
    }
  }
  facts->png_inflated_bytes = raw_bytes;
  const int64_t max_image_data = raw_bytes + raw_bytes / 4 + 16 * rows + (4 << 10);
  int64_t image_data = 0;
  bool pixels = false;
  for (size_t at = kSignature; at + 12 <= n;) {
    const unsigned char* head = s.Get(at, 8);
    if (head == nullptr) return false;
    const size_t length = BigEndian32(head);
    if (length > n - at - 12) return false;
    const unsigned char* type = head + 4;
    if (std::memcmp(type, "IDAT", 4) == 0) {
      pixels = true;
      image_data += static_cast<int64_t>(length);
      if (image_data > max_image_data) return false;
    }
    if (!pixels) {
      facts->bytes_before_pixels += static_cast<int64_t>(12 + length);
      if (facts->bytes_before_pixels > static_cast<int64_t>(kMaxBytesBeforePixels)) return false;
    }
    if (std::memcmp(type, "IEND", 4) == 0) return facts->whole = pixels;
    at += 12 + length;
  }
  return false;
}

struct JpegComponent {
  int id = 0;
  int h = 1;
  int v = 1;
};

// The id a decoder reads for a component written with `id` after those of `seen` (in its frame,
// or in its scan): an id already among them, as some encoders write one id for every component,
// stands for the highest of them plus one.
int JpegComponentId(int id, const std::vector<int>& seen) {
  if (std::find(seen.begin(), seen.end(), id) == seen.end()) return id;
  return *std::max_element(seen.begin(), seen.end()) + 1;
}

bool WalkJpeg(Source& s, PictureFacts* facts) {
  const size_t n = s.size();
  std::vector<JpegComponent> components;
  int64_t mcus_wide = 0;
  int64_t mcus_high = 0;
  int64_t blocks = 0;
  int block_cost = 1;
  int byte_cost = 1;
  // Which components some scan covered (at most four): a picture whose end marker comes before
  // every component had its scan is no whole picture either.
  unsigned scanned = 0;
  // A file cut short after its first scan began is shown as far as it goes, as decoders do.
  auto cut_short = [&] { return facts->jpeg_scans > 0; };
  size_t at = 2;
  while (at < n) {
    // Markers may be padded with any number of 0xFF; stray bytes between segments are skipped
    // as decoders do.
    if (s.Byte(at) != 0xFF) {
      ++at;
      continue;
    }
    while (at < n && s.Byte(at) == 0xFF) ++at;
    if (at >= n) return cut_short();
    const unsigned char marker = static_cast<unsigned char>(s.Byte(at++));
    if (marker == 0xD9) {
      facts->whole = facts->jpeg_scans > 0 && scanned == (1u << components.size()) - 1;
      return facts->jpeg_scans > 0;
    }
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;
    if (marker == 0x00) return false;
    if (at + 2 > n) return cut_short();
    const unsigned char* segment = s.Get(at, 2);
    if (segment == nullptr) return false;
    const size_t length = static_cast<size_t>(BigEndian16(segment));
    if (length < 2) return false;
    if (length > n - at) return cut_short();
    const size_t data_length = length - 2;
    // Valid until the next read: the scan's entropy-coded data.
    const unsigned char* data = s.Get(at + 2, data_length);
    if (data == nullptr) return false;
    const bool frame =
        marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      // One frame, of the kinds the decoder reads: baseline, extended, progressive, arithmetic.
      const bool known =
          marker == 0xC0 || marker == 0xC1 || marker == 0xC2 || marker == 0xC9 || marker == 0xCA;
      if (!known || !components.empty() || data_length < 6) return false;
      facts->progressive = marker == 0xC2 || marker == 0xCA;
      if (facts->progressive) byte_cost = kJpegProgressiveByteCost;
      if (marker == 0xC9 || marker == 0xCA) {
        facts->arithmetic = true;
        block_cost = kJpegArithmeticBlockCost;
        byte_cost *= kJpegArithmeticByteCost;
      }
      facts->height = BigEndian16(data + 1);
      facts->width = BigEndian16(data + 3);
      const int count = data[5];
      if ((count != 1 && count != 3 && count != 4) || data_length < 6u + 3u * count) return false;
      if (!ImageSizeAllowed(facts->width, facts->height)) return false;
      int h_max = 1;
      int v_max = 1;
      std::vector<int> ids;
      for (int i = 0; i < count; ++i) {
        const unsigned char* c = data + 6 + 3 * i;
        const JpegComponent component{JpegComponentId(c[0], ids), c[1] >> 4, c[1] & 15};
        ids.push_back(component.id);
        if (component.h < 1 || component.h > 4 || component.v < 1 || component.v > 4) return false;
        h_max = std::max(h_max, component.h);
        v_max = std::max(v_max, component.v);
        components.push_back(component);
      }
      mcus_wide = (facts->width + 8 * h_max - 1) / (8 * h_max);
      mcus_high = (facts->height + 8 * v_max - 1) / (8 * v_max);
      for (const JpegComponent& component : components) {
        blocks += mcus_wide * component.h * mcus_high * component.v;
      }
    }
    at += length;
    if (marker != 0xDA) continue;
    // A scan: its header, then entropy-coded data up to the next marker that is not a restart.
    if (components.empty() || data_length < 1 || data_length < 1u + 2u * data[0]) return false;
    if (facts->jpeg_scans == 0) {
      facts->bytes_before_pixels = static_cast<int64_t>(at - length - 2);
      if (facts->bytes_before_pixels > static_cast<int64_t>(kMaxBytesBeforePixels)) return false;
    }
    if (++facts->jpeg_scans > kMaxJpegScans) return false;
    // Every block's coefficients (64 of two bytes) are kept when the picture has several scans,
    // as the decoder knows from a first scan that leaves components to later ones.
    if (facts->progressive || facts->jpeg_scans > 1 || size_t{data[0]} < components.size()) {
      facts->jpeg_coefficient_bytes = blocks * 128;
      if (facts->jpeg_coefficient_bytes > kMaxJpegCoefficientBytes) return false;
    }
    std::vector<int> ids;
    for (int i = 0; i < data[0]; ++i) {
      ids.push_back(JpegComponentId(data[1 + 2 * i], ids));
      auto it = std::find_if(components.begin(), components.end(),
                             [&](const JpegComponent& c) { return c.id == ids.back(); });
      if (it == components.end()) return false;
      scanned |= 1u << (it - components.begin());
      facts->jpeg_block_visits += mcus_wide * it->h * mcus_high * it->v * block_cost;
    }
    if (facts->jpeg_block_visits > kMaxJpegBlockVisits) return false;
    const size_t entropy_start = at;
    auto count_entropy = [&](size_t end) {
      facts->jpeg_entropy_bytes += static_cast<int64_t>(end - entropy_start) * byte_cost;
      return facts->jpeg_entropy_bytes <= kMaxJpegEntropyBytes;
    };
    for (;;) {
      if (at >= n) return count_entropy(n) && cut_short();
      const size_t span = std::min(Source::kMaxSpan, n - at);
      const unsigned char* p = s.Get(at, span);
      if (p == nullptr) return false;
      const auto* ff = static_cast<const unsigned char*>(std::memchr(p, 0xFF, span));
      if (ff == nullptr) {
        at += span;
        continue;
      }
      at += static_cast<size_t>(ff - p);
      if (at + 1 >= n) return count_entropy(n) && cut_short();
      const int next = s.Byte(at + 1);
      if (next == 0x00 || (next >= 0xD0 && next <= 0xD7)) {
        at += 2;
      } else if (next == 0xFF) {
        ++at;
      } else {
        break;
      }
    }
    if (!count_entropy(at)) return false;
  }
  return cut_short();
}

size_t ColourTableBytes(unsigned char flags) {
  return (flags & 0x80) ? 3u * (2u << (flags & 7)) : 0u;
}

// Past the sub-blocks that start at `at`; past the end (size + 1) when they run past it.
size_t SkipSubBlocks(Source& s, size_t at) {
  const size_t n = s.size();
  for (int length; at < n && (length = s.Byte(at)) != 0;) at += 1 + static_cast<size_t>(length);
  return at < n ? at + 1 : n + 1;
}

bool WalkGif(Source& s, PictureFacts* facts) {
  const size_t n = s.size();
  const unsigned char* b = s.Get(0, 13);
  if (b == nullptr) return false;
  facts->width = LittleEndian16(b + 6);
  facts->height = LittleEndian16(b + 8);
  if (!ImageSizeAllowed(facts->width, facts->height)) return false;
  int frames = 0;
  size_t at = 13 + ColourTableBytes(b[10]);
  while (at < n) {
    const int block = s.Byte(at);
    // The trailer ends it; so does a NUL where a block would start after a frame, which some
    // encoders leave and browsers read as the end.
    if (block == 0x3B || (block == 0x00 && frames > 0)) return facts->whole = frames > 0;
    if (frames == 0) {
      facts->bytes_before_pixels = static_cast<int64_t>(at);
      if (facts->bytes_before_pixels > static_cast<int64_t>(kMaxBytesBeforePixels)) return false;
    }
    if (block == 0x21) {
      at = SkipSubBlocks(s, at + 2);
    } else if (block == 0x2C) {
      const unsigned char* frame = s.Get(at, 11);
      if (frame == nullptr) return frames > 0;
      // A frame is decoded in full whatever part of the screen it covers.
      const int frame_width = LittleEndian16(frame + 5);
      const int frame_height = LittleEndian16(frame + 7);
      if (!ImageSizeAllowed(frame_width, frame_height)) return false;
      if (frames == 0) facts->gif_frame_pixels = int64_t{frame_width} * frame_height;
      at = SkipSubBlocks(s, at + 10 + ColourTableBytes(frame[9]) + 1);
      ++frames;
    } else {
      return false;
    }
  }
  // Without a trailer. Many encoders leave it out: the file then ends right after a block's
  // terminator, and is whole as browsers show it. One that ran past its end was cut short: its
  // first frame, as far as it goes, is shown as decoders do.
  facts->whole = frames > 0 && at == n;
  return frames > 0;
}

// ---- Decoding into the shown size ----

// Averages every decoded pixel into the output pixels it covers, by the part of each it covers,
// in whatever order the pixels come (interlaced passes, a frame smaller than its screen):
// memory for the output's sums only. Alpha-weighted, so transparent pixels lend no colour.
class BoxFilter {
 public:
  BoxFilter(int in_width, int in_height, int out_width, int out_height)
      : in_height_(in_height),
        out_width_(out_width),
        out_height_(out_height),
        sums_(static_cast<size_t>(out_width) * out_height * 4, 0),
        columns_(Splits(in_width, out_width, &column_weight_)),
        rows_(Splits(in_height, out_height, &row_weight_)) {}

  // `count` RGBA pixels of row y, at columns x0, x0 + step, ...: summed along the row first,
  // then into the output rows it covers. The sums touch only this filter's own buffers, on the
  // one thread that decodes: ThreadSanitizer's check of every byte read is left out here, where
  // it made a picture of the largest size allowed take seconds.
  __attribute__((no_sanitize("thread"))) void Add(int y, int x0, int step,
                                                  const unsigned char* rgba, int count) {
    if (y < 0 || y >= in_height_) return;
    line_.assign(static_cast<size_t>(out_width_) * 4, 0);
    const int in_width = static_cast<int>(columns_.size());
    for (int i = 0, x = x0; i < count && x < in_width; ++i, x += step, rgba += 4) {
      if (x < 0) continue;
      const uint64_t alpha = rgba[3];
      const Split& column = columns_[x];
      uint64_t* sum = &line_[static_cast<size_t>(column.first) * 4];
      const uint64_t pixel[4] = {rgba[0] * alpha, rgba[1] * alpha, rgba[2] * alpha, alpha};
      for (int c = 0; c < 4; ++c) sum[c] += pixel[c] * column.first_weight;
      if (column.second_weight == 0) continue;
      for (int c = 0; c < 4; ++c) sum[4 + c] += pixel[c] * column.second_weight;
    }
    const Split& row = rows_[y];
    AddLine(row.first, row.first_weight);
    if (row.second_weight != 0) AddLine(row.first + 1, row.second_weight);
  }

  GdkPixbuf* Finish() const {
    bool opaque = true;
    for (int y = 0; y < out_height_ && opaque; ++y) {
      for (int x = 0; x < out_width_ && opaque; ++x) opaque = Sum(x, y)[3] == 255u * Weight(x, y);
    }
    GdkPixbuf* picture = gdk_pixbuf_new(GDK_COLORSPACE_RGB, !opaque, 8, out_width_, out_height_);
    if (picture == nullptr) return nullptr;
    const int channels = opaque ? 3 : 4;
    const int stride = gdk_pixbuf_get_rowstride(picture);
    guchar* pixels = gdk_pixbuf_get_pixels(picture);
    for (int y = 0; y < out_height_; ++y) {
      guchar* out = pixels + static_cast<size_t>(y) * stride;
      for (int x = 0; x < out_width_; ++x, out += channels) {
        const uint64_t* sum = Sum(x, y);
        const uint64_t alpha = sum[3];
        for (int c = 0; c < 3; ++c) out[c] = alpha ? (sum[c] + alpha / 2) / alpha : 0;
        if (!opaque) {
          const uint64_t weight = Weight(x, y);
          out[3] = weight ? (alpha + weight / 2) / weight : 0;
        }
      }
    }
    return picture;
  }

 private:
  // Where an input pixel goes along one side: its part (in 256ths) of output pixel `first`,
  // and the rest of it in the next one.
  struct Split {
    int first = 0;
    uint32_t first_weight = 0;
    uint32_t second_weight = 0;
  };
  static constexpr uint32_t kWhole = 256;

  static std::vector<Split> Splits(int in, int out, std::vector<uint64_t>* totals) {
    std::vector<Split> splits(in);
    totals->assign(out, 0);
    for (int i = 0; i < in; ++i) {
      // Input pixel i spans [i * out, (i + 1) * out) where output pixels are `in` wide.
      const int64_t start = int64_t{i} * out;
      Split& split = splits[i];
      split.first = static_cast<int>(start / in);
      const int64_t boundary = int64_t{split.first + 1} * in;
      split.first_weight = start + out <= boundary
                               ? kWhole
                               : static_cast<uint32_t>((boundary - start) * kWhole / out);
      split.second_weight = kWhole - split.first_weight;
      if (split.first + 1 >= out) split.second_weight = 0;
      (*totals)[split.first] += split.first_weight;
      if (split.second_weight) (*totals)[split.first + 1] += split.second_weight;
    }
    return splits;
  }

  __attribute__((no_sanitize("thread"))) void AddLine(int out_row, uint32_t weight) {
    uint64_t* sum = &sums_[static_cast<size_t>(out_row) * out_width_ * 4];
    for (size_t i = 0; i < line_.size(); ++i) sum[i] += line_[i] * weight;
  }

  const uint64_t* Sum(int x, int y) const {
    return &sums_[(static_cast<size_t>(y) * out_width_ + x) * 4];
  }
  uint64_t Weight(int x, int y) const { return column_weight_[x] * row_weight_[y]; }

  int in_height_;
  int out_width_;
  int out_height_;
  std::vector<uint64_t> sums_;
  std::vector<uint64_t> column_weight_;
  std::vector<uint64_t> row_weight_;
  std::vector<Split> columns_;
  std::vector<Split> rows_;
  std::vector<uint64_t> line_;  // the row being added, summed into the output's columns
};

// The shown size of a w x h picture: fitted into the box, never enlarged.
SIZE ShownSize(int width, int height, int max_width, int max_height) {
  if (width <= max_width && height <= max_height) return SIZE{width, height};
  return FitInside(width, height, max_width, max_height);
}

// The decoder scales by up to 1/8 itself (in its inverse DCT); the filter does the rest.
int JpegScaleDenominator(int width, int height, SIZE shown) {
  for (int denom : {8, 4, 2}) {
    if ((width + denom - 1) / denom >= shown.cx && (height + denom - 1) / denom >= shown.cy) {
      return denom;
    }
  }
  return 1;
}

// A decode's budget of its own thread's processor time.
class CpuDeadline {
 public:
  explicit CpuDeadline(int64_t budget_ms, const DecodeWatch* watch = nullptr)
      : start_ns_(Now()),
        end_ns_(start_ns_ + budget_ms * kDecodeTimeScale * 1'000'000),
        watch_(watch != nullptr && watch->passed ? watch : nullptr) {}
  bool Passed() {
    if (passed_) return true;
    const int64_t now = Now();
    if (now > end_ns_) passed_ = true;
    if (watch_ != nullptr && now - start_ns_ > watch_->after_ms * kDecodeTimeScale * 1'000'000) {
      const DecodeWatch* watch = watch_;
      watch_ = nullptr;
      if (!watch->passed()) passed_ = stopped_ = true;
    }
    return passed_;
  }
  bool passed() const { return passed_; }
  // Stopped by its watch, not out of time.
  bool stopped() const { return stopped_; }

 private:
  static int64_t Now() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
  }
  int64_t start_ns_;
  int64_t end_ns_;
  const DecodeWatch* watch_;
  bool passed_ = false;
  bool stopped_ = false;
};

// What a decoder builds, kept outside the frames that setjmp may leave.
struct DecodeState {
  std::optional<BoxFilter> filter;
  std::vector<unsigned char> row;
  CpuDeadline* deadline = nullptr;
  bool complete = false;  // every row is in
};

// The PNG decoder is fed the file a piece at a time, and no more once the last row is in:
// whatever follows in the image data (it may inflate to gigabytes) is never inflated.
struct PngPush {
  DecodeState* state;
  int max_width;
  int max_height;
  int width = 0;
  bool interlaced = false;
  int64_t rows_left = 0;
};

void IgnorePngWarning(png_structp, png_const_charp) {}
[[noreturn]] void OnPngError(png_structp png, png_const_charp) { png_longjmp(png, 1); }

void OnPngInfo(png_structp png, png_infop info) {
  auto* push = static_cast<PngPush*>(png_get_progressive_ptr(png));
  const int width = static_cast<int>(png_get_image_width(png, info));
  const int height = static_cast<int>(png_get_image_height(png, info));
  const int colour = png_get_color_type(png, info);
  // Every kind of PNG as 8-bit RGBA.
  png_set_expand(png);
  png_set_strip_16(png);
  png_set_gray_to_rgb(png);
  if (!(colour & PNG_COLOR_MASK_ALPHA) && !png_get_valid(png, info, PNG_INFO_tRNS)) {
    png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
  }
  png_read_update_info(png, info);
  if (!ImageSizeAllowed(width, height) ||
      png_get_rowbytes(png, info) != static_cast<size_t>(width) * 4) {
    png_error(png, "not taken");
  }
  push->width = width;
  push->interlaced = png_get_interlace_type(png, info) != PNG_INTERLACE_NONE;
  if (!push->interlaced) {
    push->rows_left = height;
  } else {
    for (int pass = 0; pass < 7; ++pass) {
      if (PNG_PASS_COLS(width, pass) != 0) push->rows_left += PNG_PASS_ROWS(height, pass);
    }
  }
  const SIZE shown = ShownSize(width, height, push->max_width, push->max_height);
  push->state->filter.emplace(width, height, shown.cx, shown.cy);
}

void OnPngRow(png_structp png, png_bytep row, png_uint_32 number, int pass) {
  auto* push = static_cast<PngPush*>(png_get_progressive_ptr(png));
  if (row == nullptr || push->rows_left <= 0) return;
  if (push->state->deadline->Passed()) png_error(png, "out of time");
  const int index = static_cast<int>(number);
  if (!push->interlaced) {
    push->state->filter->Add(index, 0, 1, row, push->width);
  } else {
    // Each pass as the small picture it is, its pixels put where they belong.
    push->state->filter->Add(static_cast<int>(PNG_ROW_FROM_PASS_ROW(index, pass)),
                             PNG_PASS_START_COL(pass), 1 << PNG_PASS_COL_SHIFT(pass), row,
                             static_cast<int>(PNG_PASS_COLS(push->width, pass)));
  }
  // Nothing after the last row is read: the decoder is left at once.
  if (--push->rows_left == 0) {
    push->state->complete = true;
    png_error(png, "complete");
  }
}

// setjmp's frame: no object with a destructor lives here.
bool DecodePngInto(Source& s, int max_width, int max_height, DecodeState* state) {
  png_structp png =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, OnPngError, IgnorePngWarning);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  PngPush push{state, max_width, max_height};
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return state->complete;
  }
  // Only what draws the pixels is read: no text, profile or other metadata is even inflated.
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
  png_set_user_limits(png, kMaxImageSide, kMaxImageSide);
  png_set_chunk_malloc_max(png, 1 << 20);
  png_set_progressive_read_fn(png, &push, OnPngInfo, OnPngRow, nullptr);
  constexpr size_t kPiece = 16u << 10;
  for (size_t at = 0; at < s.size(); at += kPiece) {
    // Data that yields no row (empty blocks) still takes its inflater's time.
    if (state->deadline->Passed()) break;
    const size_t piece = std::min(kPiece, s.size() - at);
    const unsigned char* data = s.Get(at, piece);
    if (data == nullptr) break;
    png_process_data(png, info, const_cast<png_bytep>(data), piece);
  }
  // The data ended before the last row: a picture cut short is not shown.
  png_destroy_read_struct(&png, &info, nullptr);
  return false;
}

struct JpegErrors {
  jpeg_error_mgr manager;
  jmp_buf jump;
};

void OnJpegError(j_common_ptr cinfo) {
  longjmp(reinterpret_cast<JpegErrors*>(cinfo->err)->jump, 1);
}
void IgnoreJpegMessage(j_common_ptr) {}

struct JpegProgress {
  jpeg_progress_mgr manager;
  CpuDeadline* deadline;
};

// The scan limit, also as the decoder reads (a scan the walk did not count still stops it),
// and the time limit.
void OnJpegProgress(j_common_ptr cinfo) {
  if (reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > kMaxJpegScans ||
      reinterpret_cast<JpegProgress*>(cinfo->progress)->deadline->Passed()) {
    OnJpegError(cinfo);
  }
}

// The decoder reads the file a piece at a time; past its end, as for a download cut short, it
// finds an end marker and shows what came.
struct JpegSource {
  jpeg_source_mgr manager;
  Source* source;
  size_t at;
};

void JpegSourceStart(j_decompress_ptr) {}
void JpegSourceEnd(j_decompress_ptr) {}

boolean JpegSourceFill(j_decompress_ptr cinfo) {
  static const JOCTET kEnd[] = {0xFF, 0xD9};
  auto* source = reinterpret_cast<JpegSource*>(cinfo->src);
  const size_t size = source->source->size();
  const size_t piece = std::min(Source::kMaxSpan, size - std::min(size, source->at));
  const unsigned char* data = piece ? source->source->Get(source->at, piece) : nullptr;
  if (data == nullptr) {
    source->manager.next_input_byte = kEnd;
    source->manager.bytes_in_buffer = sizeof kEnd;
    source->at = size;
    return TRUE;
  }
  source->manager.next_input_byte = data;
  source->manager.bytes_in_buffer = piece;
  source->at += piece;
  return TRUE;
}

void JpegSourceSkip(j_decompress_ptr cinfo, long count) {
  auto* source = reinterpret_cast<JpegSource*>(cinfo->src);
  if (count <= 0) return;
  const auto skip = static_cast<size_t>(count);
  if (skip <= source->manager.bytes_in_buffer) {
    source->manager.next_input_byte += skip;
    source->manager.bytes_in_buffer -= skip;
    return;
  }
  source->at += skip - source->manager.bytes_in_buffer;
  source->manager.bytes_in_buffer = 0;
  JpegSourceFill(cinfo);
}

bool DecodeJpegInto(Source& s, int max_width, int max_height, DecodeState* state) {
  jpeg_decompress_struct cinfo;
  JpegErrors errors;
  JpegProgress progress{};
  progress.manager.progress_monitor = OnJpegProgress;
  progress.deadline = state->deadline;
  cinfo.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = OnJpegError;
  errors.manager.output_message = IgnoreJpegMessage;
  if (setjmp(errors.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  // Beyond the coefficients of a progressive picture there is only a few rows' worth.
  cinfo.mem->max_memory_to_use = kMaxJpegCoefficientBytes + (16l << 20);
  cinfo.progress = &progress.manager;
  JpegSource source{};
  source.manager.init_source = JpegSourceStart;
  source.manager.fill_input_buffer = JpegSourceFill;
  source.manager.skip_input_data = JpegSourceSkip;
  source.manager.resync_to_restart = jpeg_resync_to_restart;
  source.manager.term_source = JpegSourceEnd;
  source.source = &s;
  cinfo.src = &source.manager;
  if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK ||
      !ImageSizeAllowed(static_cast<int>(cinfo.image_width),
                        static_cast<int>(cinfo.image_height))) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  const int width = static_cast<int>(cinfo.image_width);
  const int height = static_cast<int>(cinfo.image_height);
  const SIZE shown = ShownSize(width, height, max_width, max_height);
  cinfo.scale_num = 1;
  cinfo.scale_denom = static_cast<unsigned>(JpegScaleDenominator(width, height, shown));
  const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  jpeg_start_decompress(&cinfo);
  const int out_width = static_cast<int>(cinfo.output_width);
  const int out_height = static_cast<int>(cinfo.output_height);
  state->filter.emplace(out_width, out_height, std::min<int>(shown.cx, out_width),
                        std::min<int>(shown.cy, out_height));
  state->row.resize(static_cast<size_t>(out_width) * 4);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = state->row.data();
    const int y = static_cast<int>(cinfo.output_scanline);
    if (jpeg_read_scanlines(&cinfo, &row, 1) != 1) break;
    if (cmyk) {
      // Stored inverted, as the programs that write CMYK JPEGs do.
      for (int x = 0; x < out_width; ++x) {
        unsigned char* p = row + 4 * x;
        const unsigned k = p[3];
        p[0] = static_cast<unsigned char>(p[0] * k / 255);
        p[1] = static_cast<unsigned char>(p[1] * k / 255);
        p[2] = static_cast<unsigned char>(p[2] * k / 255);
        p[3] = 255;
      }
    }
    state->filter->Add(y, 0, 1, row, out_width);
  }
  jpeg_destroy_decompress(&cinfo);
  return true;
}

// Reads the bits of a GIF frame's LZW data across its sub-blocks.
class GifBits {
 public:
  GifBits(Source& s, size_t at) : s_(s), at_(at) {}
  bool Read(int width, int* code) {
    while (count_ < width) {
      if (left_ == 0) {
        // A whole sub-block at a time, as far as the file goes.
        const int length = s_.Byte(at_);
        if (length <= 0) return false;
        // A sub-block cut short gives what it has.
        left_ = std::min<size_t>(length, s_.size() - std::min(s_.size(), at_ + 1));
        block_ = s_.Get(at_ + 1, left_);
        at_ += 1 + static_cast<size_t>(length);
        if (block_ == nullptr || left_ == 0) return false;
      }
      bits_ |= uint32_t{*block_++} << count_;
      count_ += 8;
      --left_;
    }
    *code = static_cast<int>(bits_ & ((1u << width) - 1));
    bits_ >>= width;
    count_ -= width;
    return true;
  }

 private:
  Source& s_;
  size_t at_;
  const unsigned char* block_ = nullptr;  // the rest of the sub-block being read
  size_t left_ = 0;                       // bytes left in it
  uint32_t bits_ = 0;
  int count_ = 0;
};

// The first frame of a GIF on its screen; what the frame leaves uncovered is transparent.
bool DecodeGifInto(Source& s, int max_width, int max_height, DecodeState* state) {
  const size_t n = s.size();
  const unsigned char* b = s.Get(0, 13);
  if (b == nullptr) return false;
  const int width = LittleEndian16(b + 6);
  const int height = LittleEndian16(b + 8);
  const unsigned char screen_flags = b[10];
  if (!ImageSizeAllowed(width, height)) return false;
  // The colour table is kept: the reads that follow may move the window.
  std::vector<unsigned char> table;
  auto read_table = [&](size_t at, unsigned char flags) {
    const unsigned char* bytes = s.Get(at, ColourTableBytes(flags));
    if (bytes != nullptr) table.assign(bytes, bytes + ColourTableBytes(flags));
    return bytes != nullptr;
  };
  if ((screen_flags & 0x80) && !read_table(13, screen_flags)) return false;
  int transparent = -1;
  size_t at = 13 + ColourTableBytes(screen_flags);
  while (at < n && s.Byte(at) == 0x21) {
    const unsigned char* control = s.Get(at, 7);
    if (control != nullptr && control[1] == 0xF9 && control[2] >= 4) {
      transparent = (control[3] & 1) ? control[6] : -1;
    }
    at = SkipSubBlocks(s, at + 2);
  }
  const unsigned char* frame = s.Get(at, 10);
  if (frame == nullptr || frame[0] != 0x2C) return false;
  const int left = LittleEndian16(frame + 1);
  const int top = LittleEndian16(frame + 3);
  const int frame_width = LittleEndian16(frame + 5);
  const int frame_height = LittleEndian16(frame + 7);
  const unsigned char flags = frame[9];
  if ((flags & 0x80) && !read_table(at + 10, flags)) return false;
  const int table_size = static_cast<int>(table.size() / 3);
  at += 10 + ColourTableBytes(flags);
  if (table.empty() || at >= n || frame_width == 0 || frame_height == 0) return false;
  const int min_bits = s.Byte(at++);
  if (min_bits < 2 || min_bits > 8) return false;

  const SIZE shown = ShownSize(width, height, max_width, max_height);
  state->filter.emplace(width, height, shown.cx, shown.cy);
  state->row.assign(static_cast<size_t>(frame_width) * 4, 0);
  const bool interlaced = flags & 0x40;
  int row_index = 0;  // rows of the frame done
  int column = 0;
  auto frame_row = [&](int index) {
    if (!interlaced) return index;
    // Rows 0, 8, 16, ...; then 4, 12, ...; then 2, 6, ...; then 1, 3, ...
    const int passes[4][2] = {{0, 8}, {4, 8}, {2, 4}, {1, 2}};
    for (const auto& pass : passes) {
      const int rows = (frame_height - pass[0] + pass[1] - 1) / pass[1];
      if (index < rows) return pass[0] + index * pass[1];
      index -= std::max(0, rows);
    }
    return frame_height;
  };
  // False once out of time.
  auto put = [&](int index) {
    unsigned char* p = &state->row[static_cast<size_t>(column) * 4];
    if (index == transparent) {
      std::memset(p, 0, 4);
    } else if (index < table_size) {
      std::memcpy(p, table.data() + 3 * index, 3);
      p[3] = 255;
    } else {
      std::memcpy(p, "\0\0\0\xFF", 4);
    }
    if (++column == frame_width) {
      if (state->deadline->Passed()) return false;
      state->filter->Add(top + frame_row(row_index), left, 1, state->row.data(), frame_width);
      column = 0;
      ++row_index;
    }
    return true;
  };

  const int clear = 1 << min_bits;
  const int end = clear + 1;
  std::vector<uint16_t> prefix(4096);
  std::vector<unsigned char> suffix(4096);
  std::vector<unsigned char> stack(4097);
  GifBits bits(s, at);
  int code_width = min_bits + 1;
  int next = end + 1;
  int previous = -1;
  int first = 0;
  int clears = 0;
  for (int code; row_index < frame_height && bits.Read(code_width, &code);) {
    if (code == clear) {
      // A stream of clear codes yields no pixel and still takes its decoder's time.
      if (++clears % 4096 == 0 && state->deadline->Passed()) return false;
      code_width = min_bits + 1;
      next = end + 1;
      previous = -1;
      continue;
    }
    if (code == end) break;
    if (previous < 0) {
      if (code >= clear || !put(code)) break;
      previous = first = code;
      continue;
    }
    if (code > next) break;
    size_t depth = 0;
    int c = code;
    if (code == next) {
      stack[depth++] = static_cast<unsigned char>(first);
      c = previous;
    }
    while (c >= clear && depth < stack.size() - 1) {
      stack[depth++] = suffix[c];
      c = prefix[c];
    }
    first = c;
    stack[depth++] = static_cast<unsigned char>(c);
    while (depth > 0 && row_index < frame_height && put(stack[--depth])) {
    }
    if (state->deadline->passed()) break;
    if (next < 4096) {
      prefix[next] = static_cast<uint16_t>(previous);
      suffix[next] = static_cast<unsigned char>(first);
      if (++next == (1 << code_width) && code_width < 12) ++code_width;
    }
    previous = code;
  }
  // A frame cut short shows what it has, as browsers do.
  return (row_index > 0 || column > 0) && !state->deadline->passed();
}

}  // namespace

std::string PictureTypeOf(std::string_view head) {
  const auto* b = reinterpret_cast<const unsigned char*>(head.data());
  const size_t n = head.size();
  if (n >= 8 && std::memcmp(b, "\x89PNG\r\n\x1a\n", 8) == 0) return "png";
  if (n >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return "jpeg";
  if (n >= 6 && (std::memcmp(b, "GIF87a", 6) == 0 || std::memcmp(b, "GIF89a", 6) == 0)) {
    return "gif";
  }
  return std::string();
}

SIZE FitInside(int64_t width, int64_t height, int box_width, int box_height) {
  SIZE size{std::max(1, box_width), std::max(1, box_height)};
  if (width <= 0 || height <= 0) return size;
  // In 128 bits: the sizes come from the network.
  const __int128 w = width;
  const __int128 h = height;
  if (w * size.cy > h * size.cx) {
    size.cy = static_cast<int>(std::max<__int128>(1, size.cx * h / w));
  } else {
    size.cx = static_cast<int>(std::max<__int128>(1, size.cy * w / h));
  }
  return size;
}

namespace {

bool ReadFacts(Source& s, PictureFacts* facts) {
  PictureFacts read;
  const unsigned char* head = s.Get(0, std::min<size_t>(8, s.size()));
  if (head != nullptr) {
    read.type = PictureTypeOf(
        std::string_view(reinterpret_cast<const char*>(head), std::min<size_t>(8, s.size())));
  }
  read.file_bytes = static_cast<int64_t>(s.size());
  bool taken = false;
  if (read.type == "png") taken = WalkPng(s, &read);
  if (read.type == "jpeg") taken = WalkJpeg(s, &read);
  if (read.type == "gif") taken = WalkGif(s, &read);
  if (facts != nullptr) *facts = read;
  return taken;
}

GdkPixbuf* Decode(const PictureFacts& facts, Source& s, int max_width, int max_height,
                  int64_t budget_ms, bool* timed_out, const DecodeWatch* watch = nullptr) {
  max_width = std::max(1, max_width);
  max_height = std::max(1, max_height);
  CpuDeadline deadline(budget_ms, watch);
  DecodeState state;
  state.deadline = &deadline;
  bool ok = false;
  if (facts.type == "png") ok = DecodePngInto(s, max_width, max_height, &state);
  if (facts.type == "jpeg") ok = DecodeJpegInto(s, max_width, max_height, &state);
  if (facts.type == "gif") ok = DecodeGifInto(s, max_width, max_height, &state);
  if (timed_out != nullptr) *timed_out = deadline.passed() && !deadline.stopped();
  return ok && state.filter && !deadline.passed() ? state.filter->Finish() : nullptr;
}

}  // namespace

int64_t PredictedDecodeMicroseconds(const PictureFacts& facts) {
  // Nanoseconds of each part of the work, measured on the pictures that ask the most of it: a
  // pixel converted and averaged, a PNG row byte unfiltered (the Paeth filter at one byte a
  // pixel) and a compressed byte inflated, a GIF pixel out of its codes, a JPEG block visited
  // and an entropy-coded byte read as counted (arithmetic decoding costs about twice what its
  // count says). Compressed data may ask more than its pixels: a PNG's of empty blocks, each
  // with codes of its own for its inflater to build (about 90 ns a byte), a GIF's of clear
  // codes, each a new start of its decoder's table (about 10 ns a byte).
  const int64_t pixels = int64_t{facts.width} * facts.height;
  int64_t nanoseconds = 0;
  if (facts.type == "png") {
    nanoseconds = std::max(pixels * 9 / 2 + facts.png_inflated_bytes * 5 / 2 + facts.file_bytes * 5,
                           facts.file_bytes * 100);
  } else if (facts.type == "gif") {
    // Its first frame is decoded in full, however little of the screen it covers.
    nanoseconds =
        std::max(std::max(pixels, facts.gif_frame_pixels) * 23 / 2, facts.file_bytes * 14);
  } else if (facts.type == "jpeg") {
    nanoseconds =
        facts.jpeg_block_visits * 30 + facts.jpeg_entropy_bytes * (facts.arithmetic ? 14 : 6);
  }
  return nanoseconds / 1000;
}

int64_t DecodeBytes(const PictureFacts& facts, int max_width, int max_height) {
  const SIZE shown =
      ShownSize(facts.width, facts.height, std::max(1, max_width), std::max(1, max_height));
  // The rows that reach the filter: a JPEG's come already scaled by its decoder.
  int64_t in_width = facts.width;
  int64_t in_height = facts.height;
  int64_t bytes = 0;
  if (facts.type == "jpeg") {
    const int denom = JpegScaleDenominator(facts.width, facts.height, shown);
    in_width = (in_width + denom - 1) / denom;
    in_height = (in_height + denom - 1) / denom;
    // Its sample rows and tables beside the coefficients it keeps.
    bytes += facts.jpeg_coefficient_bytes + in_width * 128 + (512 << 10);
  } else if (facts.type == "png") {
    // Its rows as stored (up to 8 bytes a pixel), the row before and the transformed row, and
    // the inflater's window.
    bytes += int64_t{facts.width} * 8 * 4 + (64 << 10);
  } else {
    bytes += 64 << 10;  // the code tables
  }
  const int64_t out_width = std::min<int64_t>(shown.cx, in_width);
  const int64_t out_height = std::min<int64_t>(shown.cy, in_height);
  // The filter's sums (four of 8 bytes a shown pixel) and the result; its splits of every input
  // column and row, the row being summed and the row the decoder hands it; the window on the
  // file.
  bytes += out_width * out_height * (32 + 4) + out_width * 40 + out_height * 8;
  bytes += (in_width + in_height) * 12 + in_width * 4;
  return bytes + static_cast<int64_t>(Source::kWindow);
}

bool ReadPictureFacts(std::string_view bytes, PictureFacts* facts) {
  Source source(bytes);
  return ReadFacts(source, facts);
}

bool ReadPictureFileFacts(int fd, size_t size, PictureFacts* facts) {
  Source source(fd, size);
  return ReadFacts(source, facts);
}

GdkPixbuf* DecodePictureBytes(const PictureFacts& facts, std::string_view bytes, int max_width,
                              int max_height, int64_t budget_ms, bool* timed_out) {
  Source source(bytes);
  return Decode(facts, source, max_width, max_height, budget_ms, timed_out);
}

GdkPixbuf* DecodePictureFile(const PictureFacts& facts, int fd, size_t size, int max_width,
                             int max_height, int64_t budget_ms, bool* timed_out,
                             const DecodeWatch* watch) {
  Source source(fd, size);
  return Decode(facts, source, max_width, max_height, budget_ms, timed_out, watch);
}

}  // namespace DuiLib
