// Close requests as a desktop sends them, for tests that run without a window manager.
#pragma once

#include <string>

namespace zk::test {
// Sends WM_DELETE_WINDOW (what the window menu or Alt+F4 would make the window manager send) to the
// X window `windowId` (decimal, as xdotool prints it) on `display`. False when the display cannot be opened.
bool RequestClose(const std::string& display, const std::string& windowId);
}  // namespace zk::test
