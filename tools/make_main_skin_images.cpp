// Draws the main window's skin images (skin/main/*.png), the presence dots (skin/status/*.png)
// and the two tray icons (skin/Ombrel.ico, skin/OmbrelGrey.ico). The images are committed; run this
// again only to change them:
//
//   g++ -std=c++20 tools/make_main_skin_images.cpp $(pkg-config --cflags --libs cairo) -o mk
//   ./mk skin
//
// Line icons are drawn at the size their buttons have in skin_main_wnd.xml, so they are shown
// one to one; each comes in a normal (grey) and a hot (accent) colour.

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

struct Rgb {
  double r, g, b;
};

constexpr Rgb kGrey{0x84 / 255.0, 0x90 / 255.0, 0x9C / 255.0};
constexpr Rgb kAccent{0x3F / 255.0, 0xD1 / 255.0, 0xBE / 255.0};
constexpr Rgb kTrayGrey{0xA7 / 255.0, 0xB0 / 255.0, 0xB8 / 255.0};
constexpr Rgb kWhite{1, 1, 1};

using Glyph = std::function<void(cairo_t*)>;

void Stroke(cairo_t* cr) { cairo_stroke(cr); }

cairo_surface_t* Draw(int size, const Rgb& colour, const Glyph& glyph, double line = 1.6) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, colour.r, colour.g, colour.b);
  cairo_set_line_width(cr, line);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  glyph(cr);
  cairo_destroy(cr);
  return surface;
}

void Save(cairo_surface_t* surface, const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  if (cairo_surface_write_to_png(surface, path.c_str()) != CAIRO_STATUS_SUCCESS) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
  }
  cairo_surface_destroy(surface);
}

// A normal and a hot picture of one glyph.
void Icon(const std::filesystem::path& folder, const std::string& name, int size,
          const Glyph& glyph) {
  Save(Draw(size, kGrey, glyph), folder / (name + ".png"));
  Save(Draw(size, kAccent, glyph), folder / (name + "_hot.png"));
}

void RoundedRect(cairo_t* cr, double x, double y, double w, double h, double r) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

// A person: head and shoulders, centred on cx, from top y.
void Person(cairo_t* cr, double cx, double y, double scale) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, cx, y + 3.6 * scale, 3.4 * scale, 0, 2 * M_PI);
  Stroke(cr);
  cairo_new_sub_path(cr);
  cairo_arc(cr, cx, y + 15.5 * scale, 6.5 * scale, M_PI + 0.25, 2 * M_PI - 0.25);
  Stroke(cr);
}

// The program's mark: a speech bubble on a rounded square.
cairo_surface_t* TrayImage(int size, const Rgb& base) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  const double s = size / 32.0;
  cairo_set_source_rgb(cr, base.r, base.g, base.b);
  RoundedRect(cr, 1 * s, 1 * s, 30 * s, 30 * s, 7 * s);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, kWhite.r, kWhite.g, kWhite.b);
  RoundedRect(cr, 7 * s, 8 * s, 18 * s, 13 * s, 4 * s);
  cairo_fill(cr);
  cairo_move_to(cr, 10 * s, 19 * s);
  cairo_line_to(cr, 9 * s, 25 * s);
  cairo_line_to(cr, 16 * s, 20 * s);
  cairo_close_path(cr);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, base.r, base.g, base.b);
  for (int i = 0; i < 3; ++i) {
    cairo_new_sub_path(cr);
    cairo_arc(cr, (11.5 + 4.5 * i) * s, 14.5 * s, 1.5 * s, 0, 2 * M_PI);
    cairo_fill(cr);
  }
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  return surface;
}

void Put16(std::string* out, uint16_t v) {
  out->push_back(static_cast<char>(v & 0xFF));
  out->push_back(static_cast<char>(v >> 8));
}

