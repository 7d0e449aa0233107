#pragma once

// Decoding of image files, bounded by the size an image declares: a file of a few bytes from
// the network can declare a size that would take gigabytes once decoded.

#include <cstdint>
#include <string>

typedef struct _GdkPixbuf GdkPixbuf;

namespace DuiLib {

// The largest image the layer decodes: no side beyond kMaxImageSide pixels and no more than
// kMaxImagePixels in all (at most 160 MB of pixels with alpha).
inline constexpr int kMaxImageSide = 8192;
inline constexpr int64_t kMaxImagePixels = 40'000'000;

bool ImageSizeAllowed(int width, int height);

// The width and height an image file declares, read from its header only (the pixels are not
// decoded). False, with 0 x 0, when the file is missing or does not read as an image.
bool ReadImageFileSize(const std::string& path, int* width, int* height);

// Decodes the image file at `path` when the size read from its header is allowed; nullptr when
// it is missing, does not read as an image or declares a larger size (then nothing beyond the
// header is decoded). The caller owns the result.
GdkPixbuf* LoadImageFile(const std::string& path);

}  // namespace DuiLib
