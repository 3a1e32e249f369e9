// Skin fonts to Pango font descriptions. The skin names families of another desktop ("Segoe UI",
// "Segoe UI Semibold"); they map to installed families with a fallback list. Sizes are pixels.
#pragma once

#include <pango/pango.h>

#include <string>

#include "ui/SkinWindow.h"

namespace zk {
namespace ui {

// The Pango family list for a skin family name and the weight it implies (400 normal, 600 semibold).
std::string MapFontFamily(const std::string& skinName, int* weight);

// A new description the caller frees with pango_font_description_free.
PangoFontDescription* NewFontDescription(const FontSpec& spec);

// The font of a control: its own number, else the window's default font, else "Segoe UI" 12.
FontSpec FontOf(const WindowAttrs& attrs, int fontId);

}  // namespace ui
}  // namespace zk
