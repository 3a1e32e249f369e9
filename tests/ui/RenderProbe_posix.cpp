#include "RenderProbe.h"

#include <cairo.h>

#include "ui/Painter.h"

namespace zk {
namespace ui {
namespace test {

namespace {

// Any Cairo image as 0xAARRGGBB device pixels (other formats drawn into ARGB32 first, so that every
// format compares alike).
Pixels PixelsOf(cairo_surface_t* s) {
  Pixels p;
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) return p;
  p.width = cairo_image_surface_get_width(s);
  p.height = cairo_image_surface_get_height(s);
  cairo_surface_t* argb = cairo_surface_reference(s);
  if (cairo_image_surface_get_format(s) != CAIRO_FORMAT_ARGB32) {
    cairo_surface_destroy(argb);
    argb = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, p.width, p.height);
    cairo_t* cr = cairo_create(argb);
    cairo_set_source_surface(cr, s, 0, 0);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    cairo_destroy(cr);
  }
  cairo_surface_flush(argb);
  const unsigned char* data = cairo_image_surface_get_data(argb);
  const int stride = cairo_image_surface_get_stride(argb);
  p.argb.resize(static_cast<std::size_t>(p.width) * p.height);
  for (int y = 0; y < p.height; ++y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + y * stride);
    std::copy(row, row + p.width, p.argb.begin() + static_cast<std::ptrdiff_t>(y) * p.width);
  }
  cairo_surface_destroy(argb);
  return p;
}

}  // namespace

// The references come from this painter: only glyph rasterising may differ a little between font
// library versions; layout faults move whole controls and change far more than this, and a caption
// missing or cut short loses its ink. No bound per block (256 is all of one).
const RenderTolerance kReferenceTolerance{48, 0, 0.003, 256, 0.8, 1.25};

PictureFacts FactsOf(PictureHandle picture) {
  Pixels p = PixelsOf(picture);
  PictureFacts facts;
  facts.width = p.width;
  facts.height = p.height;
  if (p.width > 0 && p.height > 0) facts.middle = p.At(p.width / 2, p.height / 2);
  return facts;
}

Size MeasureWithPainter(const SkinWindow& window, const Control& control, const std::string& text) {
  return MeasureText(window, control, text);
}

Pixels RenderPixels(SkinWindow& window, double scale) {
  cairo_surface_t* s = RenderWindow(window, scale);
  Pixels p = PixelsOf(s);
  cairo_surface_destroy(s);
  return p;
}

bool ReadPngPixels(const std::string& path, Pixels& out) {
  cairo_surface_t* s = cairo_image_surface_create_from_png(path.c_str());
  out = PixelsOf(s);
  cairo_surface_destroy(s);
  return out.width > 0;
}

bool WritePngPixels(const Pixels& pixels, const std::string& path) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, pixels.width, pixels.height);
  cairo_surface_flush(s);
  unsigned char* data = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  for (int y = 0; y < pixels.height; ++y) {
    auto* row = reinterpret_cast<std::uint32_t*>(data + y * stride);
    for (int x = 0; x < pixels.width; ++x) row[x] = pixels.At(x, y);  // opaque renders: no premultiplying needed
  }
  cairo_surface_mark_dirty(s);
  bool ok = cairo_surface_write_to_png(s, path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(s);
  return ok;
}

}  // namespace test
}  // namespace ui
}  // namespace zk
