/*
 * Renders each page that ForEachSkinPage walks to an off-screen Cairo surface at the plan's scale
 * and collects it as a named PageImage in `out`. A surface in an error state makes the callback
 * return false with its Cairo status text.
 */
#include "ui/SkinRender.h"

#include "ui/Painter.h"
#include "ui/SkinWindow.h"

namespace zk {
namespace ui {

bool RenderSkinPages(std::shared_ptr<const SkinArchive> archive, const RenderPlan& plan, std::vector<PageImage>& out,
                     std::string* error) {
  out.clear();
  return ForEachSkinPage(archive, plan, [&](const std::string& name, SkinWindow& w, std::string* why) {
    cairo_surface_t* s = RenderWindow(w, plan.scale);
    if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
      if (why) *why = std::string("render failed: ") + cairo_status_to_string(cairo_surface_status(s));
      cairo_surface_destroy(s);
      return false;
    }
    PageImage img;
    img.name = name;
    // From here the shared_ptr owns the surface and destroys it with its last copy.
    img.image = std::shared_ptr<cairo_surface_t>(s, cairo_surface_destroy);
    out.push_back(std::move(img));
    return true;
  }, error);
}

}  // namespace ui
}  // namespace zk
