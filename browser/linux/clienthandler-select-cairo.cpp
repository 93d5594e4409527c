// A select's drop-down list drawn with cairo and pango: a bordered white
// box of rows at the page's font, the highlighted row in the selection
// colour, group labels bold, their options indented, disabled ones grey,
// and a scroll bar when there are more rows than it shows.
#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>

#include "browser/cef/clienthandler-select.h"
#include "core/core.h"

// Draws the visible rows of a select's list into a premultiplied BGRA buffer and measures text for
// it. Measuring and drawing both take their layouts from MakeLayout, so they agree on font and
// size. Drawing is done in the list's own units under one cairo scale; only the bitmap's size is
// in device pixels. The list is read and never changed: its top, rows and hover decide what
// appears.
static const char kModule[] = "browser/linux/clienthandler-select-cairo";

namespace {

// The page's family list ("Arial, \"Noto Sans\", sans-serif") as pango reads one.
std::string Families(const std::string &css) {
  std::string out, name;
  // Runs one step past the end with a comma made up there, so the last name is stored by the same
  // branch as the others. Arial, "Noto Sans" becomes Arial,Noto Sans,sans-serif, and an empty list
  // gives sans-serif alone.
  for (size_t i = 0; i <= css.size(); i++) {
    char c = i < css.size() ? css[i] : ',';
    if (c == '"' || c == '\'') continue;
    if (c != ',') {
      if (c != ' ' || !name.empty()) name.push_back(c);
      continue;
    }
    while (!name.empty() && name.back() == ' ') name.pop_back();
    if (!name.empty()) out += name + ",";
    name.clear();
  }
  return out + "sans-serif";
}

// The caller owns the layout and must unref it. The layout keeps its own copy of the font
// description, so that one is freed here.
PangoLayout *MakeLayout(PangoContext *context, const ClientSelect *list, bool bold) {
  PangoLayout *layout = pango_layout_new(context);
  PangoFontDescription *font = pango_font_description_new();
  pango_font_description_set_family(font, Families(list->font_family).c_str());
  // An absolute size is in drawing units, not points, so the screen's resolution does not change
  // it.
  pango_font_description_set_absolute_size(font, list->font_size * PANGO_SCALE);
  if (bold) pango_font_description_set_weight(font, PANGO_WEIGHT_BOLD);
  pango_layout_set_font_description(layout, font);
  pango_font_description_free(font);
  // Keeps a label with line breaks in it on one line, as a row has room for one.
  pango_layout_set_single_paragraph_mode(layout, TRUE);
  return layout;
}

// Splits 0xRRGGBB into cairo's 0 to 1 range: 0x1A73E8 is 26, 115 and 232, each over 255.
void SetColour(cairo_t *cr, uint32_t rgb) {
  cairo_set_source_rgb(cr, ((rgb >> 16) & 255) / 255.0, ((rgb >> 8) & 255) / 255.0,
                       (rgb & 255) / 255.0);
}

constexpr uint32_t kBackground = 0xFFFFFF, kBorder = 0x767676, kText = 0x101010;
constexpr uint32_t kHighlight = 0x1A73E8, kHighlightText = 0xFFFFFF, kDisabled = 0x9A9A9A;
constexpr uint32_t kTrack = 0xF0F0F0, kThumb = 0xA8A8A8;
constexpr double kBarWidth = 6; // the scroll bar of a list longer than its rows

// Where the rows stand among all of them, at the list's right edge.
void DrawScrollBar(cairo_t *cr, const ClientSelect *list, double width, double height) {
  double count = static_cast<double>(list->items.size());
  // Leaves out the border of 1 at the top and the bottom.
  double track = height - 2;
  SetColour(cr, kTrack);
  cairo_rectangle(cr, width - 1 - kBarWidth, 1, kBarWidth, track);
  cairo_fill(cr);
  SetColour(cr, kThumb);
  // The thumb takes the share of the track that the visible rows have of all rows, but at least 8
  // so that a very long list still shows one.
  double thumb = std::max(track * list->rows / count, 8.0);
  // At height 202, with 40 items and 10 rows, the track is 200 and the thumb 50. Top 30, the last
  // position, puts it at 151, so it ends at 201, on the border. The max keeps the divisor from
  // being 0.
  double at = 1 + (track - thumb) * list->top / std::max(1.0, count - list->rows);
  cairo_rectangle(cr, width - kBarWidth, at, kBarWidth - 2, thumb);
  cairo_fill(cr);
}

} // namespace

// Measured in bold, as group labels are drawn, since bold text is normally the wider. The result
// is in the list's units, before any device scale.
double ClientSelect_TextWidth(const ClientSelect *list, const std::string &text) {
  PangoFontMap *map = pango_cairo_font_map_get_default();
  PangoContext *context = pango_font_map_create_context(map);
  PangoLayout *layout = MakeLayout(context, list, true);
  pango_layout_set_text(layout, text.c_str(), static_cast<int>(text.size()));
  PangoRectangle logical{};
  pango_layout_get_extents(layout, nullptr, &logical);
  g_object_unref(layout);
  g_object_unref(context);
  return static_cast<double>(logical.width) / PANGO_SCALE;
}

