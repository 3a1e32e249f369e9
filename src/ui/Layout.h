// The flow layout of a control tree (docs/skin-format.md, "Layouts"). Pure arithmetic, no drawing.
#pragma once

#include "ui/Control.h"

namespace zk {
namespace ui {

// Places `root` over `client` and every visible descendant inside it. Hidden controls (and the
// hidden pages of tab layouts) get an empty rectangle, as do their descendants.
void LayoutTree(Control& root, const Rect& client);

}  // namespace ui
}  // namespace zk
