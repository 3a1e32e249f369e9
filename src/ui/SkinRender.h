// Off-screen renders of a skin's pages for the people who design skins (tools/zkskin) and for the
// reference-image tests: every page of the tab layout, in each direction the package has ("main.xml"
// and "main_rtl.xml"), with the collapsible panel closed and open (the window then grows by the
// panel's height, as the program does).
#pragma once

#include <cairo.h>

#include <memory>
#include <string>
#include <vector>

#include "ui/SkinArchive.h"

namespace zk {
namespace ui {

struct RenderPlan {
  std::vector<std::string> topFiles{"main.xml", "main_rtl.xml"};  // missing ones are skipped
  std::string tabName = "switch";        // the pages; without it the window is one page
  std::string panelName = "bottomLayout";  // without it there is no "panel open" render
  double scale = 1.0;
};

struct PageImage {
  std::string name;  // "<top file without .xml>-page<N>" plus "-panel" when the panel is open
  std::shared_ptr<cairo_surface_t> image;
};

// False with `error` when no top file is present or one of them does not load.
bool RenderSkinPages(std::shared_ptr<const SkinArchive> archive, const RenderPlan& plan, std::vector<PageImage>& out,
                     std::string* error);

}  // namespace ui
}  // namespace zk
