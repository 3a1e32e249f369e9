#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "Window/Startup.h"

int main() {
  int code = zk::RunStub();
  // Worker threads are detached and never joined: end the process without running destructors
  // under their feet.
  std::fflush(nullptr);
  _exit(code == -1 ? 255 : code);
}
