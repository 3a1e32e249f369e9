/*
 * Hands the running program's icon resource to the window host as its icon, logging and returning
 * false when the resource is missing or the host refuses it.
 */
#include "ui/ResourceIcon.h"

#include "log/Log.h"
#include "system/ResourceBlock.h"

namespace zk {
namespace ui {

bool SetIconFromResources(IWindowHost& host) {
  const std::string* png = ResourceBlock::Self().Find(kResIcon);
  if (!png) {
    LOG_INFO("no icon resource %u", static_cast<unsigned>(kResIcon));
    return false;
  }
  if (!host.SetIcon(*png)) {
    LOG_INFO("icon resource %u is not a usable picture", static_cast<unsigned>(kResIcon));
    return false;
  }
  return true;
}

}  // namespace ui
}  // namespace zk
