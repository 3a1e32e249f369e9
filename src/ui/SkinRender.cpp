#include "ui/SkinRender.h"

#include "ui/Painter.h"
#include "ui/SkinWindow.h"

namespace zk {
namespace ui {

bool RenderSkinPages(std::shared_ptr<const SkinArchive> archive, const RenderPlan& plan, std::vector<PageImage>& out,
                     std::string* error) {
  out.clear();
  if (!archive) return false;
  for (const std::string& top : plan.topFiles) {
    if (!archive->Has(top)) continue;
    std::string base = top.size() > 4 && top.compare(top.size() - 4, 4, ".xml") == 0 ? top.substr(0, top.size() - 4) : top;
    SkinWindow probe;
    if (!probe.LoadSkin(archive, top, error)) return false;
    Control* tab = probe.FindControl(plan.tabName);
    int pages = tab && tab->Kind() == ControlKind::kTabLayout ? static_cast<int>(tab->Children().size()) : 1;
    Control* panel = probe.FindControl(plan.panelName);
    for (int page = 0; page < std::max(pages, 1); ++page) {
      for (int open = 0; open < (panel ? 2 : 1); ++open) {
        // A fresh window per image: no state leaks from one render into the next.
        SkinWindow w;
        if (!w.LoadSkin(archive, top, error)) return false;
        Size size = w.Attrs().size;
        if (Control* t = w.FindControl(plan.tabName)) t->SelectItem(page);
        if (Control* p = w.FindControl(plan.panelName)) {
          p->SetVisible(open != 0);
          if (open) size.cy += p->FixedHeight();
        }
        w.SetClientSize(size.cx, size.cy);
        cairo_surface_t* s = RenderWindow(w, plan.scale);
        if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
          if (error) *error = std::string("render failed: ") + cairo_status_to_string(cairo_surface_status(s));
          cairo_surface_destroy(s);
          return false;
        }
        PageImage img;
        img.name = base + "-page" + std::to_string(page) + (open ? "-panel" : "");
        img.image = std::shared_ptr<cairo_surface_t>(s, cairo_surface_destroy);
        out.push_back(std::move(img));
      }
    }
  }
  if (out.empty()) {
    if (error) *error = "the package has none of the top files";
    return false;
  }
  return true;
}

}  // namespace ui
}  // namespace zk
