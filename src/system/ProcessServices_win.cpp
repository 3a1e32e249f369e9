// The installer run (its verified copy, in a job object), the process lookup and forced termination
// on Windows. Launching
// the product and opening addresses live in ProcessLaunch_win.cpp.
#include <windows.h>
#include <tlhelp32.h>

#include <map>
#include <mutex>
#include <vector>

#include "base/TextConvert.h"
#include "base/UniqueHandle.h"
#include "log/Log.h"
#include "system/InstallerSignature.h"
#include "system/ProcessServices_win.h"

namespace zk {
namespace {

struct HandleCloser {
  void operator()(HANDLE h) const { CloseHandle(h); }
};
using UniqueWinHandle = UniqueHandle<HANDLE, HandleCloser, nullptr>;

// What the lookup and the kill share: the processes found (with their start times), the jobs made for
// installers (kept until we end, so what an installer leaves behind stays ours) and the installers
// running now, each with its job.
struct Books {
  std::mutex mu;
  std::map<ProcessId, unsigned long long> found;
  std::vector<HANDLE> jobs;
  std::map<ProcessId, HANDLE> running;
};
Books& Shared() {
  static Books* books = new Books;  // never destroyed: its job handles live as long as we do
  return *books;
}

unsigned long long StartTimeOf(HANDLE process) {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
  return (static_cast<unsigned long long>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

// Opens `pid` for queries (and `extra`): the full query right where we have it (IsProcessInJob needs
// it on Wine), else the limited one.
HANDLE OpenForQuery(ProcessId pid, DWORD extra) {
  HANDLE h = OpenProcess(PROCESS_QUERY_INFORMATION | extra, FALSE, static_cast<DWORD>(pid));
  return h ? h : OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | extra, FALSE, static_cast<DWORD>(pid));
}

bool HasEnded(HANDLE process) { return WaitForSingleObject(process, 0) == WAIT_OBJECT_0; }

// One snapshot of the processes: pid -> parent pid and image name, in ascending pid order.
struct SnapshotEntry {
  ProcessId parent = 0;
  std::wstring name;
};
using ProcessSnapshot = std::map<ProcessId, SnapshotEntry>;

bool TakeSnapshot(ProcessSnapshot& out) {
  out.clear();
  HANDLE raw = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (raw == INVALID_HANDLE_VALUE) {
    LOG_INFO("cannot list processes (error %lu)", GetLastError());
    return false;
  }
  UniqueWinHandle snap(raw);
  PROCESSENTRY32W entry;
  entry.dwSize = sizeof(entry);
  for (BOOL more = Process32FirstW(snap.get(), &entry); more; more = Process32NextW(snap.get(), &entry)) {
    out[static_cast<ProcessId>(entry.th32ProcessID)] = {static_cast<ProcessId>(entry.th32ParentProcessID),
                                                       entry.szExeFile};
  }
  return true;
}

bool InOurJobs(HANDLE process) {
  Books& books = Shared();
  std::lock_guard<std::mutex> lock(books.mu);
  for (HANDLE job : books.jobs) {
    BOOL inJob = FALSE;
    if (IsProcessInJob(process, job, &inJob) && inJob) return true;
  }
  return false;
}

// Whether `pid` descends from us: every parent up the chain runs still and started before its child
// (a parent pid that was given to a later process breaks the chain).
bool DescendsFromUs(ProcessId pid, unsigned long long started, const ProcessSnapshot& snap) {
  const ProcessId self = static_cast<ProcessId>(GetCurrentProcessId());
  ProcessId child = pid;
  unsigned long long childStart = started;
  for (int hops = 0; hops < 256; ++hops) {
    auto it = snap.find(child);
    if (it == snap.end()) return false;
    const ProcessId parent = it->second.parent;
    if (parent <= 0 || parent == child) return false;
    const unsigned long long parentStart = ProcessStartTime(parent);
    if (parentStart == 0 || parentStart > childStart) return false;
    if (parent == self) return true;
    child = parent;
    childStart = parentStart;
  }
  return false;
}

bool TokenUserOf(HANDLE process, std::vector<unsigned char>& user) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return false;
  UniqueWinHandle owner(token);
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0) return false;
  user.assign(size, 0);
  return GetTokenInformation(token, TokenUser, user.data(), size, &size);
}

bool SameUserAndSession(HANDLE process, ProcessId pid) {
  DWORD ours = 0, theirs = 0;
  if (!ProcessIdToSessionId(GetCurrentProcessId(), &ours) || !ProcessIdToSessionId(static_cast<DWORD>(pid), &theirs) ||
      ours != theirs)
    return false;
  std::vector<unsigned char> a, b;
  return TokenUserOf(GetCurrentProcess(), a) && TokenUserOf(process, b) &&
         EqualSid(reinterpret_cast<TOKEN_USER*>(a.data())->User.Sid, reinterpret_cast<TOKEN_USER*>(b.data())->User.Sid);
}

bool InScope(HANDLE process, ProcessId pid, const ProcessSnapshot& snap) {
  if (InOurJobs(process)) return true;
  if (DescendsFromUs(pid, StartTimeOf(process), snap)) return true;
  return !IsElevatedProcess() && SameUserAndSession(process, pid);
}

}  // namespace

