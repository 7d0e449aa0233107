/*
 * Lays text out with pango, plain or split by ParseMarkup into plain text and byte ranges for
 * colours, links and underlines, and draws it with cairo. It also fills and outlines rectangles
 * with optional elliptical corners, paints scaled images, and offers small rectangle tests.
 * TextLayout does all of its layout work in the constructor: it repairs the UTF-8, sets the font,
 * the wrapping and the alignment, then layers the colour and underline attributes. Size, Draw and
 * LinkAt all place the text through Origin, so hit testing uses the same vertical position as
 * drawing. Each drawing helper wraps its cairo state changes in a save and restore.
 */
#include "gui/platform/render.h"

#include <gdk/gdk.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>

namespace DuiLib {
namespace {

// One pango context for measuring and drawing, so that measured heights match what is drawn.
PangoContext* SharedContext() {
  // Built on the first call and never released, so every TextLayout shares this one context.
  static PangoContext* context = [] {
    PangoContext* c = pango_font_map_create_context(pango_cairo_font_map_get_default());
    pango_cairo_context_set_resolution(c, 96);
    return c;
  }();
  return context;
}

// Widens an 8-bit channel to pango's 16-bit range; 257 is 0x101, so the byte is repeated: 0xFF
// gives 0xFFFF and 0x80 gives 0x8080.
guint16 Channel16(DWORD argb, int shift) {
  return static_cast<guint16>(((argb >> shift) & 0xFF) * 257);
}

// Sets the colour and the alpha over the byte range [begin, end); pango_attr_list_change replaces
// attributes of the same kind already on that range, which lets later calls override earlier ones.
void AddColour(PangoAttrList* list, size_t begin, size_t end, DWORD argb) {
  PangoAttribute* colour =
      pango_attr_foreground_new(Channel16(argb, 16), Channel16(argb, 8), Channel16(argb, 0));
  colour->start_index = static_cast<guint>(begin);
  colour->end_index = static_cast<guint>(end);
  pango_attr_list_change(list, colour);
  // Alpha comes from the top byte, so 0x80FF0000 is half-opaque red.
  PangoAttribute* alpha = pango_attr_foreground_alpha_new(Channel16(argb, 24));
  alpha->start_index = static_cast<guint>(begin);
  alpha->end_index = static_cast<guint>(end);
  pango_attr_list_change(list, alpha);
}

// `round` is the whole corner ellipse, so each radius is half of it, capped at half the rectangle;
// for a 100x20 rectangle with round (10, 40), rx is 5 and ry is min(20, 10) = 10.
void RoundedPath(cairo_t* cr, const RECT& rect, SIZE round) {
  const double x = rect.left;
  const double y = rect.top;
  const double w = rect.right - rect.left;
  const double h = rect.bottom - rect.top;
  const double rx = std::min<double>(round.cx / 2.0, w / 2);
  const double ry = std::min<double>(round.cy / 2.0, h / 2);
  // A corner that is zero or negative in either direction gives square corners.
  if (rx <= 0 || ry <= 0) {
    cairo_rectangle(cr, x, y, w, h);
    return;
  }
  // Starts a new sub-path, so that the first arc is not joined by a line from the current point.
  cairo_new_sub_path(cr);
  // Each row holds a corner ellipse's centre and its start angle; from the top right, going
  // clockwise in cairo's y-down space, each arc sweeps a quarter turn and cairo_arc joins them
  // with the straight edges.
  const double corners[4][3] = {{x + w - rx, y + ry, -G_PI / 2},
                                {x + w - rx, y + h - ry, 0},
                                {x + rx, y + h - ry, G_PI / 2},
                                {x + rx, y + ry, G_PI}};
  for (const auto& corner : corners) {
    cairo_save(cr);
    cairo_translate(cr, corner[0], corner[1]);
    // Scaling a unit circle by (rx, ry) traces the ellipse; the path is kept in device space, so
    // the restore undoes the scale without moving the arc.
    cairo_scale(cr, rx, ry);
    cairo_arc(cr, 0, 0, 1, corner[2], corner[2] + G_PI / 2);
    cairo_restore(cr);
  }
  cairo_close_path(cr);
}

}  // namespace

TextLayout::TextLayout(const std::string& text, bool markup, const FontSpec& font, int width,
                       unsigned style, const LinkColours& links)
    : style_(style) {
  // pango needs valid UTF-8, and every markup offset below is a byte offset into this repaired
  // string, so the repair has to come before parsing.
  std::string valid = text;
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    gchar* repaired = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    valid = repaired;
    g_free(repaired);
  }
  if (markup) {
    // All attribute indices below are byte offsets into parsed_.plain, which matches pango's
    // byte-indexed attributes.
    parsed_ = ParseMarkup(valid);
  } else {
    parsed_.plain = std::move(valid);
  }
  layout_ = pango_layout_new(SharedContext());
  pango_layout_set_text(layout_, parsed_.plain.data(), static_cast<int>(parsed_.plain.size()));

