// The demo installer on Windows: installs the demo product that it carries as a resource.
//
//   zorkan-notes-setup.exe /verysilent /zorkan_down /wait_run /path="DIR" /progress="FILE"
//       Installs the product as DIR\<ZK_DEMO_DIR1>\<ZK_DEMO_DIR2>\<ZK_DEMO_EXE>, writing its percentage
//       ("<n>\n") into FILE as it goes (each value replaces the file atomically). The work is done by
//       a helper process whose image name is "zorkan-download.tmp" (a copy of this program in a
//       folder of its own under the user's temporary folder, removed afterwards); the installer waits
//       for it and exits with its status: 0 installed, 1 failed, 2 bad command line.
//
// The command line is read as the stub writes it (InstallerCommandLine.h), not by the C runtime's
// argv rules. The product is RCDATA resource ZK_DEMO_PRODUCT_RESOURCE of this program; the file is
// signed with Authenticode after it is built, and the signature is no concern of the program itself.
// Diagnostics go to standard error (seen when the program is started from a console or under Wine).
#include <windows.h>
// <windows.h> names its ReplaceFileW ReplaceFile; ours is meant here.
#undef ReplaceFile

#include <cstdint>
#include <string>
#include <thread>

#include "InstallerCommandLine.h"
#include "base/FileUtil.h"
#include "base/TextConvert.h"

namespace {

using zk::demo::InstallerCommandLine;

constexpr const wchar_t* kWorkerName = L"zorkan-download.tmp";
constexpr int kSteps = 20;
constexpr auto kStepDelay = std::chrono::milliseconds(150);  // about three seconds in all

void Say(const std::string& text) {
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if (!err || err == INVALID_HANDLE_VALUE) return;
  const std::string line = "zkdemo-installer: " + text + "\n";
  DWORD written = 0;
  WriteFile(err, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

std::string Utf8(const std::wstring& w) { return zk::WideToUtf8(w); }

std::string LastError() { return "Windows error " + std::to_string(GetLastError()); }

std::wstring ModulePath() {
  std::wstring path(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, &path[0], static_cast<DWORD>(path.size()));
  path.resize(n < path.size() ? n : 0);
  return path;
}

void WriteProgress(const std::wstring& file, int percent) {
  if (file.empty()) return;
  std::string error;
  if (!zk::ReplaceFile(Utf8(file), std::to_string(percent) + "\n", 0644, error))
    Say("cannot write progress: " + error);
}

// The product's bytes inside this program's resources; empty when absent.
std::string ProductBytes() {
  HRSRC res = FindResourceW(nullptr, MAKEINTRESOURCEW(ZK_DEMO_PRODUCT_RESOURCE), MAKEINTRESOURCEW(10) /* RT_RCDATA */);
  HGLOBAL loaded = res ? LoadResource(nullptr, res) : nullptr;
  const void* data = loaded ? LockResource(loaded) : nullptr;
  DWORD size = res ? SizeofResource(nullptr, res) : 0;
  if (!data || size == 0) return {};
  return std::string(static_cast<const char*>(data), size);
}

// The helper process: copies the product into place step by step, reporting progress.
int Work(const InstallerCommandLine& args) {
  WriteProgress(args.progress, 0);
  const std::string product = ProductBytes();
  if (product.empty()) {
    Say("no product inside this installer");
    return 1;
  }
  const std::wstring target = zk::demo::JoinWindowsPath(args.folder, L"" ZK_DEMO_DIR1 L"\\" ZK_DEMO_DIR2);
  if (!zk::CreateFolderTree(Utf8(target))) {
    Say("cannot create " + Utf8(target));
    return 1;
  }
  const std::wstring exe = zk::demo::JoinWindowsPath(target, L"" ZK_DEMO_EXE);
  zk::FileReplacer out;
  std::string error;
  if (!out.Open(Utf8(exe), error)) {
    Say(error);
    return 1;
  }
  std::size_t done = 0;
  for (int step = 1; step <= kSteps; ++step) {
    const std::size_t upto = product.size() * static_cast<std::size_t>(step) / kSteps;
    if (!zk::WriteAll(out.fd(), product.data() + done, upto - done)) {
      Say("copying the product failed");
      return 1;
    }
    done = upto;
    std::this_thread::sleep_for(kStepDelay);
    if (step < kSteps) WriteProgress(args.progress, step * 100 / kSteps - 5);
  }
  if (!out.Commit(0755, error)) {
    Say("cannot finish " + Utf8(exe) + ": " + error);
    return 1;
  }
  WriteProgress(args.progress, 100);
  Say("installed " + Utf8(exe));
  return 0;
}

// A folder of our own under the temporary folder, for the helper's image.
std::wstring MakeHelperFolder() {
  wchar_t temp[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, temp);
  if (n == 0 || n > MAX_PATH) return {};
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    const std::wstring folder = std::wstring(temp) + L"zkdemo-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                                std::to_wstring(GetTickCount() + attempt);
    if (CreateDirectoryW(folder.c_str(), nullptr)) return folder;
    if (GetLastError() != ERROR_ALREADY_EXISTS) return {};
  }
  return {};
}

// The installer proper copies itself to "zorkan-download.tmp", runs that copy as the helper and
// waits for it.
int RunHelper(const std::wstring& commandLine) {
  const std::wstring folder = MakeHelperFolder();
  if (folder.empty()) {
    Say("cannot make a folder for the helper: " + LastError());
    return 1;
  }
  const std::wstring image = folder + L"\\" + kWorkerName;
  int code = 1;
  if (!CopyFileW(ModulePath().c_str(), image.c_str(), TRUE)) {
    Say("cannot copy the helper: " + LastError());
  } else {
    std::wstring line = L"\"" + image + L"\" " + zk::demo::ArgumentsOf(commandLine) + L" /worker";
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(image.c_str(), &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
      Say("cannot start the helper: " + LastError());
    } else {
      WaitForSingleObject(pi.hProcess, INFINITE);
      DWORD exit = 1;
      if (GetExitCodeProcess(pi.hProcess, &exit)) code = static_cast<int>(exit);
      CloseHandle(pi.hThread);
      CloseHandle(pi.hProcess);
    }
    // The image may stay mapped for a moment after its process has ended.
    for (int i = 0; i < 50 && !DeleteFileW(image.c_str()); ++i) Sleep(100);
  }
  RemoveDirectoryW(folder.c_str());
  return code;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  const std::wstring commandLine = GetCommandLineW();
  const InstallerCommandLine args = zk::demo::ParseInstallerCommandLine(commandLine);
  for (const auto& other : args.unknown) Say("ignoring unknown argument " + Utf8(other));
  if (!zk::demo::IsAbsoluteWindowsPath(args.folder)) {
    Say("usage: /verysilent /zorkan_down /wait_run /path=\"DIR\" /progress=\"FILE\" (DIR absolute)");
    return 2;
  }
  if (args.worker) return Work(args);
  return RunHelper(commandLine);
}
