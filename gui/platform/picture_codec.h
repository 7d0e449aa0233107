#pragma once

// The layer's own reading of pictures from outside (PNG, JPEG and GIF): what a file promises
// is read from its structure alone, without a decoder, and a picture is decoded only when that
// promise costs little; it is then decoded straight into the size it is shown at, so that no
// picture, whatever its bytes, takes more than a small multiple of the shown pixels in memory
// (a progressive JPEG's coefficients aside, which are bounded on their own) or more than a
// bounded amount of work.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "gui/platform/win_types.h"

typedef struct _GdkPixbuf GdkPixbuf;

namespace DuiLib {

// A thumbnail or an avatar is far smaller; a larger file is not read at all.
inline constexpr size_t kMaxPictureFileBytes = 64u << 20;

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
// The decoder's work also follows the entropy-coded data it reads, whatever the blocks: the
// bytes of every scan, each counted as its cost to the decoder against a baseline Huffman-coded
// one's (a progressive picture's refinements cost it about twice and a half as much, an
// arithmetic-coded byte about eight times; both, about fourteen).
inline constexpr int64_t kMaxJpegEntropyBytes = 32ll << 20;
inline constexpr int kJpegProgressiveByteCost = 3;
inline constexpr int kJpegArithmeticByteCost = 8;
// The processor time one decode may take, counted on its own thread (a busy machine does not
// cut an ordinary picture short): a picture still decoding then is refused.
inline constexpr int64_t kMaxDecodeMilliseconds = 2000;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A sanitized build decodes many times slower; a decode's times are the picture's, not the
// checks'.
inline constexpr int64_t kDecodeTimeScale = 20;
#else
inline constexpr int64_t kDecodeTimeScale = 1;
#endif
// What all decodes under way hold together: the coefficients of one progressive picture of the
// largest kind, and room beside it for the decoders' other buffers and ordinary pictures.
inline constexpr int64_t kMaxDecodingBytes = kMaxJpegCoefficientBytes + (16ll << 20);

// "png", "jpeg" or "gif" by the first bytes; "" for anything else.
std::string PictureTypeOf(std::string_view head);

// The size of a w x h picture fitted inside a box: the aspect ratio kept, as large as fits,
// never below 1 pixel on either side. A side that is not positive gives the box itself.
SIZE FitInside(int64_t width, int64_t height, int box_width, int box_height);

// What a picture's structure promises.
struct PictureFacts {
  std::string type;  // "png", "jpeg" or "gif"
  int width = 0;
  int height = 0;
  int64_t bytes_before_pixels = 0;
  int jpeg_scans = 0;
  int64_t jpeg_block_visits = 0;
  int64_t jpeg_entropy_bytes = 0;  // weighted as counted against kMaxJpegEntropyBytes
  // Kept by the decoder from the first scan to the last (a JPEG of several scans).
  int64_t jpeg_coefficient_bytes = 0;
  bool progressive = false;
  bool arithmetic = false;
  int64_t png_inflated_bytes = 0;  // every row with its filter byte
  int64_t gif_frame_pixels = 0;    // of the first frame, which may be larger than the screen
  int64_t file_bytes = 0;
  // The structure ran to its end: a PNG's IEND, a JPEG's end marker after a scan of every
  // component, a GIF's trailer (or, as many encoders leave it without one, its last block
  // ending with the file). A picture taken without it was cut short (a download that stopped
  // early) and shows only what came.
  bool whole = false;
};

// Reads the facts of `bytes` and tells whether the layer takes them: a PNG, JPEG or GIF (by its
// first bytes, walked chunk by chunk, marker by marker or block by block to its end; a JPEG or
// GIF cut short after its pixels began is taken, as its decoder shows what it has, but is not
// `whole`), of a size within ImageSizeAllowed, with at most kMaxBytesBeforePixels before its
// pixels, for a PNG no more image data than its rows can need, and for a JPEG at most
// kMaxJpegScans scans, kMaxJpegBlockVisits of work, kMaxJpegEntropyBytes of entropy-coded data
// and kMaxJpegCoefficientBytes of coefficients. Nothing is decoded. `facts` (may be null) gets
// what was read even on refusal.
bool ReadPictureFacts(std::string_view bytes, PictureFacts* facts);

// The processor time the decode of a taken picture asks for, as its structure tells it: its
// pixels (a GIF's first frame's, where it is larger than the screen), a PNG's inflated rows
// and compressed data, a JPEG's entropy-coded data and block visits, each at what it costs a
// current desktop processor; or, where more, its compressed data (a PNG's, a GIF's codes) at
// the most a byte of it can ask (a new start of the decoder's tables). Nothing is read or
// decoded.
int64_t PredictedDecodeMicroseconds(const PictureFacts& facts);

// The most memory the decode of a taken picture to fit inside max_width x max_height holds at
// once: its decoder's buffers (a JPEG of several scans: every block's coefficients), the
// averaging into the shown size and the result.
int64_t DecodeBytes(const PictureFacts& facts, int max_width, int max_height);

// Decodes taken `bytes` (see ReadPictureFacts) to fit inside max_width x max_height, the
// aspect ratio kept, never above the picture's own size: each pixel is averaged into its place
// as it is decoded. A GIF gives its first frame. Null when the bytes do not decode, or when the
// decode has taken more than `budget_ms` of its thread's processor time (then `timed_out`, if
// given, is set). The caller owns the result.
GdkPixbuf* DecodePictureBytes(const PictureFacts& facts, std::string_view bytes, int max_width,
                              int max_height, int64_t budget_ms = kMaxDecodeMilliseconds,
                              bool* timed_out = nullptr);

// The same of the picture file open as `fd`, of `size` bytes, read through a small window of
// it as the walk and the decode go: no more of the file is held at once, whatever its size.
bool ReadPictureFileFacts(int fd, size_t size, PictureFacts* facts);
// `watch` (may be null) is told once, on the decoding thread, when the decode has taken its
// `after_ms` of processor time; its answer false stops the decode there (null, and not out of
// time).
struct DecodeWatch {
  int64_t after_ms = 0;
  std::function<bool()> passed;
};
GdkPixbuf* DecodePictureFile(const PictureFacts& facts, int fd, size_t size, int max_width,
                             int max_height, int64_t budget_ms = kMaxDecodeMilliseconds,
                             bool* timed_out = nullptr, const DecodeWatch* watch = nullptr);

}  // namespace DuiLib
