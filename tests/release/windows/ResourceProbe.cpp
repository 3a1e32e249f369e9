// A small Windows program (GUI subsystem, like the stub) that carries the stub's resource script and
// reports what Windows itself finds in its own file: the manifest, the icon group, the version
// information as Explorer's Details tab reads it, and the RCDATA resources 104-107 (absent until
// zkres brands the file). One line per finding on standard output; exit code 0 when the resources
// of the resource script are all there.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

void Out(const std::string& line) {
  HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD written = 0;
  std::string text = line + "\n";
  if (h && h != INVALID_HANDLE_VALUE) WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

std::string Narrow(const wchar_t* w) {
  if (!w) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, w, -1, &s[0], n, nullptr, nullptr);
  if (!s.empty()) s.pop_back();
  return s;
}

DWORD ResourceSize(const wchar_t* type, int id) {
  HRSRC r = FindResourceW(nullptr, MAKEINTRESOURCEW(id), type);
  return r ? SizeofResource(nullptr, r) : 0;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  bool ok = true;
  DWORD manifest = ResourceSize(RT_MANIFEST, 1);
  Out("manifest " + std::to_string(manifest));
  // The icon group names its images; Windows picks one for a size (the shell draws PNG images, Wine's
  // LoadImage does not, so the check stops at finding the image).
  bool icon = false;
  if (HRSRC group = FindResourceW(nullptr, MAKEINTRESOURCEW(101), RT_GROUP_ICON)) {
    HGLOBAL g = LoadResource(nullptr, group);
    auto* dir = g ? static_cast<BYTE*>(LockResource(g)) : nullptr;
    int image = dir ? LookupIconIdFromDirectoryEx(dir, TRUE, 32, 32, LR_DEFAULTCOLOR) : 0;
    icon = image && ResourceSize(RT_ICON, image);
  }
  Out(std::string("icon 101 ") + (icon ? "found" : "missing"));
  ok = ok && manifest && icon;
  for (int id = 104; id <= 107; ++id) {
    DWORD size = ResourceSize(RT_RCDATA, id);
    if (size) Out("rcdata " + std::to_string(id) + " " + std::to_string(size));
  }
  ok = ok && ResourceSize(RT_RCDATA, 106);

  wchar_t path[MAX_PATH];
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeW(path, &ignored);
  std::string info(size, '\0');
  if (size && GetFileVersionInfoW(path, 0, size, &info[0])) {
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT len = 0;
    if (VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &len) && fixed) {
      char v[64];
      std::snprintf(v, sizeof v, "%u.%u.%u.%u", unsigned(HIWORD(fixed->dwFileVersionMS)),
                    unsigned(LOWORD(fixed->dwFileVersionMS)), unsigned(HIWORD(fixed->dwFileVersionLS)),
                    unsigned(LOWORD(fixed->dwFileVersionLS)));
      Out(std::string("version ") + v);
    }
    for (const wchar_t* key : {L"ProductName", L"ProductVersion", L"CompanyName", L"FileDescription"}) {
      wchar_t* value = nullptr;
      std::wstring q = std::wstring(L"\\StringFileInfo\\040904b0\\") + key;
      if (VerQueryValueW(info.data(), q.c_str(), reinterpret_cast<void**>(&value), &len) && value)
        Out(Narrow(key) + " " + Narrow(value));
      else
        ok = false;
    }
  } else {
    Out("no version information");
    ok = false;
  }
  return ok ? 0 : 1;
}
