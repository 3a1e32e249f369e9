// Paints a skinned window with Direct2D and DirectWrite (pictures through WIC): the Windows painter,
// drawing what the Cairo painter draws from the same model (markup, alignment, ellipsis, right-to-left
// layouts, the skin's pictures, colours, focus marks). The same code draws into the host's window and
// into an off-screen WIC bitmap, so a render of a page shows exactly what the window shows.
//
// A skin family that is not installed (Wine has none of the usual desktop families) is replaced by
// an installed one with the script coverage the text needs, so a caption is never left empty.
//
// Threads: the window thread (or the single thread of an off-screen tool). COM must be initialised
// on that thread (CoInitializeEx); the off-screen renders initialise it themselves when it is not.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ui/SkinWindow.h"

struct ID2D1Factory;
struct ID2D1RenderTarget;

namespace zk {
namespace ui {

// The process's Direct2D factory (multi-threaded), created on first use; null when Direct2D is
// missing. A host that makes its window's render target from this factory shares its resources.
// Borrowed: the caller does not release it.
ID2D1Factory* SharedD2DFactory();

// Paints the whole client area into `target` between the caller's BeginDraw and EndDraw. The
// target's units (DIPs) are the window's logical pixels: the caller sets the target's DPI to
// 96 x the monitor's scale. Lays the window out first when needed.
void PaintWindow(SkinWindow& window, ID2D1RenderTarget* target);

// The size of `text` on one line in the control's font and markup, as painted (logical pixels).
Size MeasureText(const SkinWindow& window, const Control& control, const std::string& text);

// An off-screen render: width x height pixels, rows packed, each 0xAARRGGBB (not premultiplied).
struct RenderedImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;

  std::uint32_t At(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

// Renders the window at its current client size times `scale`. False with `error` when a Direct2D,
// DirectWrite or WIC object cannot be made.
bool RenderWindow(SkinWindow& window, double scale, RenderedImage& out, std::string* error);

// Renders and writes a PNG file. False with `error` when the render fails or the file cannot be written.
bool RenderWindowToPng(SkinWindow& window, double scale, const std::string& path, std::string* error);

// Encodes / decodes an image as PNG through WIC (renders, reference images). False with `error`.
bool WritePng(const RenderedImage& image, const std::string& path, std::string* error);
bool ReadPng(const std::string& path, RenderedImage& out, std::string* error);

}  // namespace ui
}  // namespace zk
