// Off-screen renders of a skin's pages (SkinPages.h) with the Cairo painter, for the people who design
// skins (tools/zkskin) and for the reference-image tests.
#pragma once

#include <cairo.h>

#include <memory>
#include <string>
#include <vector>

#include "ui/SkinArchive.h"
#include "ui/SkinPages.h"

namespace zk {
namespace ui {

struct PageImage {
  std::string name;  // "<top file without .xml>-page<N>" plus "-panel" when the panel is open
  std::shared_ptr<cairo_surface_t> image;
};

// False with `error` when no top file is present or one of them does not load.
bool RenderSkinPages(std::shared_ptr<const SkinArchive> archive, const RenderPlan& plan, std::vector<PageImage>& out,
                     std::string* error);

}  // namespace ui
}  // namespace zk
