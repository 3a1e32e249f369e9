// Process launch, lookup and forced termination on Windows. The programs started are copies of
// zk_process_driver.exe (tests/system/driver/ProcessDriver_win.cpp) under names of the test's own.
#include <windows.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "CommandLineCases.h"
#include "base/FileUtil.h"
#include "base/TextConvert.h"
#include "support/TestFiles.h"
#include "support/server/TestCerts.h"
#include "system/ProcessServices_win.h"

namespace {

namespace fs = std::filesystem;

struct TempDir {
  TempDir() : path(zk::test::MakeTempFolder("zk-process")) {}
  ~TempDir() { zk::test::RemoveTree(path); }
  std::string operator/(const std::string& name) const { return path + "\\" + name; }
  std::string path;
};

// A copy of the driver named `name` in `dir`; its path.
std::string Driver(const TempDir& dir, const std::string& name) {
  const std::string to = dir / name;
  fs::copy_file(fs::u8path(zk::ProgramFolder() + "\\zk_process_driver.exe"), fs::u8path(to),
                fs::copy_options::overwrite_existing);
  return to;
}

// Whether the process `pid` has ended (or is gone) within `ms` milliseconds.
bool EndsWithin(ProcessId pid, DWORD ms) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (!h) return true;
  const bool ended = WaitForSingleObject(h, ms) == WAIT_OBJECT_0;
  CloseHandle(h);
  return ended;
}

// Waits (generously) until `file` holds something; its content.
std::string WaitForFile(const std::string& file) {
  for (int i = 0; i < 600; ++i) {
    std::string text = zk::test::ReadAll(fs::u8path(file));
    if (!text.empty()) return text;
    Sleep(50);
  }
  return {};
}

std::string Tag() { return std::to_string(GetCurrentProcessId()); }

// The same command lines as the portable test, split again by Windows's own parser and by the C
// runtime of a started program.
TEST(ProcessServicesOnWindows, CommandLinesGiveBackTheirArguments) {
  for (const auto& c : zk::test::CommandLineCases()) {
    SCOPED_TRACE(c.what);
    int count = 0;
    LPWSTR* split = CommandLineToArgvW(zk::WindowsCommandLine(c.args).c_str(), &count);
    ASSERT_NE(split, nullptr);
    std::vector<std::string> back;
    for (int i = 0; i < count; ++i) back.push_back(zk::WideToUtf8(split[i]));
    LocalFree(split);
    EXPECT_EQ(back, c.args);
  }
  TempDir dir;
  const std::string program = Driver(dir, "zk-args.exe");
  const std::string out = dir / "args.out";
  std::vector<std::string> args = {program, "args", out};
  for (const auto& c : zk::test::CommandLineCases()) args.insert(args.end(), c.args.begin() + 1, c.args.end());
  unsigned long code = 99;
  EXPECT_EQ(zk::RunInJobAndWait(program, args, dir.path, &code), InstallerOutcome::kSucceeded);
  EXPECT_EQ(code, 0u);
  std::string expected;
  for (const auto& a : args) expected += a + '\0';
  EXPECT_EQ(zk::test::ReadAll(fs::u8path(out)), expected);
}

TEST(ProcessServicesOnWindows, InstallerRunReportsHowItEnded) {
  TempDir dir;
  const std::string program = Driver(dir, "zk-run.exe");
  zk::test::WriteAll(fs::u8path(dir / "not-a-program.exe"), "MZ but nothing more");
  struct Case {
    const char* what;
    std::string program;
    std::vector<std::string> args;
    InstallerOutcome outcome;
    unsigned long code;
  } cases[] = {
      {"exit 0", program, {program, "exit", "0"}, InstallerOutcome::kSucceeded, 0},
      {"exit 3", program, {program, "exit", "3"}, InstallerOutcome::kFailed, 3},
      {"missing", dir / "missing.exe", {"missing.exe"}, InstallerOutcome::kNotStarted, 99},
      {"not a program", dir / "not-a-program.exe", {"x"}, InstallerOutcome::kNotStarted, 99},
      {"a folder", dir.path, {"x"}, InstallerOutcome::kNotStarted, 99},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    unsigned long code = 99;
    EXPECT_EQ(zk::RunInJobAndWait(c.program, c.args, dir.path, &code), c.outcome);
    EXPECT_EQ(code, c.code);
  }
}