void Put32(std::string* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// An .ico file with one 32-bit DIB image per size (straight alpha, rows bottom-up, an all-zero
// AND mask), which every icon reader takes.
void WriteIco(const std::filesystem::path& path, const Rgb& base) {
  const std::vector<int> sizes = {16, 24, 32, 48, 64};
  std::vector<std::string> images;
  for (int size : sizes) {
    cairo_surface_t* surface = TrayImage(size, base);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    std::string dib;
    Put32(&dib, 40);
    Put32(&dib, static_cast<uint32_t>(size));
    Put32(&dib, static_cast<uint32_t>(size * 2));
    Put16(&dib, 1);
    Put16(&dib, 32);
    Put32(&dib, 0);
    const int mask_stride = ((size + 31) / 32) * 4;
    Put32(&dib, static_cast<uint32_t>(size * size * 4 + mask_stride * size));
    for (int i = 0; i < 4; ++i) Put32(&dib, 0);
    for (int y = size - 1; y >= 0; --y) {
      for (int x = 0; x < size; ++x) {
        uint32_t pixel;
        std::memcpy(&pixel, data + y * stride + x * 4, 4);
        const uint32_t a = pixel >> 24;
        auto unpremultiply = [a](uint32_t c) { return a == 0 ? 0u : std::min(255u, c * 255 / a); };
        dib.push_back(static_cast<char>(unpremultiply(pixel & 0xFF)));
        dib.push_back(static_cast<char>(unpremultiply((pixel >> 8) & 0xFF)));
        dib.push_back(static_cast<char>(unpremultiply((pixel >> 16) & 0xFF)));
        dib.push_back(static_cast<char>(a));
      }
    }
    dib.append(static_cast<size_t>(mask_stride * size), '\0');
    images.push_back(dib);
    cairo_surface_destroy(surface);
  }
  std::string file;
  Put16(&file, 0);
  Put16(&file, 1);
  Put16(&file, static_cast<uint16_t>(sizes.size()));
  uint32_t offset = 6 + 16 * static_cast<uint32_t>(sizes.size());
  for (size_t i = 0; i < sizes.size(); ++i) {
    file.push_back(static_cast<char>(sizes[i] >= 256 ? 0 : sizes[i]));
    file.push_back(static_cast<char>(sizes[i] >= 256 ? 0 : sizes[i]));
    file.push_back(0);
    file.push_back(0);
    Put16(&file, 1);
    Put16(&file, 32);
    Put32(&file, static_cast<uint32_t>(images[i].size()));
    Put32(&file, offset);
    offset += static_cast<uint32_t>(images[i].size());
  }
  for (const std::string& image : images) file += image;
  std::ofstream(path, std::ios::binary) << file;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <skin folder>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path skin = argv[1];
  const std::filesystem::path main = skin / "main";

  // Title bar of the conversation: members, add members, leave, files.
  Icon(main, "members", 32, [](cairo_t* cr) {
    Person(cr, 13, 8, 1.0);
    cairo_new_sub_path(cr);
    cairo_arc(cr, 20.5, 11.2, 2.8, -M_PI / 2 - 0.6, M_PI / 2 + 0.9);
    Stroke(cr);
    cairo_move_to(cr, 21.5, 17.2);
    cairo_curve_to(cr, 24.5, 17.6, 26, 20, 26, 22.5);
    Stroke(cr);
  });
  Icon(main, "add_members", 32, [](cairo_t* cr) {
    Person(cr, 13, 8, 1.0);
    cairo_move_to(cr, 23, 10);
    cairo_line_to(cr, 23, 18);
    cairo_move_to(cr, 19, 14);
    cairo_line_to(cr, 27, 14);
    Stroke(cr);
  });
  Icon(main, "leave", 32, [](cairo_t* cr) {
    cairo_move_to(cr, 17, 8);
    cairo_line_to(cr, 9.5, 8);
    cairo_line_to(cr, 9.5, 24);
    cairo_line_to(cr, 17, 24);
    Stroke(cr);
    cairo_move_to(cr, 14, 16);
    cairo_line_to(cr, 25, 16);
    cairo_move_to(cr, 21, 12);
    cairo_line_to(cr, 25, 16);
    cairo_line_to(cr, 21, 20);
    Stroke(cr);
  });
  Icon(main, "files", 32, [](cairo_t* cr) {
    cairo_move_to(cr, 7.5, 10.5);
    cairo_line_to(cr, 7.5, 23);
    cairo_line_to(cr, 24.5, 23);
    cairo_line_to(cr, 24.5, 12.5);
    cairo_line_to(cr, 15.5, 12.5);
    cairo_line_to(cr, 13.5, 9.5);
    cairo_line_to(cr, 8.5, 9.5);
    cairo_close_path(cr);
    Stroke(cr);
    cairo_move_to(cr, 7.5, 15.5);
    cairo_line_to(cr, 24.5, 15.5);
    Stroke(cr);
  });
  // Window buttons.
  Icon(main, "minimize", 32, [](cairo_t* cr) {
    cairo_move_to(cr, 10.5, 16.5);
    cairo_line_to(cr, 21.5, 16.5);
    Stroke(cr);
  });
  Icon(main, "close", 32, [](cairo_t* cr) {
    cairo_move_to(cr, 11, 11);
    cairo_line_to(cr, 21, 21);
    cairo_move_to(cr, 21, 11);
    cairo_line_to(cr, 11, 21);
    Stroke(cr);
  });
  // Composer: emoji, upload, screenshot.
  Icon(main, "emoji", 32, [](cairo_t* cr) {
    cairo_new_sub_path(cr);
    cairo_arc(cr, 16, 16, 8.5, 0, 2 * M_PI);
    Stroke(cr);
    cairo_new_sub_path(cr);
    cairo_arc(cr, 16, 16.5, 4.5, 0.35, M_PI - 0.35);
    Stroke(cr);
    for (double x : {12.8, 19.2}) {
      cairo_new_sub_path(cr);
      cairo_arc(cr, x, 13.5, 1.1, 0, 2 * M_PI);
      cairo_fill(cr);
    }
  });
  Icon(main, "upload", 32, [](cairo_t* cr) {
    cairo_move_to(cr, 16, 20);
    cairo_line_to(cr, 16, 8.5);
    cairo_move_to(cr, 11.5, 13);
    cairo_line_to(cr, 16, 8.5);
    cairo_line_to(cr, 20.5, 13);
    Stroke(cr);
    cairo_move_to(cr, 8.5, 18.5);
    cairo_line_to(cr, 8.5, 23.5);
    cairo_line_to(cr, 23.5, 23.5);
    cairo_line_to(cr, 23.5, 18.5);
    Stroke(cr);
  });
  Icon(main, "screenshot", 32, [](cairo_t* cr) {
    cairo_move_to(cr, 11, 7.5);
    cairo_line_to(cr, 11, 21);
    cairo_line_to(cr, 24.5, 21);
    cairo_move_to(cr, 7.5, 11);
    cairo_line_to(cr, 21, 11);
    cairo_line_to(cr, 21, 24.5);
    Stroke(cr);
  });
  // Head of the session list: the team menu's chevron and the "new conversation" button.
  Icon(main, "team_menu", 20, [](cairo_t* cr) {
    cairo_move_to(cr, 6, 8.5);
    cairo_line_to(cr, 10, 12.5);
    cairo_line_to(cr, 14, 8.5);
    Stroke(cr);
  });
  Icon(main, "compose", 28, [](cairo_t* cr) {
    RoundedRect(cr, 5.5, 5.5, 17, 17, 4);
    Stroke(cr);
    cairo_move_to(cr, 14, 10);
    cairo_line_to(cr, 14, 18);
    cairo_move_to(cr, 10, 14);
    cairo_line_to(cr, 18, 14);
    Stroke(cr);
  });
  // The avatar shown until the user's own has been downloaded.
  {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 64, 64);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 0xCF / 255.0, 0xF3 / 255.0, 0xEE / 255.0);
    cairo_paint(cr);
    cairo_set_source_rgb(cr, kAccent.r, kAccent.g, kAccent.b);
    cairo_new_sub_path(cr);
    cairo_arc(cr, 32, 25, 10, 0, 2 * M_PI);
    cairo_fill(cr);
    cairo_new_sub_path(cr);
    cairo_arc(cr, 32, 64, 22, M_PI, 2 * M_PI);
    cairo_fill(cr);
    cairo_destroy(cr);
    Save(surface, main / "avatar_default.png");
  }

  // Presence dots of the session list's IM rows (8 x 8, and 16 x 16 for scale 2): filled for
  // online, busy and away, a ring for offline.
  {
    struct Presence {
      const char* state;
      Rgb colour;
      bool filled;
    };
    const Presence presences[] = {
        {"online", {0x2B / 255.0, 0xB6 / 255.0, 0x7B / 255.0}, true},
        {"away", {0xF2 / 255.0, 0xB0 / 255.0, 0x35 / 255.0}, true},
        {"busy", {0xE0 / 255.0, 0x46 / 255.0, 0x5B / 255.0}, true},
        {"offline", kTrayGrey, false},
    };
    for (const Presence& presence : presences) {
      for (int scale : {1, 2}) {
        const int size = 8 * scale;
        cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
        cairo_t* cr = cairo_create(surface);
        cairo_set_source_rgb(cr, presence.colour.r, presence.colour.g, presence.colour.b);
        const double line = 1.5 * scale;
        const double radius = presence.filled ? size / 2.0 : (size - line) / 2.0;
        cairo_new_sub_path(cr);
        cairo_arc(cr, size / 2.0, size / 2.0, radius, 0, 2 * M_PI);
        if (presence.filled) {
          cairo_fill(cr);
        } else {
          cairo_set_line_width(cr, line);
          cairo_stroke(cr);
        }
        cairo_destroy(cr);
        Save(surface,
             skin / "status" /
                 (std::string("status_") + presence.state + (scale == 2 ? "@2x" : "") + ".png"));
      }
    }
  }

  WriteIco(skin / "Ombrel.ico", kAccent);
  WriteIco(skin / "OmbrelGrey.ico", kTrayGrey);
  return 0;
}
