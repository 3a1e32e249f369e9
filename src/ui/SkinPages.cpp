/*
 * For each top file present, loads a probe window to count the tab pages and find the panel. Then,
 * for every page and panel state, it loads a fresh window, sizes it and hands it to the visitor.
 */
#include "ui/SkinPages.h"

#include <algorithm>

namespace zk {
namespace ui {

bool ForEachSkinPage(std::shared_ptr<const SkinArchive> archive, const RenderPlan& plan, const PageVisitor& visit,
                     std::string* error) {
  if (!archive) return false;
  int seen = 0;
  for (const std::string& top : plan.topFiles) {
    if (!archive->Has(top)) continue;
    std::string base = top.size() > 4 && top.compare(top.size() - 4, 4, ".xml") == 0 ? top.substr(0, top.size() - 4) : top;
    SkinWindow probe;
    if (!probe.LoadSkin(archive, top, error)) return false;
    Control* tab = probe.FindControl(plan.tabName);
    int pages = tab && tab->Kind() == ControlKind::kTabLayout ? static_cast<int>(tab->Children().size()) : 1;
    Control* panel = probe.FindControl(plan.panelName);
    // With a three-page tab and a panel, main.xml gives six visits, from main-page0 and
    // main-page0-panel to main-page2-panel; an empty or missing tab still gives one page.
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
        if (!visit(base + "-page" + std::to_string(page) + (open ? "-panel" : ""), w, error)) return false;
        ++seen;
      }
    }
  }
  if (seen == 0) {
    if (error) *error = "the package has none of the top files";
    return false;
  }
  return true;
}

}  // namespace ui
}  // namespace zk
