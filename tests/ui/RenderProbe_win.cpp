#include "RenderProbe.h"

#include <windows.h>
#include <wincodec.h>

#include "ui/PainterD2D.h"

namespace zk {
namespace ui {
namespace test {

namespace {

Pixels PixelsOf(RenderedImage& image) {
  Pixels p;
  p.width = image.width;
  p.height = image.height;
  p.argb = std::move(image.pixels);
  return p;
}

}  // namespace

// DirectWrite lays out and rasterises the same fonts (Noto Sans, found through Wine) differently from
// Pango and FreeType: other advances and hinting move glyph edges by a pixel or two and change their
// antialiasing. Measured on the shipped pages: compared pixel for pixel, up to 1.5% of a page differs,
// all of it along glyphs; letting a pixel match its neighbours within one pixel leaves at most 0.21%
// and 41 pixels in one 16x16 block (where advances add up along a long caption). So: the Linux limit
// of 0.3% with that reach, at most 64 pixels in a block (a missing picture or background fills all
// 256), and each caption's ink within 0.8 to 1.25 times the reference's (measured 0.94 to 1.05; a
// caption missing has none).
const RenderTolerance kReferenceTolerance{48, 1, 0.003, 64, 0.8, 1.25};

PictureFacts FactsOf(PictureHandle picture) {
  PictureFacts facts;
  UINT w = 0, h = 0;
  if (!picture || FAILED(picture->GetSize(&w, &h)) || w == 0 || h == 0) return facts;
  facts.width = static_cast<int>(w);
  facts.height = static_cast<int>(h);
  const WICRect middle{static_cast<INT>(w / 2), static_cast<INT>(h / 2), 1, 1};
  picture->CopyPixels(&middle, 4, 4, reinterpret_cast<BYTE*>(&facts.middle));  // premultiplied BGRA
  return facts;
}

Size MeasureWithPainter(const SkinWindow& window, const Control& control, const std::string& text) {
  return MeasureText(window, control, text);
}

Pixels RenderPixels(SkinWindow& window, double scale) {
  RenderedImage image;
  if (!RenderWindow(window, scale, image, nullptr)) return Pixels{};
  return PixelsOf(image);
}

bool ReadPngPixels(const std::string& path, Pixels& out) {
  RenderedImage image;
  if (!ReadPng(path, image, nullptr)) return false;
  out = PixelsOf(image);
  return true;
}

bool WritePngPixels(const Pixels& pixels, const std::string& path) {
  RenderedImage image;
  image.width = pixels.width;
  image.height = pixels.height;
  image.pixels = pixels.argb;
  return WritePng(image, path, nullptr);
}

}  // namespace test
}  // namespace ui
}  // namespace zk
