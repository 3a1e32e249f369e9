// The installer run, the process lookup and forced termination on Linux. Launching programs and
// opening addresses live in ProcessLaunch_posix.cpp.
#include "system/ProcessServices.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "base/TextConvert.h"
#include "base/UniqueHandle.h"
#include "log/Log.h"
#include "system/ChildReaper.h"
#include "system/InstallerSignature.h"

extern char** environ;

namespace {

std::string BaseName(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Reads a small /proc file whole (at most `limit` bytes). False when it cannot be opened.
bool ReadProcFile(const std::string& path, std::string& out, std::size_t limit) {
  zk::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  out.clear();
  char buf[4096];
  while (out.size() < limit) {
    ssize_t n = ::read(fd.get(), buf, std::min(sizeof(buf), limit - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

// The pids FindProcessByName reported, with their start times, so that KillProcess can tell the
// process it found from a later one that was given the same pid.
std::mutex& FoundLock() {
  static std::mutex m;
  return m;
}
std::map<pid_t, unsigned long long>& Found() {
  static std::map<pid_t, unsigned long long> found;
  return found;
}

int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int PidfdSendSignal(int fd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0)); }

bool ProcessHasName(pid_t pid, const std::string& name) {
  const std::string dir = "/proc/" + std::to_string(pid);
  char target[4096];
  ssize_t n = ::readlink((dir + "/exe").c_str(), target, sizeof(target) - 1);
  if (n > 0) {
    std::string exe = BaseName(std::string(target, static_cast<std::size_t>(n)));
    // The kernel marks an executable that was removed after start.
    static const std::string kDeleted = " (deleted)";
    if (exe == name || exe == name + kDeleted) return true;
  }
  std::string cmdline;
  if (!ReadProcFile(dir + "/cmdline", cmdline, 4096)) return false;
  std::string argv0 = cmdline.substr(0, cmdline.find('\0'));
  return !argv0.empty() && BaseName(argv0) == name;
}

}  // namespace

namespace zk {

bool ReadProcessIds(pid_t pid, ProcessIds& ids) {
  std::string stat, status;
  const std::string dir = "/proc/" + std::to_string(pid);
  if (!ReadProcFile(dir + "/stat", stat, 4096) || !ReadProcFile(dir + "/status", status, 16384)) return false;
  // After the command name (in parentheses, which it may itself contain): state, ppid, and field 22
  // of the whole line, the start time in clock ticks since boot.
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  std::vector<std::string> fields;
  std::size_t pos = close + 2;
  while (pos < stat.size() && fields.size() < 20) {
    std::size_t end = stat.find(' ', pos);
    if (end == std::string::npos) end = stat.size();
    fields.push_back(stat.substr(pos, end - pos));
    pos = end + 1;
  }
  if (fields.size() < 20 || fields[0].size() != 1) return false;
  ProcessIds out;
  out.state = fields[0][0];
  out.ppid = static_cast<pid_t>(std::strtol(fields[1].c_str(), nullptr, 10));
  out.pgrp = static_cast<pid_t>(std::strtol(fields[2].c_str(), nullptr, 10));
  out.startTime = std::strtoull(fields[19].c_str(), nullptr, 10);
  const std::size_t uid = status.find("\nUid:");
  if (uid == std::string::npos) return false;
  unsigned long real = 0, effective = 0;
  if (std::sscanf(status.c_str() + uid + 5, "%lu %lu", &real, &effective) != 2) return false;
  out.realUid = static_cast<uid_t>(real);
  out.effectiveUid = static_cast<uid_t>(effective);
  ids = out;
  return true;
}

bool IsProcessInScope(pid_t pid, uid_t self, pid_t ancestor) {
  ProcessIds ids;
  if (pid <= 0 || !ReadProcessIds(pid, ids)) return false;
  if (self != 0) return ids.realUid == self && ids.effectiveUid == self;
  // Root: only what we started, directly or through our children. The walk is bounded, and a
  // parent that cannot be read ends it.
  for (int hops = 0; hops < 256; ++hops) {
    if (ids.ppid == ancestor) return true;
    if (ids.ppid <= 1 || !ReadProcessIds(ids.ppid, ids)) return false;
  }
  return false;
}

bool KillProcessStartedAt(pid_t pid, unsigned long long startTime) {
  if (pid <= 0) {
    LOG_INFO("refusing to kill pid %d", static_cast<int>(pid));
    return false;
  }
  // The descriptor pins the process that has this pid now; the checks below then make sure it is
  // the one meant, and a signal through it can never reach a later process with the same pid.
  UniqueFd fd(PidfdOpen(pid));
  if (!fd) {
    LOG_INFO("cannot kill pid %d: %s", static_cast<int>(pid), std::strerror(errno));
    return false;
  }
  ProcessIds ids;
  if (!ReadProcessIds(pid, ids) || !IsProcessInScope(pid, ::geteuid(), ::getpid())) {
    LOG_INFO("not killing pid %d: not a process of ours", static_cast<int>(pid));
    return false;
  }
  if (startTime != 0 && ids.startTime != startTime) {
    LOG_INFO("not killing pid %d: it is no longer the process that was found", static_cast<int>(pid));
    return false;
  }
  if (PidfdSendSignal(fd.get(), SIGKILL) != 0) {
    LOG_INFO("cannot kill pid %d: %s", static_cast<int>(pid), std::strerror(errno));
    return false;
  }
  return true;
}

}  // namespace zk

namespace zk {

std::vector<std::string> BuildInstallerEnvironment(char** environment) {
  std::vector<std::string> env{kInstallerPath};
  for (char** e = environment; e && *e; ++e) {
    const std::string entry = *e;
    const std::size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = entry.substr(0, eq);
    if (name == "HOME" || name == "LANG" || name == "LANGUAGE" || name.rfind("LC_", 0) == 0) env.push_back(entry);
  }
  return env;
}

}  // namespace zk

InstallerOutcome RunInstallerForOutcome(const std::wstring& installerPath, const std::wstring& installFolder,
                                        const std::wstring& progressFile) {
  const std::string path = zk::WideToUtf8(installerPath);
  std::vector<std::string> args = BuildInstallerArguments(installerPath, installFolder, progressFile);

  zk::VerifiedInstallerCopy copy;
  std::string error;
  std::string signer;
  zk::SignatureStatus status = zk::MakeVerifiedInstallerCopy(path, zk::InstallerSignerPins(), copy, error);
  if (status != zk::SignatureStatus::kValid) {
    LOG_INFO("installer %s not started: signature %s: %s", path.c_str(), zk::SignatureStatusName(status),
             error.c_str());
    return InstallerOutcome::kNotTrusted;
  }

  // The copy is what runs, under its own name: the installer never sees the path of the file that
  // was checked, which anyone able to write the work folder could change.
  args[0] = copy.Path();
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = zk::BuildInstallerEnvironment(environ);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  zk::ScopeGuard freeSpawnData([&] {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  });
  // Nothing of ours leaks into the installer: no descriptors beyond the standard three, no blocked
  // or ignored signals.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // A process group of its own: what the installer leaves behind is told apart from the children
  // this process waits for itself (zk::ReapOrphans).
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  // As root only our own descendants can be found and ended (zk::IsProcessInScope): a helper the
  // installer leaves running when it ends must stay ours rather than pass to init, and is then ours
  // to reap.
  if (::geteuid() == 0) zk::BecomeChildSubreaper();
  pid_t pid = -1;
  int rc = 0;
  {
    zk::OwnChild own;
    rc = posix_spawn(&pid, copy.Path().c_str(), &actions, &attr, argv.data(), envp.data());
    if (rc == 0) own.Claim(pid);
  }
  zk::ScopeGuard release([pid] {
    if (pid > 0) zk::ReleaseChild(pid);
  });
  if (rc != 0) {
    LOG_INFO("installer %s could not be started: %s", path.c_str(), std::strerror(rc));
    return InstallerOutcome::kNotStarted;
  }
  LOG_INFO("installer %s started, pid %d", path.c_str(), static_cast<int>(pid));
  int wstatus = 0;
  pid_t waited;
  do {
    waited = ::waitpid(pid, &wstatus, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited < 0) {
    LOG_INFO("waiting for installer pid %d failed: %s", static_cast<int>(pid), std::strerror(errno));
  } else if (WIFEXITED(wstatus)) {
    LOG_INFO("installer pid %d ended with code %d", static_cast<int>(pid), WEXITSTATUS(wstatus));
    if (WEXITSTATUS(wstatus) == 0) return InstallerOutcome::kSucceeded;
  } else if (WIFSIGNALED(wstatus)) {
    LOG_INFO("installer pid %d ended by signal %d", static_cast<int>(pid), WTERMSIG(wstatus));
  }
  return InstallerOutcome::kFailed;
}

bool RunInstallerSilently(const std::wstring& installerPath, const std::wstring& installFolder,
                          const std::wstring& progressFile) {
  RunInstallerForOutcome(installerPath, installFolder, progressFile);
  return true;
}

bool FindProcessByName(const std::wstring& exeName, ProcessId& pid) {
  const std::string name = zk::WideToUtf8(exeName);
  if (name.empty()) return false;
  DIR* dir = ::opendir("/proc");
  if (!dir) {
    LOG_INFO("cannot list processes: %s", std::strerror(errno));
    return false;
  }
  std::vector<pid_t> pids;
  while (dirent* entry = ::readdir(dir)) {
    const char* s = entry->d_name;
    if (*s < '1' || *s > '9' || std::strspn(s, "0123456789") != std::strlen(s)) continue;
    pids.push_back(static_cast<pid_t>(std::strtol(s, nullptr, 10)));
  }
  ::closedir(dir);
  std::sort(pids.begin(), pids.end());
  const uid_t self = ::geteuid();
  const pid_t us = ::getpid();
  for (pid_t candidate : pids) {
    // A zombie (ended, not yet reaped by its parent) or dead process runs nothing and cannot be
    // ended: it is never reported as running.
    zk::ProcessIds ids;
    if (!zk::ReadProcessIds(candidate, ids) || ids.state == 'Z' || ids.state == 'X') continue;
    if (!zk::IsProcessInScope(candidate, self, us) || !ProcessHasName(candidate, name)) continue;
    {
      std::lock_guard<std::mutex> lock(FoundLock());
      Found()[candidate] = ids.startTime;
    }
    pid = candidate;
    return true;
  }
  return false;
}

bool KillProcess(ProcessId pid) {
  unsigned long long startTime = 0;
  {
    std::lock_guard<std::mutex> lock(FoundLock());
    auto it = Found().find(pid);
    if (it != Found().end()) startTime = it->second;
  }
  return zk::KillProcessStartedAt(pid, startTime);
}
