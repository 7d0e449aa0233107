#pragma once

// Pictures from outside the program (the network, a file the user picked): only PNG, JPEG and
// GIF, told by their first bytes and decoded by the layer's own reading of that format alone
// (picture_codec.h), never by whatever loader claims the file. Each is decoded once, on one of the
// layer's decoder threads, at the size it is shown (times the screen's scale), and handed to its
// window through the window's queue; the window keeps its decoded pictures in a cache bounded in
// bytes (see CPaintManagerUI). The decoders take what is on screen first, in the order the
// reader sees it, then the picture asked for last first, and ordinary pictures before costly
// ones (a long decode, by the picture's structure, as its file took before or as it takes now,
// or much memory): costly ones never take every decoder, and all decodes together hold at most
// kMaxDecodingBytes. A picture passed over by many others goes next, so that none waits for
// good behind pictures that keep coming.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "gui/platform/picture_codec.h"
#include "gui/platform/win_types.h"

typedef struct _GdkPixbuf GdkPixbuf;

namespace DuiLib {

class CButtonUI;

// A decode that asks for more processor time than this, as its picture's structure predicts or
// as an earlier decode of its file took, is costly.
inline constexpr int64_t kCostlyDecodeMilliseconds = 100;

// The type of the picture file at `path` when the layer takes it (see ReadPictureFacts: a
// PNG, JPEG or GIF of a size within the layer's bound whose structure promises a cheap
// decode); "" otherwise. Nothing is decoded. `whole` (may be null) tells whether the file ran
// to its end (PictureFacts::whole): a JPEG or GIF cut short is taken, to be shown as far as it
// goes, but is not whole.
std::string PictureFileType(const std::string& path, bool* whole = nullptr);

// Decodes the picture file at `path` to fit inside max_width x max_height (a smaller picture
// keeps its own size), straight into that size. Null when the file is missing or the layer
// does not take it (PictureFileType; then no pixels are decoded), or when its decode runs out
// of time (kMaxDecodeMilliseconds): that file is then remembered as refused and not decoded
// again, in this run or the next. A decode that takes long marks its file as costly alike. The
// caller owns the result. Any thread; a window's pictures are decoded through ShowPictureFile
// instead.
GdkPixbuf* DecodePicture(const std::string& path, int max_width, int max_height);

// A decoded picture (null: refused), shared by the threads it passes through.
using PicturePtr = std::shared_ptr<GdkPixbuf>;
// Hands a window the outcome of its decode under `key`; runs on a decoder thread, so it
// posts it to the window, whose UI thread gives it to DeliverPicture.
using PictureDelivery = std::function<void(const std::string& key, PicturePtr picture)>;

// UI thread. Shows the picture of the file at `path` on `button` of window `hwnd`, decoded
// off the UI thread to fit `box` (layout pixels) at the window's scale. Until it arrives the
// button keeps the image it has (its placeholder); a picture that does not decode leaves it.
// A button or window gone before the picture arrives gets nothing. The same file for the same
// box is decoded once per window while the window's cache holds it; `reload` decodes it again
// (the file was replaced). The outcome reaches the window through `delivery` (each decode of
// the picture, also one after the cache let it go); without one it is posted as a task.
void ShowPictureFile(HWND hwnd, CButtonUI* button, const std::string& path, SIZE box,
                     bool reload = false, PictureDelivery delivery = nullptr);

// UI thread. Shows on `button` the picture of `path` for `box` when window `hwnd` holds it
// decoded; false, and nothing changed, when it does not.
bool ShowHeldPicture(HWND hwnd, CButtonUI* button, const std::string& path, SIZE box);

// UI thread. The outcome of a decode reaches window `hwnd`: the picture goes into its cache and
// onto every button still there that waits for it under `key`; a refused one (null) leaves
// them their placeholders.
void DeliverPicture(HWND hwnd, const std::string& key, const PicturePtr& picture);

// The image name under which a window holds the picture of `path` decoded for `box` at `scale`.
std::string PictureKey(const std::string& path, SIZE box, int scale);
bool IsPictureKey(const std::string& name);
// The file a picture key was decoded from; "" for a name that is not a picture key.
std::string PicturePathOf(const std::string& name);

namespace detail {
// Where a picture waiting for its decode is shown: off screen (or not known), or at a place on
// screen, lower where the reader sees it first (OnScreenAt).
inline constexpr int64_t kOffScreen = -1;
inline int64_t OnScreenAt(int top, int left) {
  return int64_t{std::max(top, 0)} * 65536 + std::clamp(left, 0, 65535);
}
// Any thread. Decodes on a decoder thread and hands the picture (or its refusal) under `key`
// to `delivery`, or without one to the window's paint manager by a posted task. Pictures on
// screen are decoded first, in their order there; then the newest request first.
void QueuePictureDecode(HWND hwnd, const std::string& key, const std::string& path, int width,
                        int height, const PictureDelivery& delivery,
                        int64_t on_screen = kOffScreen);
// Any thread. Runs `job` on the layer's picture job thread, in turn with the other jobs (the
// decodes run beside them): for the file-system
// work that leads to a picture (finding it in the cache, starting its download).
void QueuePictureJob(std::function<void()> job);
}  // namespace detail

// For tests: pictures decoded so far (how many of them on the UI thread), files refused before
// any decode or by their loader, decodes of windows whose result has been posted back, the
// most memory the decodes under way have held together (see DecodeBytes), and decodes taken as
// ordinary that took as long as a costly one.
struct PictureDecodeCounts {
  int64_t decoded = 0;
  int64_t on_ui_thread = 0;
  int64_t refused = 0;
  int64_t posted = 0;
  int64_t most_decoding_bytes = 0;
  int64_t overran = 0;
};
PictureDecodeCounts GetPictureDecodeCounts();
// For tests and benchmarks: how many pictures are decoded at once at most; costly ones take
// one decoder fewer.
int PictureDecoderCount();
// For tests: the processor time a decode may take (kMaxDecodeMilliseconds by default).
void SetPictureDecodeBudgetForTesting(int64_t milliseconds);
// For tests: the processor time beyond which a decode's file is remembered as costly.
void SetCostlyDecodeForTesting(int64_t milliseconds);
// For tests: forgets what this run learnt of picture files, as a new start of the program does
// (what is kept for the next start is read again).
void ForgetPictureMarksForTesting();
// For tests: whether the file at `path` is known as costly before its decode (its structure
// aside), as a decode of it took long.
bool PictureKnownCostlyForTesting(const std::string& path);

}  // namespace DuiLib
