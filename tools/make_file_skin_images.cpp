// Draws the file windows' small images (skin/SysBtn/*.png): the download button of a file row,
// in a normal (grey) and a hot (accent) colour. The images are committed; run this again only
// to change them:
//
//   g++ -std=c++20 tools/make_file_skin_images.cpp $(pkg-config --cflags --libs cairo) -o mk
//   ./mk skin
//
// Drawn at the size the rows give the button (15 x 15), so they are shown one to one.

#include <cairo.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

struct Rgb {
  double r, g, b;
};

constexpr Rgb kGrey{0x84 / 255.0, 0x90 / 255.0, 0x9C / 255.0};
constexpr Rgb kAccent{0x3F / 255.0, 0xD1 / 255.0, 0xBE / 255.0};
constexpr int kSize = 15;

// An arrow down onto a tray.
void DrawDownload(const Rgb& colour, const std::filesystem::path& path) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kSize, kSize);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, colour.r, colour.g, colour.b);
  cairo_set_line_width(cr, 1.4);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  cairo_move_to(cr, 7.5, 2);
  cairo_line_to(cr, 7.5, 10);
  cairo_move_to(cr, 4, 6.8);
  cairo_line_to(cr, 7.5, 10.3);
  cairo_line_to(cr, 11, 6.8);
  cairo_stroke(cr);
  cairo_move_to(cr, 2, 10);
  cairo_line_to(cr, 2, 13);
  cairo_line_to(cr, 13, 13);
  cairo_line_to(cr, 13, 10);
  cairo_stroke(cr);
  cairo_destroy(cr);
  std::filesystem::create_directories(path.parent_path());
  if (cairo_surface_write_to_png(surface, path.c_str()) != CAIRO_STATUS_SUCCESS) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
  }
  cairo_surface_destroy(surface);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <skin folder>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path folder = std::filesystem::path(argv[1]) / "SysBtn";
  DrawDownload(kGrey, folder / "file_download.png");
  DrawDownload(kAccent, folder / "file_download_hot.png");
  return 0;
}
