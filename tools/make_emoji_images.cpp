// Draws the skin's emoji pictures from the colour emoji font (Debian: fonts-noto-color-emoji),
// one process for all of them. The build runs it into its own copy of the skin whenever this
// file or the emoji tables change; the pictures are never committed.
//
//   make_emoji_images <skin folder>
//
// Each picture named by the tables is written twice: "emoji/<name>.png" at the size the message
// view and the picker draw it (20 x 20) and "emoji/<name>@2x.png" (40 x 40) for screens with a
// scale factor of 2. The text drawn for a name is its code point; a sequence (keycap, flag,
// joined people) would be shaped into one cluster the same way.

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "gui/main/emoji_tables.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kFontFamily = "Noto Color Emoji";
// The font's bitmaps are drawn for 109 pixels per em: drawing at that size copies them one to
// one, and the only scaling is the final one down to the picture's size.
constexpr int kDrawSize = 109;
constexpr int kSizes[] = {20, 40};

// The text of a picture: its code points, each asked for in emoji (colour) presentation, so
// that characters which are text by default (U+00A9, U+2194) take the colour glyph too.
std::string EmojiText(const std::vector<unsigned>& codes) {
  std::string text;
  for (unsigned code : codes) ombrelwnd::AppendUtf8(&text, code);
  if (codes.size() == 1 && codes[0] != 0xFE0F) ombrelwnd::AppendUtf8(&text, 0xFE0F);
  return text;
}

// "emoji_1f303" -> {0x1f303}; "emoji_0023_20e3" (a sequence) -> {0x23, 0x20e3}.
bool CodesOfImageName(const std::string& name, std::vector<unsigned>* codes) {
  const std::string prefix = "emoji_";
  if (name.compare(0, prefix.size(), prefix) != 0) return false;
  size_t at = prefix.size();
  while (at < name.size()) {
    size_t end = name.find('_', at);
    if (end == std::string::npos) end = name.size();
    const std::string hex = name.substr(at, end - at);
    if (hex.empty() || hex.find_first_not_of("0123456789abcdef") != std::string::npos) return false;
    codes->push_back(static_cast<unsigned>(std::strtoul(hex.c_str(), nullptr, 16)));
    at = end + 1;
  }
  return !codes->empty();
}

