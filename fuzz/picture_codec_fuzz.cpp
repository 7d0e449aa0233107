// The UI layer's reading of pictures from other members on arbitrary bytes: the walk of the
// structure never crashes, and a picture it takes decodes, within bounded time and memory, to
// a picture no larger than its box nor than its own size, and at least one pixel.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "gui/platform/picture_codec.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  DuiLib::PictureFacts facts;
  if (!DuiLib::ReadPictureFacts(bytes, &facts)) return 0;
  Check(facts.width > 0 && facts.height > 0);
  Check(facts.type == "png" || facts.type == "jpeg" || facts.type == "gif");
  // A tiny icon, a thumbnail, a preview: each scale of the filter and the JPEG decoder.
  constexpr int kBoxes[][2] = {{1, 1}, {40, 40}, {200, 150}};
  for (const auto& box : kBoxes) {
    GdkPixbuf* picture = DuiLib::DecodePictureBytes(facts, bytes, box[0], box[1]);
    if (picture == nullptr) continue;
    const int width = gdk_pixbuf_get_width(picture);
    const int height = gdk_pixbuf_get_height(picture);
    Check(width >= 1 && height >= 1);
    Check(width <= box[0] && height <= box[1]);
    Check(width <= facts.width && height <= facts.height);
    g_object_unref(picture);
  }
  return 0;
}
