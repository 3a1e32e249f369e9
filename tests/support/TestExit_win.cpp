#include "support/TestExit.h"

// clang-format off
#include <windows.h>
// clang-format on

#include <process.h>

#include <cstdio>

namespace zk::test {

// Under Wine, a program that drew with Direct2D may crash or hang while its libraries are unloaded at
// exit (the graphics driver's teardown), after every test passed. The results are written by then: the
// program's own exit work runs (static objects, such as the tests' registry branches and temporary
// folders, are removed; the output is flushed), then the process ends without the unloading.
int EndTestProgram(int code) {
  std::fflush(nullptr);
  ::_cexit();
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(code));
  return code;
}

}  // namespace zk::test