class Renderer {
 public:
  Renderer() {
    // A surface only to make layouts on; each picture draws into its own.
    scratch_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
    cr_ = cairo_create(scratch_);
    layout_ = pango_cairo_create_layout(cr_);
    PangoFontDescription* font = pango_font_description_new();
    pango_font_description_set_family(font, kFontFamily);
    pango_font_description_set_absolute_size(font, kDrawSize * PANGO_SCALE);
    pango_layout_set_font_description(layout_, font);
    pango_font_description_free(font);
  }
  ~Renderer() {
    g_object_unref(layout_);
    cairo_destroy(cr_);
    cairo_surface_destroy(scratch_);
  }
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  // Draws the text into a square surface of `size` pixels, the glyph cluster centred and as
  // large as fits. Empty (null) when the emoji font does not have the text as one cluster.
  cairo_surface_t* Draw(const std::string& text, int size, std::string* problem) {
    pango_layout_set_text(layout_, text.c_str(), static_cast<int>(text.size()));
    if (pango_layout_get_unknown_glyphs_count(layout_) != 0) {
      *problem = "the font has no glyph for it";
      return nullptr;
    }
    if (!DrawnByEmojiFont()) {
      *problem = std::string("it is not drawn by \"") + kFontFamily + "\"";
      return nullptr;
    }
    // A sequence the font does not join would show as several pictures squeezed into one.
    if (Clusters() != 1) {
      *problem = "it is not one glyph cluster";
      return nullptr;
    }
    PangoRectangle ink;
    pango_layout_get_pixel_extents(layout_, &ink, nullptr);
    if (ink.width <= 0 || ink.height <= 0) {
      *problem = "it draws nothing";
      return nullptr;
    }
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
    cairo_t* cr = cairo_create(surface);
    const double scale =
        std::min(static_cast<double>(size) / ink.width, static_cast<double>(size) / ink.height);
    cairo_translate(cr, (size - ink.width * scale) / 2, (size - ink.height * scale) / 2);
    cairo_scale(cr, scale, scale);
    cairo_translate(cr, -ink.x, -ink.y);
    // The glyph is drawn once at the font's own size into a group and scaled down as one
    // image, with a filter that averages every source pixel (sharper than scaling the glyph).
    cairo_push_group(cr);
    pango_cairo_show_layout(cr, layout_);
    cairo_pop_group_to_source(cr);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_BEST);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    return surface;
  }

 private:
  // True when every run of the layout uses the emoji font (fontconfig falls back to another
  // font for what it lacks, which would give a black-and-white picture).
  bool DrawnByEmojiFont() const {
    PangoLayoutIter* iter = pango_layout_get_iter(layout_);
    bool ok = true;
    int runs = 0;
    do {
      PangoLayoutRun* run = pango_layout_iter_get_run_readonly(iter);
      if (run == nullptr) continue;
      ++runs;
      PangoFontDescription* used = pango_font_describe(run->item->analysis.font);
      const char* family = pango_font_description_get_family(used);
      if (family == nullptr || std::string(family) != kFontFamily) ok = false;
      pango_font_description_free(used);
    } while (pango_layout_iter_next_run(iter));
    pango_layout_iter_free(iter);
    return ok && runs > 0;
  }

  // Clusters that draw something (a variation selector the font does not join to its
  // character is a cluster of its own, with nothing to draw).
  int Clusters() const {
    PangoLayoutIter* iter = pango_layout_get_iter(layout_);
    int clusters = 0;
    do {
      if (pango_layout_iter_get_run_readonly(iter) == nullptr) continue;
      PangoRectangle ink;
      pango_layout_iter_get_cluster_extents(iter, &ink, nullptr);
      if (ink.width > 0 && ink.height > 0) ++clusters;
    } while (pango_layout_iter_next_cluster(iter));
    pango_layout_iter_free(iter);
    return clusters;
  }

  cairo_surface_t* scratch_ = nullptr;
  cairo_t* cr_ = nullptr;
  PangoLayout* layout_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <skin folder>\n", argv[0]);
    return 2;
  }
  const fs::path folder = fs::path(argv[1]) / "emoji";
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) {
    std::fprintf(stderr, "cannot create %s: %s\n", folder.c_str(), error.message().c_str());
    return 1;
  }

  // One picture per image name: a row that shares another row's picture (U+1F320) adds none.
  std::set<std::string> names;
  for (const auto& [code, image] : ombrelwnd::EmojiImageByCode()) names.insert(image);

  Renderer renderer;
  int failures = 0;
  for (const std::string& name : names) {
    std::vector<unsigned> codes;
    if (!CodesOfImageName(name, &codes)) {
      std::fprintf(stderr, "%s: the name does not spell code points\n", name.c_str());
      ++failures;
      continue;
    }
    const std::string text = EmojiText(codes);
    for (int size : kSizes) {
      std::string problem;
      cairo_surface_t* surface = renderer.Draw(text, size, &problem);
      if (surface == nullptr) {
        std::fprintf(stderr, "%s: %s\n", name.c_str(), problem.c_str());
        ++failures;
        break;
      }
      const fs::path path = folder / (name + (size == kSizes[0] ? "" : "@2x") + ".png");
      if (cairo_surface_write_to_png(surface, path.c_str()) != CAIRO_STATUS_SUCCESS) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        ++failures;
      }
      cairo_surface_destroy(surface);
    }
  }
  if (failures > 0) {
    std::fprintf(stderr,
                 "%d emoji pictures could not be drawn; is the colour emoji font installed "
                 "(fonts-noto-color-emoji, ./setup.sh)?\n",
                 failures);
    return 1;
  }
  std::printf("%zu emoji pictures drawn at %d and %d pixels into %s\n", names.size(), kSizes[0],
              kSizes[1], folder.c_str());
  return 0;
}
