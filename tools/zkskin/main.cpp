// zkskin: a viewer for the people who design skins.
//
//   zkskin [--rtl] SKIN                         open the skin in a window (clicks are printed)
//   zkskin --render OUTDIR [--scale S] SKIN     one PNG per page and direction, panel closed and open
//   zkskin --layout [--rtl] SKIN                print the rectangle of every named control
//
// SKIN is a folder, a .zip package, or a built program that carries a skin. Exit code 0 on success,
// 1 on a bad skin or a failed render, 2 on a usage error.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "ui/GtkHost.h"
#include "ui/Painter.h"
#include "ui/SkinArchive.h"
#include "ui/SkinRender.h"
#include "ui/SkinWindow.h"

namespace {

using zk::ui::Control;
using zk::ui::SkinArchive;
using zk::ui::SkinWindow;

int Usage() {
  std::fprintf(stderr,
               "usage: zkskin [--rtl] SKIN\n"
               "       zkskin --render OUTDIR [--scale S] SKIN\n"
               "       zkskin --layout [--rtl] SKIN\n"
               "SKIN: a skin folder, a .zip package, or a program carrying a skin\n");
  return 2;
}

// A window that prints what it is told, and flips pages and the panel the way the program does.
class ViewerWindow : public SkinWindow {
 public:
  void OnInitialized() override {
    Map().Add("click", "", [](zk::ui::Notification& n) {
      std::printf("click %s\n", n.sender ? n.sender->Name().c_str() : "");
      std::fflush(stdout);
    });
    Map().Add("selectchanged", "", [this](zk::ui::Notification& n) {
      std::printf("selectchanged %s %d\n", n.sender->Name().c_str(), n.sender->IsSelected() ? 1 : 0);
      std::fflush(stdout);
      if (n.sender->Name() == "chk_fold") {
        if (Control* panel = FindControl("bottomLayout")) {
          if (panel->IsVisible() == n.sender->IsSelected()) return;
          panel->SetVisible(n.sender->IsSelected());
          zk::ui::Size s = ClientSize();
          Host()->ResizeClient(s.cx, s.cy + (n.sender->IsSelected() ? 1 : -1) * panel->FixedHeight());
        }
      }
    });
    Map().Add("setfocus", "", [](zk::ui::Notification& n) {
      std::printf("setfocus %s\n", n.sender->Name().c_str());
      std::fflush(stdout);
    });
    Host()->CenterOnWorkArea();
  }
  void Notify(zk::ui::Notification& n) override {
    // Page switching for a look at every page: the install and hide buttons flip the tab.
    if (n.type != "click" || !n.sender) return;
    Control* tab = FindControl("switch");
    if (tab && (n.sender->Name() == "btn_install" || n.sender->Name() == "btn_hide")) {
      tab->SelectItem(1 - tab->CurSel());
      n.handled = true;
      std::printf("click %s (page %d)\n", n.sender->Name().c_str(), tab->CurSel());
    }
  }
};

void PrintLayout(Control& c) {
  if (!c.Name().empty()) {
    const zk::ui::Rect& r = c.GetPos();
    std::printf("%-20s %-16s %d,%d,%d,%d%s\n", c.Name().c_str(), zk::ui::KindName(c.Kind()), r.left, r.top, r.right,
                r.bottom, c.IsShownInTree() ? "" : " hidden");
  }
  for (auto& child : c.Children()) PrintLayout(*child);
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = "show", outDir, skinPath;
  bool rtl = false;
  double scale = 1.0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--render" && i + 1 < argc) {
      mode = "render";
      outDir = argv[++i];
    } else if (a == "--layout") {
      mode = "layout";
    } else if (a == "--rtl") {
      rtl = true;
    } else if (a == "--scale" && i + 1 < argc) {
      scale = std::atof(argv[++i]);
      if (scale <= 0 || scale > 8) return Usage();
    } else if (a.size() > 1 && a[0] == '-') {
      return Usage();
    } else if (skinPath.empty()) {
      skinPath = a;
    } else {
      return Usage();
    }
  }
  if (skinPath.empty()) return Usage();
  auto archive = std::make_shared<SkinArchive>();
  std::string err;
  if (!SkinArchive::FromPath(skinPath, *archive, &err)) {
    std::fprintf(stderr, "zkskin: %s\n", err.c_str());
    return 1;
  }
  const std::string top = rtl ? "main_rtl.xml" : "main.xml";

  if (mode == "render") {
    zk::ui::RenderPlan plan;
    plan.scale = scale;
    std::vector<zk::ui::PageImage> pages;
    if (!zk::ui::RenderSkinPages(archive, plan, pages, &err)) {
      std::fprintf(stderr, "zkskin: %s\n", err.c_str());
      return 1;
    }
    ::mkdir(outDir.c_str(), 0755);
    for (const auto& p : pages) {
      std::string file = outDir + "/" + p.name + ".png";
      cairo_status_t st = cairo_surface_write_to_png(p.image.get(), file.c_str());
      if (st != CAIRO_STATUS_SUCCESS) {
        std::fprintf(stderr, "zkskin: %s: %s\n", file.c_str(), cairo_status_to_string(st));
        return 1;
      }
      std::printf("%s\n", file.c_str());
    }
    return 0;
  }

  if (mode == "layout") {
    SkinWindow w;
    if (!w.LoadSkin(archive, top, &err)) {
      std::fprintf(stderr, "zkskin: %s\n", err.c_str());
      return 1;
    }
    w.Layout();
    PrintLayout(*w.Root());
    return 0;
  }

  if (!zk::ui::InitGtk(&err)) {
    std::fprintf(stderr, "zkskin: %s\n", err.c_str());
    return 1;
  }
  ViewerWindow w;
  if (!w.LoadSkin(archive, top, &err)) {
    std::fprintf(stderr, "zkskin: %s\n", err.c_str());
    return 1;
  }
  zk::ui::GtkHost host(w);
  host.Create("zkskin - " + skinPath);
  return host.Run();
}
