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
// Every page of the plan rendered, named as SkinPages.h names them.
bool RenderPagePixels(std::shared_ptr<const SkinArchive> archive, const RenderPlan& plan,
                      std::vector<std::pair<std::string, Pixels>>& out, std::string* error);
// The painter's MeasureText: `text` on one line in the control's font and markup.
Size MeasureWithPainter(const SkinWindow& window, const Control& control, const std::string& text);

// How far a render may stray from the reference images (made by the Linux painter): a pixel matches
// when some pixel within `reach` of its place in the other image is within `channel` in every channel,
// and at most `fraction` of the pixels may fail to match. Each platform's probe states its values.
struct RenderTolerance {
  int channel;
  int reach;
  double fraction;
};
extern const RenderTolerance kReferenceTolerance;

bool ReadPngPixels(const std::string& path, Pixels& out);
bool WritePngPixels(const Pixels& pixels, const std::string& path);

}  // namespace test
}  // namespace ui
}  // namespace zk
