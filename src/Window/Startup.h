// The program's entry point: one copy per instance name, the main window from the embedded skin,
// the message loop. Returns 0 after a normal run, -1 when another copy was running (that copy's
// window is brought forward when its title matches ours), 1 when the window cannot be shown at all
// (no display, no usable skin).
#pragma once

namespace zk {
int RunStub();
}
