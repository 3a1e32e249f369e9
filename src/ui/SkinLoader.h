// Builds a control tree from the skin XML (docs/skin-format.md). Strict: an unknown element or
// attribute, a malformed value, a missing include or picture, a font number that no <Font> defines,
// or a duplicate control name fails the whole load with one message naming the file, the element
// and the attribute.
#pragma once

#include <memory>
#include <string>

#include "ui/Control.h"
#include "ui/SkinArchive.h"
#include "ui/SkinWindow.h"

namespace zk {
namespace ui {

struct SkinDocument {
  WindowAttrs attrs;
  std::unique_ptr<Control> root;
};

bool LoadSkinDocument(const SkinArchive& archive, const std::string& topFile, SkinDocument& out, std::string* error);

}  // namespace ui
}  // namespace zk
