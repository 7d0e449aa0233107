#pragma once

// Drawing for the controls: filled and bordered (optionally rounded) rectangles, images, and
// text laid out with pango, plain or with the markup of markup.h. UI thread only.

#include <memory>
#include <string>

#include "gui/platform/markup.h"
#include "gui/platform/win_types.h"

typedef struct _cairo cairo_t;
typedef struct _GdkPixbuf GdkPixbuf;
typedef struct _PangoLayout PangoLayout;

namespace DuiLib {

struct FontSpec {
  std::string family = "sans-serif";
  int size = 12;  // pixels
  bool bold = false;
  bool underline = false;
  bool italic = false;
};

// How a text sits in its rectangle.
enum TextStyle : unsigned {
  kTextLeft = 0,
  kTextCenter = 1u << 0,
  kTextRight = 1u << 1,
  kTextVCenter = 1u << 2,
  kTextBottom = 1u << 3,
  kTextSingleLine = 1u << 4,   // one line; a "\n" does not break it
  kTextWordBreak = 1u << 5,    // wraps at the rectangle's width
  kTextEndEllipsis = 1u << 6,  // a single line that does not fit ends in "…"
};

struct LinkColours {
  DWORD normal = 0xFF0000FF;
  DWORD hover = 0xFF0000FF;
  int hover_link = -1;  // the link under the pointer: hover colour, underlined
};

// A text laid out for a width (or unbounded with width < 0). Invalid UTF-8 is repaired first.
class TextLayout {
 public:
  TextLayout(const std::string& text, bool markup, const FontSpec& font, int width, unsigned style,
             const LinkColours& links);
  ~TextLayout();
  TextLayout(const TextLayout&) = delete;
  TextLayout& operator=(const TextLayout&) = delete;

  // The size the text takes, in pixels.
  SIZE Size() const;
  // Draws within `rect` (already without the text padding) in `colour`, aligned by the style.
  void Draw(cairo_t* cr, const RECT& rect, DWORD colour) const;
  // The link under `point` when drawn in `rect`, or -1.
  int LinkAt(const RECT& rect, POINT point) const;

  const ParsedMarkup& parsed() const { return parsed_; }
  // Characters that no installed font could show (drawn as boxes).
  int UnknownGlyphs() const;

 private:
  POINT Origin(const RECT& rect) const;

  PangoLayout* layout_ = nullptr;
  ParsedMarkup parsed_;
  unsigned style_ = 0;
};

void SetSourceColour(cairo_t* cr, DWORD argb);
// Fills, or outlines with a pen `width` wide inside the rectangle; `round` is the corner's
// ellipse (width, height), none when zero.
void FillRect(cairo_t* cr, const RECT& rect, DWORD argb, SIZE round);
void DrawBorder(cairo_t* cr, const RECT& rect, DWORD argb, int width, SIZE round);
// Device pixels per user-space pixel of the surface drawn on (2 on a screen of scale 2).
int DeviceScale(cairo_t* cr);
// Scales the image to the rectangle; corners cut round as above.
void DrawImage(cairo_t* cr, GdkPixbuf* image, const RECT& rect, SIZE round);

bool IsEmpty(const RECT& rect);
bool Intersect(RECT* out, const RECT& a, const RECT& b);
bool Contains(const RECT& rect, POINT point);

}  // namespace DuiLib
