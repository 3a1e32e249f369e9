// Process services: running the downloaded installer, launching the installed product, opening
// addresses in the desktop's browser, and finding and ending processes by executable name.
//
// Paths and addresses are wide text and are passed to other programs as UTF-8. No function here
// goes through a shell: every program is started with an argument vector. None keeps state, so any
// thread may call them; RunInstallerSilently blocks its caller until the installer has ended.
// Failures are logged and reported only through the results described below.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// The argument vector of the silent installer run, UTF-8, each value exactly as passed (a folder
// ending in "/" keeps that slash):
//   { installerPath, "/verysilent", "/zorkan_down", "/wait_run", "/path=" + installFolder,
//     "/progress=" + progressFile }
std::vector<std::string> BuildInstallerArguments(const std::wstring& installerPath, const std::wstring& installFolder,
                                                  const std::wstring& progressFile);

// How a run of the installer went.
enum class InstallerOutcome {
  kSucceeded,   // it ran and exited with status 0
  kFailed,      // it ran and exited with another status, was ended by a signal, or could not be waited for
  kNotTrusted,  // missing, unsigned, or its signature does not verify with a pinned signer: never run
  kNotStarted,  // verified, but it could not be started
};
const char* InstallerOutcomeName(InstallerOutcome outcome);

// Verifies the installer's signature against this program's signer pins (zk::InstallerSignerPins;
// see system/InstallerSignature.h), copies its verified payload into a private executable file,
// runs that copy with BuildInstallerArguments with the copy's path as argv[0], waits without a time
// limit for it to end and removes the copy. The child gets zk::BuildInstallerEnvironment of ours,
// our current folder, an empty signal mask, default signal actions and no descriptors beyond 0-2.
// As root this process first becomes a child subreaper (zk::BecomeChildSubreaper), so helpers the
// installer leaves running stay its descendants (in the scope of FindProcessByName) and are reaped
// once they end; the installer runs in a process group of its own. An installer that is missing, unsigned,
// wrongly signed or cannot be started is logged and never run. Returns how it went.
InstallerOutcome RunInstallerForOutcome(const std::wstring& installerPath, const std::wstring& installFolder,
                                        const std::wstring& progressFile);
// The same run with the classic result: always true, whatever the outcome.
bool RunInstallerSilently(const std::wstring& installerPath, const std::wstring& installFolder,
                          const std::wstring& progressFile);

// Starts the program at `path` with no arguments, detached (its own session; never waited for).
// Run by a user, it runs as we do (asAdmin changes nothing). Run as root, it runs as the desktop user
// we act for (see zk::GetDesktopUser), with HOME, USER and LOGNAME of that user, whatever asAdmin
// says; with no such user it is not started at all, and the log says why. True when it was started.
bool LaunchProgram(const std::wstring& path, bool asAdmin);

// Opens `url` with the desktop's default handler ("xdg-open URL"), detached, as the desktop user
// when we are root for one. The opener is zk::RootUrlOpener() when we are root, else "xdg-open"
// found on PATH. `window` (the owner window) is unused on this platform. Only an http:// or
// https:// address (scheme in any case, no control characters) is opened; anything else (a local
// path, an option, "file:", "javascript:" ...) is refused and logged. True when the opener was
// started.
bool OpenUrl(void* window, const std::wstring& url);

// Finds the first process, in ascending pid order, whose executable file name (of /proc/PID/exe)
// or whose argv[0] file name equals `exeName` exactly (case-sensitive), among the processes in our
// scope (zk::IsProcessInScope: the user's own processes; for root only those it started and their
// children). Processes whose details we may not read are skipped, and so are zombies (ended, not
// yet reaped). True and `pid` set when found; the process's start time is remembered for KillProcess.
bool FindProcessByName(const std::wstring& exeName, pid_t& pid);

// Sends SIGKILL to `pid` through a pidfd, only when it is in our scope and, when FindProcessByName
// reported it, still the same process (same start time), so a pid reused by another process is never
// hit. True when the signal was delivered, which includes a process that has already ended but is
// not yet reaped; false for pid <= 0 (never a process group), for a process that is gone, out of our
// scope or not the one found (each logged).
bool KillProcess(pid_t pid);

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
