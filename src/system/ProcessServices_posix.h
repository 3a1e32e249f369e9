// The Linux services behind the process services (system/ProcessServices.h): the installer's
// environment, what /proc tells of a process and which processes are ours, the desktop user a root
// process acts for, and detached starts.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

static_assert(sizeof(pid_t) == sizeof(int), "a pid is a ProcessId");

namespace zk {

// The installer's whole environment, built from `environment` (a null-terminated "NAME=value"
// array such as environ): kInstallerPath first, then HOME, LANG, LANGUAGE and every LC_* entry as
// they are there. Nothing else reaches the installer (no LD_*, no proxies, no display).
inline constexpr const char* kInstallerPath = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
std::vector<std::string> BuildInstallerEnvironment(char** environment);

// What /proc tells of one process.
struct ProcessIds {
  char state = '\0';              // 'R', 'S', 'Z', ...
  pid_t ppid = 0;
  pid_t pgrp = 0;                 // process group
  uid_t realUid = 0;
  uid_t effectiveUid = 0;
  unsigned long long startTime = 0;  // clock ticks after boot; with the pid it names one process
};
bool ReadProcessIds(pid_t pid, ProcessIds& ids);

// The processes the lookup and the kill may see: for a user `self` (not 0), those whose real and
// effective user ids are `self`; for root (`self` 0), those descending from `ancestor` (our own pid),
// which stay visible to us however they are named, while the processes of the desktop, of other
// users and of the system do not.
bool IsProcessInScope(pid_t pid, uid_t self, pid_t ancestor);

// KillProcess's work: SIGKILL through a pidfd when `pid` is in our scope and, unless `startTime` is 0,
// started at `startTime`.
bool KillProcessStartedAt(pid_t pid, unsigned long long startTime);

// The desktop user this process acts for when it runs as root: from SUDO_UID/SUDO_GID (sudo) or
// PKEXEC_UID (pkexec, group from the user database). False when we are not root, when neither is
// set or valid, or when it names root itself.
struct DesktopUser {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;  // empty when the user database has no entry
  std::string home;  // empty when the user database has no entry
};
bool GetDesktopUser(DesktopUser& user);

// Starts `program` (an absolute path) with `argv` detached from us: a grandchild in a new session,
// so it is never left as our zombie. With `runAs`, the child takes that user's supplementary groups,
// group and user id before exec, and the environment's HOME/USER/LOGNAME (and XDG_RUNTIME_DIR and
// DBUS_SESSION_BUS_ADDRESS when the user has a runtime folder) name that user, and the child starts
// in that user's home folder ("/" when it has none or it cannot be entered). `pid` (optional)
// receives the started process's id. True when exec succeeded; otherwise `error` says which step
// failed.
bool SpawnDetached(const std::string& program, const std::vector<std::string>& argv, const DesktopUser* runAs,
                   pid_t* pid, std::string& error);

// The address opener OpenUrl runs when this process is root: kRootUrlOpener, never looked up on
// PATH, unless a test program replaced it with SetRootUrlOpenerForTesting.
inline constexpr const char* kRootUrlOpener = "/usr/bin/xdg-open";
std::string RootUrlOpener();
void SetRootUrlOpenerForTesting(const std::string& path);

// The absolute path of `name` found along PATH (an absolute or relative path with "/" is returned as
// given when executable). Empty when not found.
std::string FindProgramOnPath(const std::string& name);

}  // namespace zk