bool IsElevatedProcess() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  UniqueWinHandle owner(token);
  TOKEN_ELEVATION elevation = {};
  DWORD size = 0;
  return GetTokenInformation(token, TokenElevation, &elevation, sizeof(elevation), &size) && elevation.TokenIsElevated;
}

unsigned long long ProcessStartTime(ProcessId pid) {
  if (pid <= 0) return 0;
  UniqueWinHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  return process ? StartTimeOf(process.get()) : 0;
}

bool IsProcessInScope(ProcessId pid) {
  if (pid <= 0) return false;
  UniqueWinHandle process(OpenForQuery(pid, SYNCHRONIZE));
  ProcessSnapshot snap;
  return process && TakeSnapshot(snap) && InScope(process.get(), pid, snap);
}

bool KillProcessStartedAt(ProcessId pid, unsigned long long startTime) {
  if (pid <= 0) {
    LOG_INFO("refusing to kill pid %d", pid);
    return false;
  }
  // The handle pins the process that has this pid now (the pid is not given to another process while
  // it is open); the checks below then make sure it is the one meant. It carries no right beyond
  // querying and ending it.
  UniqueWinHandle process(OpenForQuery(pid, PROCESS_TERMINATE | SYNCHRONIZE));
  if (!process) {
    LOG_INFO("cannot kill pid %d (error %lu)", pid, GetLastError());
    return false;
  }
  const unsigned long long started = StartTimeOf(process.get());
  if (startTime != 0 && started != startTime) {
    LOG_INFO("not killing pid %d: it is no longer the process that was found", pid);
    return false;
  }
  // An ended process has left the snapshot: it counts when it was found or is one of our jobs'.
  if (HasEnded(process.get())) {
    if (startTime != 0 || InOurJobs(process.get())) return true;
    LOG_INFO("not killing pid %d: it has ended and was not found as ours", pid);
    return false;
  }
  ProcessSnapshot snap;
  if (!TakeSnapshot(snap) || !InScope(process.get(), pid, snap)) {
    LOG_INFO("not killing pid %d: not a process of ours", pid);
    return false;
  }
  HANDLE job = nullptr;
  {
    Books& books = Shared();
    std::lock_guard<std::mutex> lock(books.mu);
    auto it = books.running.find(pid);
    if (it != books.running.end()) job = it->second;
  }
  // An installer ends with everything it started.
  const bool ended = job ? TerminateJobObject(job, 1) : TerminateProcess(process.get(), 1);
  if (!ended && !HasEnded(process.get())) {
    LOG_INFO("cannot kill pid %d (error %lu)", pid, GetLastError());
    return false;
  }
  if (job) LOG_INFO("ended installer pid %d and its job", pid);
  return true;
}

InstallerOutcome RunInJobAndWait(const std::string& program, const std::vector<std::string>& args,
                                 const std::string& folder, unsigned long* exitCode) {
  std::wstring wideProgram, wideFolder;
  if (!TryUtf8ToWide(program, wideProgram) || !TryUtf8ToWide(folder, wideFolder)) {
    LOG_INFO("installer %s not started: its path is not text", program.c_str());
    return InstallerOutcome::kNotStarted;
  }
  std::wstring line = WindowsCommandLine(args);
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info = {};
  if (!CreateProcessW(wideProgram.c_str(), &line[0], nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr,
                      wideFolder.empty() ? nullptr : wideFolder.c_str(), &startup, &info)) {
    LOG_INFO("installer %s could not be started (error %lu)", program.c_str(), GetLastError());
    return InstallerOutcome::kNotStarted;
  }
  UniqueWinHandle process(info.hProcess);
  UniqueWinHandle thread(info.hThread);
  const ProcessId pid = static_cast<ProcessId>(info.dwProcessId);
  // Its own job, made before it runs a single instruction, so nothing it starts escapes it.
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (!job || !AssignProcessToJobObject(job, process.get())) {
    LOG_INFO("installer pid %d runs without a job object (error %lu): only it can be ended", pid, GetLastError());
    if (job) CloseHandle(job);
    job = nullptr;
  }
  {
    Books& books = Shared();
    std::lock_guard<std::mutex> lock(books.mu);
    if (job) {
      books.jobs.push_back(job);
      books.running[pid] = job;
    }
  }
  if (ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    LOG_INFO("installer pid %d could not be resumed (error %lu)", pid, GetLastError());
    TerminateProcess(process.get(), 1);
  }
  thread.reset();
  LOG_INFO("installer %s started, pid %d", program.c_str(), pid);
  WaitForSingleObject(process.get(), INFINITE);
  DWORD code = 1;
  if (!GetExitCodeProcess(process.get(), &code)) code = 1;
  {
    Books& books = Shared();
    std::lock_guard<std::mutex> lock(books.mu);
    books.running.erase(pid);
  }
  LOG_INFO("installer pid %d ended with code %lu", pid, code);
  if (exitCode) *exitCode = code;
  return code == 0 ? InstallerOutcome::kSucceeded : InstallerOutcome::kFailed;
}

