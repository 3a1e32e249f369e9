// The install rules that ask the file system on Windows: the folder probe of GetFileAttributesW and
// the elevation of the process token.
#include "Window/InstallRules.h"

#include <windows.h>

#include "base/TextConvert.h"
#include "log/Log.h"
#include "system/SafeFiles.h"

namespace zk {

std::wstring NormaliseInstallPath(const std::wstring& text) {
  if (!text.empty() && (text.back() == L'\\' || text.back() == L'/')) return text;
  return text + L"\\";
}

// "<path>\." has attributes only when <path> is a folder; a folder that is missing under an existing
// parent fails with another error than ERROR_PATH_NOT_FOUND and is accepted (the installer stage
// makes it). An elevated process also demands a folder nobody else can tamper with.
bool IsInstallPathValid(const std::wstring& path) {
  std::wstring p = path;
  if (!p.empty() && (p.back() == L'\\' || p.back() == L'/')) p.pop_back();
  if (RunningElevated()) {
    std::string unsafe;
    if (!IsFolderSafeForRoot(WideToUtf8(p), unsafe)) {
      LOG_INFO("install path refused for an elevated process: %s", unsafe.c_str());
      return false;
    }
  }
  const std::wstring probe = p + L"\\.";
  SetLastError(0);
  if (GetFileAttributesW(probe.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
  return GetLastError() != ERROR_PATH_NOT_FOUND;
}

bool RunningElevated() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  const bool elevated = GetTokenInformation(token, TokenElevation, &elevation, sizeof(elevation), &size) &&
                        elevation.TokenIsElevated != 0;
  CloseHandle(token);
  return elevated;
}

}  // namespace zk
