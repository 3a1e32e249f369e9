// The Windows services behind the process services (system/ProcessServices.h): the installer's run
// in a job object, which processes are ours, and plain starts. Paths and arguments are UTF-8.
#pragma once

#include <string>
#include <vector>

#include "system/ProcessServices.h"

namespace zk {

// Starts `program` (an absolute path) with the command line WindowsCommandLine(args) (args[0] is the
// name the program sees), suspended, with no inherited handles, our environment and `folder` as its
// current folder; puts it into a new job object (kept for the rest of our run, so what it leaves
// behind stays in our scope), resumes it and waits without a time limit for it to end. While it runs,
// KillProcess on its pid ends the whole job. `exitCode` (optional) receives its exit code. Returns
// kSucceeded for exit code 0, kFailed for another, kNotStarted when it could not be started (logged).
InstallerOutcome RunInJobAndWait(const std::string& program, const std::vector<std::string>& args,
                                 const std::string& folder, unsigned long* exitCode);

// Starts `program` (an absolute path) with WindowsCommandLine(args), as we are, with its own folder as
// current folder, and does not wait for it. `pid` (optional) receives its id. False with `error`.
bool StartDetached(const std::string& program, const std::vector<std::string>& args, ProcessId* pid,
                   std::string& error);

// The processes FindProcessByName and KillProcess may see: those we started and their descendants
// (each started after its parent, so a reused parent pid breaks the chain), those of our jobs, and,
// unless this process is elevated, the processes of our own user in our own session.
bool IsProcessInScope(ProcessId pid);

// When `pid` started, in 100-nanosecond units since 1601 (GetProcessTimes); 0 when it cannot be read.
unsigned long long ProcessStartTime(ProcessId pid);

// KillProcess's work: ends `pid` when it is in our scope and, unless `startTime` is 0, started then.
bool KillProcessStartedAt(ProcessId pid, unsigned long long startTime);

// Whether this process runs elevated (an administrator's full token).
bool IsElevatedProcess();

}  // namespace zk