bool StartDetached(const std::string& program, const std::vector<std::string>& args, ProcessId* pid,
                   std::string& error) {
  std::wstring wide;
  if (!TryUtf8ToWide(program, wide)) {
    error = "the path is not text";
    return false;
  }
  const std::size_t slash = wide.find_last_of(L"\\/");
  const std::wstring folder = slash == std::wstring::npos ? std::wstring() : wide.substr(0, slash + 1);
  std::wstring line = WindowsCommandLine(args);
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info = {};
  // Out of a job we may run in, where allowed, so that it outlives us whatever starts us.
  const DWORD flags = CREATE_NEW_PROCESS_GROUP | CREATE_DEFAULT_ERROR_MODE;
  BOOL ok = CreateProcessW(wide.c_str(), &line[0], nullptr, nullptr, FALSE, flags | CREATE_BREAKAWAY_FROM_JOB, nullptr,
                           folder.empty() ? nullptr : folder.c_str(), &startup, &info);
  if (!ok && GetLastError() == ERROR_ACCESS_DENIED)
    ok = CreateProcessW(wide.c_str(), &line[0], nullptr, nullptr, FALSE, flags, nullptr,
                        folder.empty() ? nullptr : folder.c_str(), &startup, &info);
  if (!ok) {
    error = "CreateProcessW failed (error " + std::to_string(GetLastError()) + ")";
    return false;
  }
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  if (pid) *pid = static_cast<ProcessId>(info.dwProcessId);
  return true;
}

}  // namespace zk

InstallerOutcome RunInstallerForOutcome(const std::wstring& installerPath, const std::wstring& installFolder,
                                        const std::wstring& progressFile) {
  const std::string path = zk::WideToUtf8(installerPath);
  std::vector<std::string> args = BuildInstallerArguments(installerPath, installFolder, progressFile);
  zk::VerifiedInstallerCopy copy;
  std::string error;
  const zk::SignatureStatus status = zk::MakeVerifiedInstallerCopy(path, zk::InstallerSignerPins(), copy, error);
  if (status != zk::SignatureStatus::kValid) {
    LOG_INFO("installer %s not started: signature %s: %s", path.c_str(), zk::SignatureStatusName(status),
             error.c_str());
    return InstallerOutcome::kNotTrusted;
  }
  // The copy is what runs, under its own name, from its own folder: the installer never sees the path
  // of the file that was checked, which anyone able to write the work folder could change.
  args[0] = copy.Path();
  return zk::RunInJobAndWait(copy.Path(), args, copy.Folder(), nullptr);
}

bool RunInstallerSilently(const std::wstring& installerPath, const std::wstring& installFolder,
                          const std::wstring& progressFile) {
  RunInstallerForOutcome(installerPath, installFolder, progressFile);
  return true;
}

bool FindProcessByName(const std::wstring& exeName, ProcessId& pid) {
  if (exeName.empty()) return false;
  zk::ProcessSnapshot snap;
  if (!zk::TakeSnapshot(snap)) return false;
  for (const auto& [candidate, entry] : snap) {
    if (entry.name != exeName || candidate <= 0) continue;
    zk::UniqueWinHandle process(zk::OpenForQuery(candidate, SYNCHRONIZE));
    if (!process || zk::HasEnded(process.get()) || !zk::InScope(process.get(), candidate, snap)) continue;
    {
      zk::Books& books = zk::Shared();
      std::lock_guard<std::mutex> lock(books.mu);
      books.found[candidate] = zk::StartTimeOf(process.get());
    }
    pid = candidate;
    return true;
  }
  return false;
}

bool KillProcess(ProcessId pid) {
  unsigned long long startTime = 0;
  {
    zk::Books& books = zk::Shared();
    std::lock_guard<std::mutex> lock(books.mu);
    auto it = books.found.find(pid);
    if (it != books.found.end()) startTime = it->second;
  }
  return zk::KillProcessStartedAt(pid, startTime);
}
