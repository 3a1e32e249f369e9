// Records the system calls a piece of work makes: the work runs in a forked child under ptrace, and
// every call's number, arguments, result and (for the calls that name files) paths come back in
// order. For tests of what must reach the disk in which order (a flush before a rename), which no
// file contents can show. x86-64 Linux only.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace zk::test {

struct Syscall {
  long number = 0;          // SYS_...
  long args[6] = {};
  long result = 0;
  std::string paths[2];     // open/openat: [0]; rename/renameat/renameat2: old and new
};

struct SyscallRecording {
  bool traced = false;      // false: tracing is not possible here (`why` says why)
  std::string why;
  int exitCode = -1;        // the work's result, as the child's exit status
  std::vector<Syscall> calls;
};

// Runs work() in a forked child (it must not need other threads of this process) and records every
// system call it makes until it returns; the child then ends with _exit(work()).
SyscallRecording RecordSyscalls(const std::function<int()>& work);

}  // namespace zk::test
