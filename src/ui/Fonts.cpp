/*
 * Turns the skin's font specs into Pango descriptions. The three named skin families become a sans
 * fallback list plus an implied weight, and any other family is tried first with that list behind
 * it. FontOf picks a spec by number, then falls back to the window's default font, then to a
 * built-in 12-pixel font.
 */
#include "ui/Fonts.h"

namespace zk {
namespace ui {

namespace {
// Families shipped with every desktop install of this system, widest script coverage first.
constexpr const char* kSansFallback = "Noto Sans,DejaVu Sans,Sans";
}  // namespace

std::string MapFontFamily(const std::string& skinName, int* weight) {
  if (weight) *weight = PANGO_WEIGHT_NORMAL;
  if (skinName == "Segoe UI") return kSansFallback;
  if (skinName == "Segoe UI Semibold") {
    if (weight) *weight = PANGO_WEIGHT_SEMIBOLD;
    return kSansFallback;
  }
  if (skinName == "Segoe UI Bold") {
    if (weight) *weight = PANGO_WEIGHT_BOLD;
    return kSansFallback;
  }
  // For example "Arial" becomes "Arial,Noto Sans,DejaVu Sans,Sans".
  return skinName + "," + kSansFallback;
}

PangoFontDescription* NewFontDescription(const FontSpec& spec) {
  int weight = PANGO_WEIGHT_NORMAL;
  std::string family = MapFontFamily(spec.name, &weight);
  // The spec's bold flag overrides the family's weight, so a bold "Segoe UI Semibold" ends up
  // bold.
  if (spec.bold) weight = PANGO_WEIGHT_BOLD;
  PangoFontDescription* d = pango_font_description_new();
  pango_font_description_set_family(d, family.c_str());
  pango_font_description_set_weight(d, static_cast<PangoWeight>(weight));
  pango_font_description_set_style(d, spec.italic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
  // An absolute size, so spec.size counts device units (pixels), not points, scaled by
  // PANGO_SCALE.
  pango_font_description_set_absolute_size(d, spec.size * PANGO_SCALE);
  return d;
}

FontSpec FontOf(const WindowAttrs& attrs, int fontId) {
  auto it = attrs.fonts.find(fontId);
  if (it == attrs.fonts.end()) it = attrs.fonts.find(attrs.defaultFont);
  if (it != attrs.fonts.end()) return it->second;
  FontSpec f;
  f.name = "Segoe UI";
  f.size = 12;
  return f;
}

}  // namespace ui
}  // namespace zk
