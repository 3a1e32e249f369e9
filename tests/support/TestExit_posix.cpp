/*
 * On POSIX the exit code is simply handed back to main.
 */
#include "support/TestExit.h"

namespace zk::test {

int EndTestProgram(int code) { return code; }

}  // namespace zk::test
