// How a test program ends once its tests have run.
#pragma once

namespace zk::test {

// Returns `code` for main to return (Linux), or ends the program with it at once (Windows; see
// TestExit_win.cpp).
int EndTestProgram(int code);

}  // namespace zk::test
