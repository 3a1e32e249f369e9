// Parsers for the attribute values of the skin XML (see docs/skin-format.md). Each returns false
// on malformed text and leaves `out` untouched; none of them throws.
#pragma once

#include <string>

#include "ui/Geometry.h"

namespace zk {
namespace ui {

bool ParseInt(const std::string& text, int& out);           // decimal, optional '-', no spaces
bool ParseBool(const std::string& text, bool& out);         // "true" / "false"
bool ParseSize(const std::string& text, Size& out);         // "W,H"
bool ParseRect(const std::string& text, Rect& out);         // "L,T,R,B"
bool ParseColor(const std::string& text, Color& out);       // "#AARRGGBB" or "#RRGGBB" (alpha FF)

}  // namespace ui
}  // namespace zk
