// The signed Windows demo installer, run the way the stub runs it: the application named separately
// and the command line exactly as the stub writes it (a blank first, no program name, the folder's
// final backslash before its closing quote). It installs the product below the folder, reports
// progress up to 100 and does its work in a process named "zorkan-download.tmp", which it removes
// afterwards.
#include <gtest/gtest.h>
#include <windows.h>
#include <tlhelp32.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "support/TestFiles.h"
#include "support/server/TestCerts.h"

namespace {

namespace fs = std::filesystem;

const fs::path kBin = fs::u8path(ZK_BIN_DIR);

struct InstallerRun {
  DWORD pid = 0;
  DWORD exitCode = 9999;
  bool sawHelper = false;     // a process "zorkan-download.tmp" while the installer ran
  std::set<int> percentages;  // values read from the progress file while it ran
};

bool HelperRunning() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return false;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  bool found = false;
  for (BOOL ok = Process32FirstW(snap, &entry); ok && !found; ok = Process32NextW(snap, &entry))
    found = lstrcmpW(entry.szExeFile, L"zorkan-download.tmp") == 0;
  CloseHandle(snap);
  return found;
}

// Runs `program` with `commandLine` as the stub does and watches it until it ends (at most two
// minutes: a generous bound for a program that takes about three seconds).
InstallerRun RunAsStub(const fs::path& program, std::wstring commandLine, const fs::path& progress) {
  InstallerRun run;
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(program.wstring().c_str(), &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &si, &pi)) {
    ADD_FAILURE() << "cannot start " << program.u8string() << ": " << GetLastError();
    return run;
  }
  run.pid = pi.dwProcessId;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (WaitForSingleObject(pi.hProcess, 20) == WAIT_TIMEOUT && std::chrono::steady_clock::now() < deadline) {
    run.sawHelper = run.sawHelper || HelperRunning();
    const std::string text = zk::test::ReadAll(progress);
    if (!text.empty()) run.percentages.insert(std::atoi(text.c_str()));
  }
  if (WaitForSingleObject(pi.hProcess, 0) == WAIT_TIMEOUT) {
    ADD_FAILURE() << "the installer did not end";
    TerminateProcess(pi.hProcess, 1);
  }
  GetExitCodeProcess(pi.hProcess, &run.exitCode);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return run;
}

// Whether a folder of the helper of installer process `pid` is left under the temporary folder.
bool HelperFolderLeft(DWORD pid) {
  const std::string prefix = "zkdemo-" + std::to_string(pid) + "-";
  for (const auto& entry : fs::directory_iterator(fs::temp_directory_path()))
    if (entry.path().filename().u8string().rfind(prefix, 0) == 0) return true;
  return false;
}

std::wstring StubLine(const std::wstring& folder, const std::wstring& progress) {
  return L" /verysilent /zorkan_down /wait_run /path=\"" + folder + L"\" /progress=\"" + progress + L"\"";
}

// The product's own report: "--info" prints its name and the domain token.
std::string ProductInfo(const fs::path& exe) {
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &sa, 0)) return "(no pipe)";
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = writeEnd;
  si.hStdError = writeEnd;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  PROCESS_INFORMATION pi{};
  std::wstring line = L"\"" + exe.wstring() + L"\" --info";
  std::string out;
  if (CreateProcessW(exe.wstring().c_str(), &line[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    CloseHandle(writeEnd);
    writeEnd = nullptr;
    char buf[512];
    DWORD got = 0;
    while (ReadFile(readEnd, buf, sizeof(buf), &got, nullptr) && got > 0) out.append(buf, got);
    WaitForSingleObject(pi.hProcess, INFINITE);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
  if (writeEnd) CloseHandle(writeEnd);
  CloseHandle(readEnd);
  return out;
}

class DemoInstallerOnWindows : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::u8path(zk::test::MakeTempFolder("zk-demo-installer"));
    ASSERT_FALSE(dir_.empty());
  }
  fs::path dir_;
  const fs::path installer_ = kBin / "zorkan-notes-setup.exe";
};

// The same arguments quoted for the C runtime's parser, as a launcher that quotes each argument
// writes them (the program's path first, the backslash before a closing quote doubled).
std::wstring RuntimeLine(const fs::path& program, const std::wstring& folder, const std::wstring& progress) {
  return L"\"" + program.wstring() + L"\" /verysilent /zorkan_down /wait_run \"/path=" + folder + L"\\\\\" \"/progress=" +
         progress + L"\"";
}

class DemoInstallerLinesOnWindows : public DemoInstallerOnWindows, public testing::WithParamInterface<bool> {};

TEST_P(DemoInstallerLinesOnWindows, InstallsBelowTheFolderWithProgressAndItsHelper) {
  const fs::path folder = dir_ / "Program Files";
  const fs::path progress = dir_ / "work" / "temp.progress";
  fs::create_directories(progress.parent_path());
  // The folder as the stub passes it: with its final backslash.
  const std::wstring line = GetParam() ? RuntimeLine(installer_, folder.wstring(), progress.wstring())
                                       : StubLine(folder.wstring() + L"\\", progress.wstring());
  const InstallerRun run = RunAsStub(installer_, line, progress);

  EXPECT_EQ(run.exitCode, 0u);
  EXPECT_TRUE(run.sawHelper) << "no process named zorkan-download.tmp while the installer ran";
  EXPECT_EQ(zk::test::ReadAll(progress), "100\n");
  for (int p : run.percentages) EXPECT_TRUE(p >= 0 && p <= 100) << p;
  const fs::path product = folder / "Zorkan" / "Notes" / "zorkan-notes.exe";
  ASSERT_TRUE(fs::exists(product));
  EXPECT_EQ(zk::test::ReadAll(product), zk::test::ReadAll(kBin / "zkdemo-product.exe"));
  // The helper's copy and its folder under the temporary folder are gone.
  EXPECT_FALSE(HelperFolderLeft(run.pid));

  // The installed product reads the token the stub leaves beside it (UTF-8, as the stub writes it).
  zk::test::WriteAll(product.parent_path() / "domain", "com_\xc3\xa9t\xc3\xa9");
  EXPECT_EQ(ProductInfo(product), "Zorkan Notes\ncom_\xc3\xa9t\xc3\xa9\n");
}

INSTANTIATE_TEST_SUITE_P(Forms, DemoInstallerLinesOnWindows, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "QuotedForTheRuntime" : "AsTheStubWritesIt");
                         });

TEST_F(DemoInstallerOnWindows, RefusesAFolderThatIsNotAbsolute) {
  const fs::path progress = dir_ / "temp.progress";
  struct Case {
    const char* what;
    std::wstring line;
  };
  const Case cases[] = {
      {"relative folder", StubLine(L"relative\\", progress.wstring())},
      {"drive-relative folder", StubLine(L"C:relative", progress.wstring())},
      {"no folder", L" /verysilent /progress=\"" + progress.wstring() + L"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const InstallerRun run = RunAsStub(installer_, c.line, progress);
    EXPECT_EQ(run.exitCode, 2u);
    EXPECT_FALSE(fs::exists(progress));
  }
}

}  // namespace