// Returns false, with the outputs untouched, when a side comes to 0 or exceeds the frame limit, or
// when cairo cannot make the surface. A list of 150.5 by 60 at scale 1.5 gives 225 by 90 pixels.
bool ClientSelect_Render(const ClientSelect *list, double scale, std::vector<uint8_t> *bgra,
                         int32_t *width, int32_t *height) {
  KVT_CHECK_POINTER(list);
  KVT_CHECK_POINTER(bgra);
  int32_t w = static_cast<int32_t>(std::trunc(list->rect.width * scale));
  int32_t h = static_cast<int32_t>(std::trunc(list->rect.height * scale));
  if (w <= 0 || h <= 0 || w > CLIENTHANDLER_MAX_FRAME_SIDE || h > CLIENTHANDLER_MAX_FRAME_SIDE)
    return false;
  cairo_surface_t *surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  // Cairo reports failure through the surface's status, not a null pointer, and such a surface is
  // still destroyed.
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return false;
  }
  cairo_t *cr = cairo_create(surface);
  // From here on coordinates are in the list's units, and text is rendered at the device size
  // instead of being stretched.
  cairo_scale(cr, scale, scale);
  double lw = list->rect.width, lh = list->rect.height;
  // The whole box is filled with the border colour, then all but an edge of 1 is covered with the
  // background.
  SetColour(cr, kBorder);
  cairo_paint(cr);
  SetColour(cr, kBackground);
  cairo_rectangle(cr, 1, 1, lw - 2, lh - 2);
  cairo_fill(cr);
  PangoContext *context = pango_cairo_create_context(cr);
  double pad = std::round(list->font_size * 0.5);
  // Stops at the end of the items: 12 items with top 8 and 6 rows draw rows 8 to 11. The loop
  // indexes from top, so top must not be negative.
  int32_t last = std::min(static_cast<int32_t>(list->items.size()), list->top + list->rows);
  bool scrolls = static_cast<int32_t>(list->items.size()) > list->rows;
  double bar = scrolls ? kBarWidth : 0;
  for (int32_t row = list->top; row < last; row++) {
    const ClientSelectItem &item = list->items[static_cast<size_t>(row)];
    double y = 1 + (row - list->top) * list->row_height;
    // Group labels and disabled options cannot be chosen, so they are not highlighted under the
    // pointer.
    bool lit = row == list->hover && !item.group && !item.disabled;
    if (lit) {
      SetColour(cr, kHighlight);
      cairo_rectangle(cr, 1, y, lw - 2 - bar, list->row_height);
      cairo_fill(cr);
    }
    PangoLayout *layout = MakeLayout(context, list, item.group);
    pango_layout_set_text(layout, item.label.c_str(), static_cast<int>(item.label.size()));
    // Pango shortens text only when a width is set. A list 200 wide with padding 7 and a scroll
    // bar leaves 200 - 14 - 2 - 6 = 178.
    pango_layout_set_width(layout, static_cast<int>((lw - 2 * pad - 2 - bar) * PANGO_SCALE));
    pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
    PangoRectangle logical{};
    pango_layout_get_extents(layout, nullptr, &logical);
    double text_height = static_cast<double>(logical.height) / PANGO_SCALE;
    SetColour(cr, lit ? kHighlightText : item.disabled ? kDisabled : kText);
    // Centres the text in its row: 15 high in a row of 20 starts 2.5 down.
    cairo_move_to(cr, 1 + pad + (item.grouped ? pad : 0), y + (list->row_height - text_height) / 2);
    pango_cairo_show_layout(cr, layout);
    g_object_unref(layout);
  }
  g_object_unref(context);
  if (scrolls) DrawScrollBar(cr, list, lw, lh);
  cairo_destroy(cr);
  // Finishes pending drawing before the pixels are read directly.
  cairo_surface_flush(surface);
  // Cairo's ARGB32 rows are the premultiplied BGRA the view takes.
  const uint8_t *data = cairo_image_surface_get_data(surface);
  // Cairo chooses the stride, so rows are copied one by one into a buffer without padding.
  int stride = cairo_image_surface_get_stride(surface);
  bgra->resize(static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
  for (int32_t y = 0; y < h; y++)
    std::copy_n(data + static_cast<size_t>(y) * static_cast<size_t>(stride), static_cast<size_t>(w) * 4,
                bgra->data() + static_cast<size_t>(y) * static_cast<size_t>(w) * 4);
  // The pixels read above belong to the surface, so it goes only after the copy.
  cairo_surface_destroy(surface);
  *width = w;
  *height = h;
  return true;
}
