/*
 * Runs a callback in a forked child traced with ptrace and records each system call it makes, with
 * its six arguments, its result and any file paths read from the child's memory. The child asks to
 * be traced and stops itself with SIGSTOP, so the parent can set options before the work starts.
 * The parent then alternates PTRACE_SYSCALL and waitpid. Each call stops twice, at entry and at
 * exit, and inCall pairs the two stops into one Syscall.
 */
#include "support/SyscallRecorder.h"

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zk::test {
namespace {

#if defined(__x86_64__)
// Reads a NUL-terminated string one word at a time with PTRACE_PEEKDATA, clearing errno first
// because a word of -1 is valid data. It stops at a null address, an unreadable word or 4096
// bytes, and returns whatever it has read by then.
std::string ReadString(pid_t pid, unsigned long address) {
  std::string out;
  while (address != 0 && out.size() < 4096) {
    errno = 0;
    const long word = ::ptrace(PTRACE_PEEKDATA, pid, address, nullptr);
    if (errno != 0) break;
    char bytes[sizeof(long)];
    std::memcpy(bytes, &word, sizeof(word));
    for (char c : bytes) {
      if (c == '\0') return out;
      out.push_back(c);
    }
    address += sizeof(long);
  }
  return out;
}

// open and rename take their paths in arguments 0 and 1, while the at-variants take a directory
// descriptor first, which puts the paths in arguments 1 and 3.
void ReadPaths(pid_t pid, Syscall& call) {
  switch (call.number) {
    case SYS_open:
    case SYS_rename:
      call.paths[0] = ReadString(pid, static_cast<unsigned long>(call.args[0]));
      if (call.number == SYS_rename) call.paths[1] = ReadString(pid, static_cast<unsigned long>(call.args[1]));
      break;
    case SYS_openat:
      call.paths[0] = ReadString(pid, static_cast<unsigned long>(call.args[1]));
      break;
    case SYS_renameat:
    case SYS_renameat2:
      call.paths[0] = ReadString(pid, static_cast<unsigned long>(call.args[1]));
      call.paths[1] = ReadString(pid, static_cast<unsigned long>(call.args[3]));
      break;
    default:
      break;
  }
}
#endif

}  // namespace

SyscallRecording RecordSyscalls(const std::function<int()>& work) {
  SyscallRecording rec;
#if !defined(__x86_64__)
  (void)work;
  rec.why = "system call recording is written for x86-64";
  return rec;
#else
  const pid_t pid = ::fork();
  if (pid < 0) {
    rec.why = std::string("fork: ") + std::strerror(errno);
    return rec;
  }
  if (pid == 0) {
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(126);
    ::raise(SIGSTOP);
    ::_exit(work());
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) {
    rec.why = "the child did not stop for the tracer";
    if (WIFEXITED(status) && WEXITSTATUS(status) == 126) rec.why = "ptrace is not permitted here";
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return rec;
  }
  ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
  rec.traced = true;
  bool inCall = false;
  Syscall current;
  int deliver = 0;
  for (;;) {
    if (::ptrace(PTRACE_SYSCALL, pid, nullptr, deliver) != 0) break;
    deliver = 0;
    if (::waitpid(pid, &status, 0) != pid) break;
    if (WIFEXITED(status)) {
      rec.exitCode = WEXITSTATUS(status);
      return rec;
    }
    if (WIFSIGNALED(status)) break;
    if (!WIFSTOPPED(status)) continue;
    // With PTRACE_O_TRACESYSGOOD set, a syscall stop reports SIGTRAP|0x80, which tells it apart
    // from a real SIGTRAP the work received.
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
      deliver = WSTOPSIG(status);  // a signal of the work's own: passed on
      continue;
    }
    user_regs_struct regs {};
    if (::ptrace(PTRACE_GETREGS, pid, nullptr, &regs) != 0) break;
    // At entry orig_rax holds the call number; at exit rax holds the result, which is a negative
    // errno on failure.
    if (!inCall) {
      current = Syscall();
      current.number = static_cast<long>(regs.orig_rax);
      const unsigned long long args[6] = {regs.rdi, regs.rsi, regs.rdx, regs.r10, regs.r8, regs.r9};
      for (int i = 0; i < 6; ++i) current.args[i] = static_cast<long>(args[i]);
      ReadPaths(pid, current);
      inCall = true;
    } else {
      current.result = static_cast<long>(regs.rax);
      rec.calls.push_back(current);
      inCall = false;
    }
  }
  rec.why = "the traced child ended abnormally";
  rec.traced = false;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return rec;
#endif
}

}  // namespace zk::test
