// Paints a skinned window with Cairo and Pango. The same code draws into the host's window and into
// an off-screen image, so a render of a page shows exactly what the window shows.
//
// Threads: the window thread (or the single thread of an off-screen tool).
#pragma once

#include <cairo.h>

#include <string>

#include "ui/SkinWindow.h"

namespace zk {
namespace ui {

// Paints the whole client area into `cr`, whose user space is the window's logical pixels (the
// caller applies the device scale). Lays the window out first when needed.
void PaintWindow(SkinWindow& window, cairo_t* cr);

// The size of `text` on one line in the control's font and markup, as painted (logical pixels).
Size MeasureText(const SkinWindow& window, const Control& control, const std::string& text);

// Renders the window at its current client size times `scale` into a new ARGB image surface. The
// caller owns the result (cairo_surface_destroy). Never null; a failed surface reports its status.
cairo_surface_t* RenderWindow(SkinWindow& window, double scale);

// Renders and writes a PNG file. False with `error` when the file cannot be written.
bool RenderWindowToPng(SkinWindow& window, double scale, const std::string& path, std::string* error);

}  // namespace ui
}  // namespace zk
