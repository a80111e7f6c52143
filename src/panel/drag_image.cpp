#include "panel/drag_image.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <cmath>
#include <memory>
#include <string>

#include "base/unique_handle.h"

namespace bv {
namespace {

using SurfacePtr = UniqueHandle<cairo_surface_t, cairo_surface_destroy>;
using CairoPtr = UniqueHandle<cairo_t, cairo_destroy>;
using FontPtr = UniqueHandle<PangoFontDescription, pango_font_description_free>;

constexpr double kTextSize = 13;
constexpr int kPadX = 12;
constexpr int kPadY = 6;
constexpr int kMaxTextWidth = kDragImageMaxWidth - 2 * kPadX;
// More characters than the widest pill can show; shaping all of a long label would only cost time
// (a run of combining marks is slow to shape).
constexpr glong kMaxLabelChars = 256;

// The text the pill shows: valid UTF-8, cut to what could ever be seen.
std::string shownText(const std::string& label) {
  if (label.empty()) return "Brelvo";
  GCharPtr valid(g_utf8_make_valid(label.data(), static_cast<gssize>(label.size())));
  if (g_utf8_strlen(valid.get(), -1) <= kMaxLabelChars) return valid.get();
  const char* cut = g_utf8_offset_to_pointer(valid.get(), kMaxLabelChars);
  // Pango ellipsizes long before this cut, so the cut itself needs no mark.
  return std::string(valid.get(), static_cast<size_t>(cut - valid.get()));
}

// The label set in the interface's semibold sans face, ready to measure and draw.
GObjectPtr<PangoLayout> labelLayout(const std::string& text) {
  GObjectPtr<PangoContext> context(pango_font_map_create_context(pango_cairo_font_map_get_default()));
  GObjectPtr<PangoLayout> layout(pango_layout_new(context.get()));
  FontPtr font(pango_font_description_from_string("Sans"));
  pango_font_description_set_weight(font.get(), PANGO_WEIGHT_SEMIBOLD);
  pango_font_description_set_absolute_size(font.get(), kTextSize * PANGO_SCALE);
  pango_layout_set_font_description(layout.get(), font.get());
  // One line whatever the label holds, ending in an ellipsis where it would grow too wide.
  pango_layout_set_single_paragraph_mode(layout.get(), TRUE);
  pango_layout_set_width(layout.get(), kMaxTextWidth * PANGO_SCALE);
  pango_layout_set_ellipsize(layout.get(), PANGO_ELLIPSIZE_END);
  pango_layout_set_text(layout.get(), text.c_str(), static_cast<int>(text.size()));
  return layout;
}

void drawPill(cairo_t* cr, int width, int height) {
  double radius = height / 2.0;
  cairo_new_sub_path(cr);
  cairo_arc(cr, width - radius, radius, radius, -M_PI / 2, M_PI / 2);
  cairo_arc(cr, radius, radius, radius, M_PI / 2, 3 * M_PI / 2);
  cairo_close_path(cr);
  cairo_set_source_rgba(cr, 0.36, 0.31, 0.96, 0.95);
  cairo_fill(cr);
}

GObjectPtr<GdkTexture> textureOf(cairo_surface_t* surface) {
  cairo_surface_flush(surface);
  int width = cairo_image_surface_get_width(surface);
  int height = cairo_image_surface_get_height(surface);
  int stride = cairo_image_surface_get_stride(surface);
  GBytes* bytes = g_bytes_new(cairo_image_surface_get_data(surface),
                              static_cast<gsize>(stride) * static_cast<gsize>(height));
  // Cairo's ARGB32 is premultiplied in native byte order, which is GDK's default format.
  GObjectPtr<GdkTexture> texture(
      gdk_memory_texture_new(width, height, GDK_MEMORY_DEFAULT, bytes, static_cast<gsize>(stride)));
  g_bytes_unref(bytes);
  return texture;
}

}  // namespace

GObjectPtr<GdkTexture> dragImage(const std::string& label) {
  auto layout = labelLayout(shownText(label));
  PangoRectangle logical;
  pango_layout_get_extents(layout.get(), nullptr, &logical);
  int width = static_cast<int>(std::ceil(static_cast<double>(logical.width) / PANGO_SCALE)) + 2 * kPadX;
  int height = static_cast<int>(std::ceil(static_cast<double>(logical.height) / PANGO_SCALE)) + 2 * kPadY;

  SurfacePtr surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height));
  CairoPtr cr(cairo_create(surface.get()));
  drawPill(cr.get(), width, height);
  cairo_move_to(cr.get(), kPadX, kPadY);
  cairo_set_source_rgb(cr.get(), 1, 1, 1);
  pango_cairo_update_layout(cr.get(), layout.get());
  pango_cairo_show_layout(cr.get(), layout.get());
  cr.reset();
  return textureOf(surface.get());
}

}  // namespace bv
