// The window icon of the program: resource 101 (a PNG) of the running program's resource block.
#pragma once

#include "ui/WindowHost.h"

namespace zk {
namespace ui {

// Sets the host's window icon from resource 101. False (logged) when the program carries no icon or
// it does not decode; the window then keeps no icon.
bool SetIconFromResources(IWindowHost& host);

}  // namespace ui
}  // namespace zk