TEST(ProcessServicesOnWindows, FindsOurProcessesByExactNameLowestPidFirst) {
  TempDir dir;
  const std::string name = "zk-find-" + Tag() + ".exe";
  const std::string program = Driver(dir, name);
  ProcessId a = 0, b = 0;
  std::string error;
  ASSERT_TRUE(zk::StartDetached(program, {program, "sleep", "60000"}, &a, error)) << error;
  ASSERT_TRUE(zk::StartDetached(program, {program, "sleep", "60000"}, &b, error)) << error;
  struct Case {
    std::string name;
    ProcessId expected;  // 0: not found
  } cases[] = {
      {name, std::min(a, b)},                      // two with one name: the first in pid order
      {"zk-find-" + Tag() + ".ex", 0},             // exact, not a prefix
      {"ZK-FIND-" + Tag() + ".EXE", 0},            // case-sensitive
      {"zk-find-" + Tag(), 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessId found = 0;
    EXPECT_EQ(FindProcessByName(zk::Utf8ToWide(c.name), found), c.expected != 0);
    if (c.expected != 0) {
      EXPECT_EQ(found, c.expected);
    }
  }
  // The found process is the one ended; the other keeps running and is found next.
  ProcessId first = 0;
  ASSERT_TRUE(FindProcessByName(zk::Utf8ToWide(name), first));
  EXPECT_TRUE(KillProcess(first));
  EXPECT_TRUE(EndsWithin(first, 10000));
  ProcessId next = 0;
  ASSERT_TRUE(FindProcessByName(zk::Utf8ToWide(name), next));
  EXPECT_EQ(next, std::max(a, b));
  EXPECT_FALSE(EndsWithin(next, 0));
  EXPECT_TRUE(KillProcess(next));
  EXPECT_TRUE(EndsWithin(next, 10000));
  EXPECT_FALSE(FindProcessByName(zk::Utf8ToWide(name), next));
}

// A process we did not start is neither found nor ended: the system's own processes run beside us.
TEST(ProcessServicesOnWindows, SeesOnlyProcessesWeStarted) {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  ASSERT_NE(snap, INVALID_HANDLE_VALUE);
  PROCESSENTRY32W entry;
  entry.dwSize = sizeof(entry);
  const ProcessId self = static_cast<ProcessId>(GetCurrentProcessId());
  std::vector<std::pair<std::wstring, ProcessId>> others;
  for (BOOL more = Process32FirstW(snap, &entry); more; more = Process32NextW(snap, &entry)) {
    const auto pid = static_cast<ProcessId>(entry.th32ProcessID);
    if (pid != self && pid > 0 && entry.th32ParentProcessID != GetCurrentProcessId()) others.emplace_back(entry.szExeFile, pid);
  }
  CloseHandle(snap);
  ASSERT_FALSE(others.empty()) << "no other process to look for";
  for (const auto& [name, pid] : others) {
    SCOPED_TRACE(zk::WideToUtf8(name));
    ProcessId found = 0;
    EXPECT_FALSE(FindProcessByName(name, found)) << found;
    EXPECT_FALSE(zk::IsProcessInScope(pid));
    EXPECT_FALSE(KillProcess(pid));
  }
  EXPECT_FALSE(KillProcess(0));
  EXPECT_FALSE(KillProcess(-1));
}

// The pid found is ended only while it names the process found: another start time is refused. A
// found process that has ended in between still counts as ended.
TEST(ProcessServicesOnWindows, KillChecksTheStartTimeOfTheProcessFound) {
  TempDir dir;
  const std::string name = "zk-start-" + Tag() + ".exe";
  const std::string program = Driver(dir, name);
  ProcessId pid = 0;
  std::string error;
  ASSERT_TRUE(zk::StartDetached(program, {program, "sleep", "60000"}, &pid, error)) << error;
  const unsigned long long started = zk::ProcessStartTime(pid);
  ASSERT_NE(started, 0u);
  EXPECT_FALSE(zk::KillProcessStartedAt(pid, started + 1));
  EXPECT_FALSE(zk::KillProcessStartedAt(pid, started - 1));
  EXPECT_FALSE(EndsWithin(pid, 0));
  EXPECT_TRUE(zk::KillProcessStartedAt(pid, started));
  EXPECT_TRUE(EndsWithin(pid, 10000));

  // Found, then ended by itself while we still hold it (so the pid is not reused): still true.
  ASSERT_TRUE(zk::StartDetached(program, {program, "sleep", "1000"}, &pid, error)) << error;
  HANDLE held = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  ASSERT_NE(held, nullptr);
  ProcessId found = 0;
  ASSERT_TRUE(FindProcessByName(zk::Utf8ToWide(name), found));
  EXPECT_EQ(found, pid);
  ASSERT_EQ(WaitForSingleObject(held, 30000), WAIT_OBJECT_0);
  EXPECT_TRUE(KillProcess(pid));
  CloseHandle(held);
}

// What the installer leaves running stays in its job: it is found after the installer has ended, and
// ending a running installer ends everything it started.
TEST(ProcessServicesOnWindows, TheInstallersJobHoldsWhatItStarts) {
  TempDir dir;
  const std::string installer = Driver(dir, "zk-installer-" + Tag() + ".exe");
  const std::string helperName = "zk-helper-" + Tag() + ".exe";
  const std::string helper = Driver(dir, helperName);

  // The installer starts a helper and ends; the helper's parent is gone, the job keeps it ours.
  unsigned long code = 99;
  ASSERT_EQ(zk::RunInJobAndWait(installer, {installer, "helper", dir / "left.pid", helper, "60000"}, dir.path, &code),
            InstallerOutcome::kSucceeded);
  const ProcessId left = std::stoi(WaitForFile(dir / "left.pid"));
  ProcessId found = 0;
  ASSERT_TRUE(FindProcessByName(zk::Utf8ToWide(helperName), found));
  EXPECT_EQ(found, left);
  EXPECT_TRUE(KillProcess(found));
  EXPECT_TRUE(EndsWithin(left, 10000));

  // A running installer ended through KillProcess takes its helper with it.
  auto run = std::async(std::launch::async, [&] {
    unsigned long ended = 99;
    InstallerOutcome outcome =
        zk::RunInJobAndWait(installer, {installer, "helper-wait", dir / "kept.pid", helper, "60000"}, dir.path, &ended);
    return std::make_pair(outcome, ended);
  });
  const ProcessId kept = std::stoi(WaitForFile(dir / "kept.pid"));
  ProcessId running = 0;
  ASSERT_TRUE(FindProcessByName(zk::Utf8ToWide("zk-installer-" + Tag() + ".exe"), running));
  EXPECT_TRUE(KillProcess(running));
  ASSERT_EQ(run.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const auto [outcome, ended] = run.get();
  EXPECT_EQ(outcome, InstallerOutcome::kFailed);
  EXPECT_EQ(ended, 1u);
  EXPECT_TRUE(EndsWithin(kept, 10000));
  EXPECT_FALSE(FindProcessByName(zk::Utf8ToWide(helperName), found));
}

TEST(ProcessServicesOnWindows, LaunchStartsOnlyAProgramThatIsThere) {
  TempDir dir;
  const std::string name = "zk-launch-" + Tag() + ".exe";
  const std::string program = Driver(dir, name);
  EXPECT_FALSE(LaunchProgram(zk::Utf8ToWide(dir / "missing.exe"), true));
  EXPECT_FALSE(LaunchProgram(zk::Utf8ToWide(dir.path), true));
  EXPECT_FALSE(LaunchProgram(L"relative\\program.exe", true));
  EXPECT_FALSE(LaunchProgram(L"\\\\?\\C:\\Windows\\notepad.exe", true));
  EXPECT_FALSE(LaunchProgram(L"", false));
  // Started with no arguments, the driver ends at once with its usage code; it was ours meanwhile.
  EXPECT_TRUE(LaunchProgram(zk::Utf8ToWide(program), true));
}

TEST(ProcessServicesOnWindows, OpenUrlRefusesWhatIsNotAWebAddress) {
  for (const wchar_t* url : {L"file:///C:/Windows/win.ini", L"C:\\Windows\\notepad.exe", L"javascript:alert(1)",
                             L"", L"https://", L"mailto:a@b.c"}) {
    EXPECT_FALSE(OpenUrl(nullptr, url)) << zk::WideToUtf8(url);
  }
}

}  // namespace
