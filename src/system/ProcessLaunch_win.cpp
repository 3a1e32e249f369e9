// Starting the installed product and opening addresses on Windows.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>

#include "base/TextConvert.h"
#include "log/Log.h"
#include "system/ProcessServices_win.h"

namespace {

// A full path on a drive ("C:\...") or a share ("\\server\share\..."), not a device path.
bool IsAbsoluteWindowsPath(const std::wstring& path) {
  if (path.size() >= 3 && path[1] == L':' && (path[2] == L'\\' || path[2] == L'/'))
    return (path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z');
  return path.size() > 2 && path[0] == L'\\' && path[1] == L'\\' && path[2] != L'?' && path[2] != L'.';
}

// Whether this process is elevated with a split token, that is, has a token without its elevation to
// run the product with (an administrator with UAC off, or a process never elevated, has none).
bool HoldsDroppableElevation() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION_TYPE type = TokenElevationTypeDefault;
  DWORD size = 0;
  const bool ok = GetTokenInformation(token, TokenElevationType, &type, sizeof(type), &size);
  CloseHandle(token);
  return ok && type == TokenElevationTypeFull;
}

// Starts `path` as the interactive user without our elevation through the system's
// WdcRunTaskAsInteractiveUser (wdc.dll, Windows 10 and later). False with `error` where that is not
// possible.
bool RunAsInteractiveUser(const std::wstring& path, std::string& error) {
  HMODULE wdc = LoadLibraryExW(L"wdc.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!wdc) {
    error = "wdc.dll is not there (error " + std::to_string(GetLastError()) + ")";
    return false;
  }
  using RunTask = HRESULT(WINAPI*)(LPCWSTR, LPCWSTR, DWORD);
  auto run = reinterpret_cast<RunTask>(reinterpret_cast<void*>(GetProcAddress(wdc, "WdcRunTaskAsInteractiveUser")));
  HRESULT hr = run ? run(path.c_str(), nullptr, 57) : E_NOTIMPL;
  FreeLibrary(wdc);
  if (FAILED(hr)) {
    error = "WdcRunTaskAsInteractiveUser failed (0x" + [hr] {
      char text[16];
      std::snprintf(text, sizeof(text), "%08lx", static_cast<unsigned long>(hr));
      return std::string(text);
    }() + ")";
    return false;
  }
  return true;
}

}  // namespace

bool LaunchProgram(const std::wstring& path, bool asAdmin) {
  const std::string program = zk::WideToUtf8(path);
  if (!IsAbsoluteWindowsPath(path)) {
    LOG_INFO("not launching %s: not an absolute path", program.c_str());
    return false;
  }
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    LOG_INFO("not launching %s: no such program", program.c_str());
    return false;
  }
  std::string error;
  if (!asAdmin && HoldsDroppableElevation()) {
    // The product is not to run with our administrator rights: as the interactive user, or not at all.
    if (!RunAsInteractiveUser(path, error)) {
      LOG_INFO("not launching %s: it is not to run elevated, and it cannot be started without: %s", program.c_str(),
               error.c_str());
      return false;
    }
    LOG_INFO("launched %s as the interactive user", program.c_str());
    return true;
  }
  ProcessId pid = 0;
  if (!zk::StartDetached(program, {program}, &pid, error)) {
    LOG_INFO("launching %s failed: %s", program.c_str(), error.c_str());
    return false;
  }
  LOG_INFO("launched %s, pid %d", program.c_str(), pid);
  return true;
}

bool OpenUrl(void* window, const std::wstring& url) {
  std::string address;
  // Only web addresses: the shell would also run a local file, a "file:" page or any other handler
  // the system knows, and these addresses come from configuration, the feed and the network.
  if (!zk::TryWideToUtf8(url, address) || !zk::IsOpenableUrl(address)) {
    LOG_INFO("not opening \"%s\": not an http or https address", zk::WideToUtf8(url).c_str());
    return false;
  }
  const auto result = reinterpret_cast<INT_PTR>(
      ShellExecuteW(static_cast<HWND>(window), L"open", url.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (result <= 32) {
    LOG_INFO("opening %s failed (error %ld)", address.c_str(), static_cast<long>(result));
    return false;
  }
  LOG_INFO("opening %s", address.c_str());
  return true;
}
