// Off-screen renders as plain pixels, whichever painter the platform has (Cairo on Linux, Direct2D
// on Windows): the painting tests look at pixels through this and run unchanged on both.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ui/ImageCache.h"
#include "ui/SkinPages.h"
#include "ui/SkinWindow.h"

namespace zk {
namespace ui {
namespace test {

struct Pixels {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> argb;  // 0xAARRGGBB, rows packed

  std::uint32_t At(int x, int y) const { return argb[static_cast<std::size_t>(y) * width + x]; }
};

// A decoded picture's size and its middle pixel (0xAARRGGBB as decoded: premultiplied).
struct PictureFacts {
  int width = 0;
  int height = 0;
  std::uint32_t middle = 0;
};
PictureFacts FactsOf(PictureHandle picture);

// The window rendered at its client size times `scale`; empty (0x0) when the render failed.
Pixels RenderPixels(SkinWindow& window, double scale);
// The painter's MeasureText: `text` on one line in the control's font and markup.
Size MeasureWithPainter(const SkinWindow& window, const Control& control, const std::string& text);

// How far a render may stray from the reference images (made by the Linux painter): a pixel matches
// when some pixel within `reach` of its place in the other image is within `channel` in every channel;
// at most `fraction` of the pixels, and `block` pixels of any 16x16 block, may fail to match; and the
// ink of each caption (its pixels `channel` away from its background) lies within `inkLow` and
// `inkHigh` times the reference's. Each platform's probe states its values.
struct RenderTolerance {
  int channel;
  int reach;
  double fraction;
  int block;
  double inkLow;
  double inkHigh;
};
extern const RenderTolerance kReferenceTolerance;

bool ReadPngPixels(const std::string& path, Pixels& out);
bool WritePngPixels(const Pixels& pixels, const std::string& path);

}  // namespace test
}  // namespace ui
}  // namespace zk
