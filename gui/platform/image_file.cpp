#include "gui/platform/image_file.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace DuiLib {

bool ImageSizeAllowed(int width, int height) {
  return width > 0 && height > 0 && width <= kMaxImageSide && height <= kMaxImageSide &&
         static_cast<int64_t>(width) * height <= kMaxImagePixels;
}

bool ReadImageFileSize(const std::string& path, int* width, int* height) {
  int w = 0;
  int h = 0;
  const bool known = gdk_pixbuf_get_file_info(path.c_str(), &w, &h) != nullptr && w > 0 && h > 0;
  if (width != nullptr) *width = known ? w : 0;
  if (height != nullptr) *height = known ? h : 0;
  return known;
}

GdkPixbuf* LoadImageFile(const std::string& path) {
  // The loaders stop once the size is known (before they allocate the pixels).
  int width = 0;
  int height = 0;
  if (gdk_pixbuf_get_file_info(path.c_str(), &width, &height) == nullptr) return nullptr;
  if (!ImageSizeAllowed(width, height)) return nullptr;
  GError* error = nullptr;
  GdkPixbuf* image = gdk_pixbuf_new_from_file(path.c_str(), &error);
  if (error != nullptr) g_error_free(error);
  if (image != nullptr &&
      !ImageSizeAllowed(gdk_pixbuf_get_width(image), gdk_pixbuf_get_height(image))) {
    // A format whose header tells less than the whole (several frames or pages).
    g_object_unref(image);
    return nullptr;
  }
  return image;
}

}  // namespace DuiLib
