#pragma once

// The layer's own reading of pictures from outside (PNG, JPEG and GIF): what a file promises
// is read from its structure alone, without a decoder, and a picture is decoded only when that
// promise costs little; it is then decoded straight into the size it is shown at, so that no
// picture, whatever its bytes, takes more than a small multiple of the shown pixels in memory
// (a progressive JPEG's coefficients aside, which are bounded on their own) or more than a
// bounded amount of work.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

typedef struct _GdkPixbuf GdkPixbuf;

namespace DuiLib {

// Beyond a real file's metadata (an ICC profile, EXIF with its thumbnail): what a file holds
// before its pixels, counted as stored.
inline constexpr size_t kMaxBytesBeforePixels = 512u << 10;
// Far beyond what a camera or an editor writes (a few dozen at most); a progressive JPEG with
// more is made to hold its decoder up.
inline constexpr int kMaxJpegScans = 100;
// The work a JPEG may ask for, in 8 x 8 blocks visited summed over its scans: a baseline
// picture of the layer's largest size takes a quarter of it.
inline constexpr int64_t kMaxJpegBlockVisits = 6'000'000;
// An arithmetic-coded block costs its decoder several times a Huffman-coded one, whatever its
// data (a decision costs a fraction of a bit), and counts as that many visits.
inline constexpr int kJpegArithmeticBlockCost = 8;
// A JPEG of several scans (a progressive one) keeps every block's coefficients until its last.
inline constexpr int64_t kMaxJpegCoefficientBytes = 64ll << 20;

// What a picture's structure promises.
struct PictureFacts {
  std::string type;  // "png", "jpeg" or "gif"
  int width = 0;
  int height = 0;
  int64_t bytes_before_pixels = 0;
  int jpeg_scans = 0;
  int64_t jpeg_block_visits = 0;
  bool progressive = false;
};

// Reads the facts of `bytes` and tells whether the layer takes them: a whole PNG, JPEG or GIF
// (by its first bytes, walked chunk by chunk, marker by marker or block by block to its end),
// of a size within ImageSizeAllowed, with at most kMaxBytesBeforePixels before its pixels, no
// chunk that a PNG decoder would inflate as text (zTXt, compressed iTXt), and for a JPEG at
// most kMaxJpegScans scans, kMaxJpegBlockVisits of work and kMaxJpegCoefficientBytes of
// coefficients. Nothing is decoded. `facts` (may be null) gets what was read even on refusal.
bool ReadPictureFacts(std::string_view bytes, PictureFacts* facts);

// Decodes taken `bytes` (see ReadPictureFacts) to fit inside max_width x max_height, the
// aspect ratio kept, never above the picture's own size: each pixel is averaged into its place
// as it is decoded. A GIF gives its first frame. Null when the bytes do not decode. The caller
// owns the result.
GdkPixbuf* DecodePictureBytes(const PictureFacts& facts, std::string_view bytes, int max_width,
                              int max_height);

}  // namespace DuiLib
