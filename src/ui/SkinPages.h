// The pages of a skin package as the off-screen renders show them (tools/zkskin and the
// reference-image tests, with either platform's painter): every page of the tab layout, in each
// direction the package has ("main.xml" and "main_rtl.xml"), with the collapsible panel closed and
// open (the window then grows by the panel's height, as the program does).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ui/SkinArchive.h"
#include "ui/SkinWindow.h"

namespace zk {
namespace ui {

struct RenderPlan {
  std::vector<std::string> topFiles{"main.xml", "main_rtl.xml"};  // missing ones are skipped
  std::string tabName = "switch";        // the pages; without it the window is one page
  std::string panelName = "bottomLayout";  // without it there is no "panel open" render
  double scale = 1.0;
};

// Receives one page: its name ("<top file without .xml>-page<N>" plus "-panel" when the panel is
// open) and a fresh window showing it at its size. False with `error` stops the walk.
using PageVisitor = std::function<bool(const std::string& name, SkinWindow& window, std::string* error)>;

// Calls `visit` for every page of the plan. False with `error` when no top file is present, one of
// them does not load, or `visit` fails.
bool ForEachSkinPage(std::shared_ptr<const SkinArchive> archive, const RenderPlan& plan, const PageVisitor& visit,
                     std::string* error);

}  // namespace ui
}  // namespace zk
