#include <cstdio>
#include <cstdlib>

#include "Window/Startup.h"

// One entry point for both platforms: the Windows build links it as a GUI program (no console), where
// the C runtime's start-up calls main as well.
int main() {
  int code = zk::RunStub();
  // Worker threads are detached and never joined: end the process without running destructors
  // under their feet. -1 (another copy was running) reaches a Linux parent as 255.
  std::fflush(nullptr);
  std::_Exit(code);
}