  PangoFontDescription* description = pango_font_description_new();
  pango_font_description_set_family(description, font.family.c_str());
  // Absolute size is in device units, so font.size is taken as pixels; a size below 1 is raised to
  // 1.
  pango_font_description_set_absolute_size(description, std::max(font.size, 1) * PANGO_SCALE);
  pango_font_description_set_weight(description,
                                    font.bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
  pango_font_description_set_style(description,
                                   font.italic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
  pango_layout_set_font_description(layout_, description);
  pango_font_description_free(description);

  // A negative width leaves the layout unbounded; 0 becomes 1 pixel, because pango's width is in
  // pango units.
  if (width >= 0) pango_layout_set_width(layout_, std::max(width, 1) * PANGO_SCALE);
  // Single-line wins over word break; an ellipsis is set only when a width bounds the line.
  if (style & kTextSingleLine) {
    pango_layout_set_single_paragraph_mode(layout_, TRUE);
    if (style & kTextEndEllipsis && width >= 0)
      pango_layout_set_ellipsize(layout_, PANGO_ELLIPSIZE_END);
  } else if (style & kTextWordBreak) {
    pango_layout_set_wrap(layout_, PANGO_WRAP_WORD_CHAR);
  }
  if (style & kTextCenter) pango_layout_set_alignment(layout_, PANGO_ALIGN_CENTER);
  // When both center and right are set, right wins because it is applied last.
  if (style & kTextRight) pango_layout_set_alignment(layout_, PANGO_ALIGN_RIGHT);

  PangoAttrList* attributes = pango_attr_list_new();
  // An attribute inserted with its default indices covers the whole text.
  if (font.underline) {
    pango_attr_list_insert(attributes, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
  }
  auto underline = [&](size_t begin, size_t end) {
    PangoAttribute* line = pango_attr_underline_new(PANGO_UNDERLINE_SINGLE);
    line->start_index = static_cast<guint>(begin);
    line->end_index = static_cast<guint>(end);
    pango_attr_list_change(attributes, line);
  };
  // A colour counts as inside a link only when one link's range holds it whole; a colour that only
  // partly overlaps a link is treated as outside.
  auto inside_link = [&](const MarkupColour& colour) {
    for (const MarkupLink& link : parsed_.links) {
      if (colour.begin >= link.begin && colour.end <= link.end) return true;
    }
    return false;
  };
  // Colours around links first, then the links' own, then colours that a link holds: a link
  // may give itself a look of its own.
  for (const MarkupColour& colour : parsed_.colours) {
    // Empty or inverted ranges are skipped in each pass.
    if (colour.end > colour.begin && !inside_link(colour))
      AddColour(attributes, colour.begin, colour.end, colour.colour);
  }
  for (size_t i = 0; i < parsed_.links.size(); ++i) {
    const MarkupLink& link = parsed_.links[i];
    if (link.end <= link.begin) continue;
    // hover_link is an index into parsed_.links, so -1 matches no link; with hover_link 1, the
    // second link takes links.hover and an underline.
    const bool hover = static_cast<int>(i) == links.hover_link;
    AddColour(attributes, link.begin, link.end, hover ? links.hover : links.normal);
    if (hover) underline(link.begin, link.end);
  }
  for (const MarkupColour& colour : parsed_.colours) {
    if (colour.end > colour.begin && inside_link(colour))
      AddColour(attributes, colour.begin, colour.end, colour.colour);
  }
  // Markup underlines come last; pango_attr_list_change merges them with an identical adjoining
  // hover underline.
  for (const MarkupSpan& span : parsed_.underlines) {
    if (span.end > span.begin) underline(span.begin, span.end);
  }
  // The layout takes its own reference to the list, so ours is dropped.
  pango_layout_set_attributes(layout_, attributes);
  pango_attr_list_unref(attributes);
}

// Copying is deleted, so layout_ has exactly one owner and one unref.
TextLayout::~TextLayout() { g_object_unref(layout_); }

SIZE TextLayout::Size() const {
  int width = 0;
  int height = 0;
  // Logical extents rounded to pixels; when a width is set, the height includes every wrapped
  // line.
  pango_layout_get_pixel_size(layout_, &width, &height);
  return SIZE{width, height};
}

int TextLayout::UnknownGlyphs() const { return pango_layout_get_unknown_glyphs_count(layout_); }

// Only vertical alignment is applied here, because pango aligns horizontally within the layout
// width. spare can be negative when the text is taller than rect; with a rect 30 high and text 16
// high, spare is 14, so VCenter adds 7 and Bottom adds 14.
POINT TextLayout::Origin(const RECT& rect) const {
  const SIZE size = Size();
  POINT origin{rect.left, rect.top};
  const long spare = (rect.bottom - rect.top) - size.cy;
  if (style_ & kTextVCenter) origin.y += spare / 2;
  if (style_ & kTextBottom) origin.y += spare;
  return origin;
}

void TextLayout::Draw(cairo_t* cr, const RECT& rect, DWORD colour) const {
  const POINT origin = Origin(rect);
  // The clip keeps overflowing text inside rect; the restore undoes the clip and the source for
  // the caller.
  cairo_save(cr);
  cairo_rectangle(cr, rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top);
  cairo_clip(cr);
  // This colour applies only to runs without a colour attribute of their own.
  SetSourceColour(cr, colour);
  cairo_move_to(cr, origin.x, origin.y);
  pango_cairo_show_layout(cr, layout_);
  cairo_restore(cr);
}

int TextLayout::LinkAt(const RECT& rect, POINT point) const {
  // Points outside rect never hit a link, which matches the clip that Draw applies.
  if (parsed_.links.empty() || !Contains(rect, point)) return -1;
  const POINT origin = Origin(rect);
  int index = 0;
  int trailing = 0;
  // The point is made relative to the layout and put in pango units; a FALSE return means the
  // point lies outside the text, and then no link is reported.
  if (!pango_layout_xy_to_index(layout_, (point.x - origin.x) * PANGO_SCALE,
                                (point.y - origin.y) * PANGO_SCALE, &index, &trailing)) {
    return -1;
  }
  // The first link whose half-open byte range holds the index wins.
  for (size_t i = 0; i < parsed_.links.size(); ++i) {
    const MarkupLink& link = parsed_.links[i];
    if (static_cast<size_t>(index) >= link.begin && static_cast<size_t>(index) < link.end) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// argb is 0xAARRGGBB; each channel is scaled to cairo's 0 to 1 range.
void SetSourceColour(cairo_t* cr, DWORD argb) {
  cairo_set_source_rgba(cr, ((argb >> 16) & 0xFF) / 255.0, ((argb >> 8) & 0xFF) / 255.0,
                        (argb & 0xFF) / 255.0, ((argb >> 24) & 0xFF) / 255.0);
}

void FillRect(cairo_t* cr, const RECT& rect, DWORD argb, SIZE round) {
  if (IsEmpty(rect)) return;
  cairo_save(cr);
  RoundedPath(cr, rect, round);
  SetSourceColour(cr, argb);
  cairo_fill(cr);
  cairo_restore(cr);
}

// A stroke is centred on its path, so the path is inset by half the pen: for rect (0,0,10,10) and
// width 2, the path runs from (1,1) to (9,9) and the stroke covers 0 to 10.
void DrawBorder(cairo_t* cr, const RECT& rect, DWORD argb, int width, SIZE round) {
  if (IsEmpty(rect) || width <= 0) return;
  cairo_save(cr);
  const double half = width / 2.0;
  RECT inner = rect;
  cairo_translate(cr, half, half);
  inner.right -= width;
  inner.bottom -= width;
  RoundedPath(cr, inner, round);
  cairo_set_line_width(cr, width);
  SetSourceColour(cr, argb);
  cairo_stroke(cr);
  cairo_restore(cr);
}

// Rounds the smaller axis and never returns below 1, so a scale of 1.5 gives 2.
int DeviceScale(cairo_t* cr) {
  double x = 1;
  double y = 1;
  cairo_surface_get_device_scale(cairo_get_target(cr), &x, &y);
  return std::max(1, static_cast<int>(std::lround(std::min(x, y))));
}

// An empty rect or an image with no pixels draws nothing, which also keeps the scale below from
// dividing by zero.
void DrawImage(cairo_t* cr, GdkPixbuf* image, const RECT& rect, SIZE round) {
  if (image == nullptr || IsEmpty(rect)) return;
  const int width = gdk_pixbuf_get_width(image);
  const int height = gdk_pixbuf_get_height(image);
  if (width <= 0 || height <= 0) return;
  cairo_save(cr);
  RoundedPath(cr, rect, round);
  cairo_clip(cr);
  // The translate and scale map the image's pixel grid onto rect; a 32x32 image in a 64x48 rect is
  // scaled by 2 and 1.5.
  cairo_translate(cr, rect.left, rect.top);
  cairo_scale(cr, static_cast<double>(rect.right - rect.left) / width,
              static_cast<double>(rect.bottom - rect.top) / height);
  gdk_cairo_set_source_pixbuf(cr, image, 0, 0);
  // The filter is set on the source that was just installed, so it has to come after
  // gdk_cairo_set_source_pixbuf.
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
  cairo_paint(cr);
  cairo_restore(cr);
}

// A rectangle with zero width or height, or an inverted one, counts as empty.
bool IsEmpty(const RECT& rect) { return rect.right <= rect.left || rect.bottom <= rect.top; }

// An empty overlap is stored as an all-zero rect; out may be null when only the answer is needed.
// (0,0,10,10) and (5,5,20,20) give (5,5,10,10); rects that merely touch at an edge give false.
bool Intersect(RECT* out, const RECT& a, const RECT& b) {
  RECT r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
         std::min(a.bottom, b.bottom)};
  if (IsEmpty(r)) r = RECT{};
  if (out != nullptr) *out = r;
  return !IsEmpty(r);
}

// Half-open: the right and bottom edges lie outside, in keeping with IsEmpty.
bool Contains(const RECT& rect, POINT point) {
  return point.x >= rect.left && point.x < rect.right && point.y >= rect.top &&
         point.y < rect.bottom;
}

}  // namespace DuiLib
