// Process services: running the downloaded installer, launching the installed product, opening
// addresses in the desktop's browser, and finding and ending processes by executable name.
//
// Paths and addresses are wide text. No function here goes through a shell: on Linux every program
// is started with an argument vector (UTF-8), on Windows with CreateProcessW and a command line
// quoted so that the program's own parser gives back exactly those arguments (WindowsCommandLine).
// Any thread may call them; RunInstallerSilently blocks its caller until the installer has ended.
// Failures are logged and reported only through the results described below.
//
// The functions behind them that only Linux has (the desktop user, process scopes from /proc, the
// detached start) are declared in ProcessServices_posix.h; Windows's in ProcessServices_win.h.
#pragma once

#include <string>
#include <vector>

// A process id: pid_t on Linux, a Win32 process id on Windows (both fit).
using ProcessId = int;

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
// limit for it to end and removes the copy. An installer that is missing, unsigned, wrongly signed
// or cannot be started is logged and never run. Returns how it went.
//
// Linux: the child gets zk::BuildInstallerEnvironment of ours, our current folder, an empty signal
// mask, default signal actions and no descriptors beyond 0-2. As root this process first becomes a
// child subreaper (zk::BecomeChildSubreaper), so helpers the installer leaves running stay its
// descendants (in the scope of FindProcessByName) and are reaped once they end; the installer runs
// in a process group of its own.
// Windows: the copy is started suspended with no inherited handles, our environment and the copy's
// folder as its current folder, put into a job object of its own and then resumed; helpers it starts
// stay in the job (in the scope of FindProcessByName), and KillProcess on the installer ends the
// whole job.
InstallerOutcome RunInstallerForOutcome(const std::wstring& installerPath, const std::wstring& installFolder,
                                        const std::wstring& progressFile);
// The same run with the classic result: always true, whatever the outcome.
bool RunInstallerSilently(const std::wstring& installerPath, const std::wstring& installFolder,
                          const std::wstring& progressFile);

// Starts the program at `path` (absolute) with no arguments, detached (never waited for). True when
// it was started.
// Linux: its own session. Run by a user, it runs as we do (asAdmin changes nothing). Run as root, it
// runs as the desktop user we act for (see zk::GetDesktopUser), with HOME, USER and LOGNAME of that
// user, whatever asAdmin says; with no such user it is not started at all, and the log says why.
// Windows: with asAdmin, or when this process holds no elevation it could drop (not elevated, or an
// administrator without a split token), it runs as we do (CreateProcessW, its folder as current
// folder). Otherwise it is started as the interactive user without our elevation through the
// system's WdcRunTaskAsInteractiveUser; where that does not exist it is not started at all, and the
// log says why.
bool LaunchProgram(const std::wstring& path, bool asAdmin);

// Opens `url` with the desktop's default handler. Only an http:// or https:// address (scheme in
// any case, no control characters; IsOpenableUrl) is opened; anything else (a local path, an
// option, "file:", "javascript:" ...) is refused and logged. True when the opener was started.
// Linux: "xdg-open URL", detached, as the desktop user when we are root for one. The opener is
// zk::RootUrlOpener() when we are root, else "xdg-open" found on PATH; `window` is unused.
// Windows: ShellExecuteW with the verb "open", owned by `window` (an HWND or null).
bool OpenUrl(void* window, const std::wstring& url);

// Finds the first process, in ascending pid order, whose executable file name equals `exeName`
// exactly (case-sensitive), among the processes in our scope. Processes whose details we may not
// read are skipped, and so are ended ones. True and `pid` set when found; the process's start time
// is remembered for KillProcess.
// Linux: the name of /proc/PID/exe or of argv[0]; the scope is zk::IsProcessInScope (the user's own
// processes; for root only those it started and their children); zombies (ended, not yet reaped)
// are passed over.
// Windows: the image name of the process snapshot; the scope is the processes we started and their
// descendants, every process of the installer's job, and, when this process is not elevated, the
// processes of our own user in our own session.
bool FindProcessByName(const std::wstring& exeName, ProcessId& pid);

// Ends `pid` at once, only when it is in our scope and, when FindProcessByName reported it, still
// the same process (same start time), so a pid reused by another process is never hit. True when it
// was ended, which includes a process that has already ended (on Linux: not yet reaped); false for
// pid <= 0 (never a process group), for a process that is gone, out of our scope or not the one
// found (each logged).
// Linux: SIGKILL through a pidfd. Windows: TerminateProcess on a handle opened for termination only
// (which also keeps the pid from being reused while it is checked); for the installer, the whole job.
bool KillProcess(ProcessId pid);

namespace zk {

// Whether OpenUrl opens `address`: http:// or https:// (scheme in any case) with something after it,
// and no control characters.
bool IsOpenableUrl(const std::string& address);

// The Windows command line that gives back exactly `args` (UTF-8; the first is the program) when the
// C runtime or CommandLineToArgvW splits it: an argument with a space, a tab, a quote or nothing in
// it is quoted, a quote inside is escaped with a backslash, and backslashes are doubled only where a
// quote follows them (so "C:\Program Files\" ends in a doubled backslash before the closing quote).
std::wstring WindowsCommandLine(const std::vector<std::string>& args);

}  // namespace zk

#if !defined(_WIN32)
#include "system/ProcessServices_posix.h"  // the Linux services these are built on
#endif

