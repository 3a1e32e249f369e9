/*
 * Implements SystemInfo on Windows through the shell, the UI language call, the registry via
 * ValueStore, GetNativeSystemInfo, the version-information API and BCrypt. GetFileVersion and
 * GetFileDescription share ReadVersionInfo to load a file's version block and FixedInfo to check
 * its fixed part. The version numbers come from that fixed part; the description comes from the
 * 040904b0 string table.
 */
#include "system/SystemInfo.h"

// clang-format off
#include <windows.h>
#include <bcrypt.h>
#include <shlobj.h>
// clang-format on

#include <cstdio>
#include <vector>

#include "base/TextConvert.h"
#include "system/ValueStore.h"

namespace {

// The version information of a file, or nothing when it has none.
bool ReadVersionInfo(const std::wstring& path, std::vector<unsigned char>& info) {
  // A size of zero means no version information could be read. Otherwise the buffer is sized
  // exactly for GetFileVersionInfoW.
  DWORD ignored = 0;
  DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), &ignored);
  if (size == 0) return false;
  info.assign(size, 0);
  return ::GetFileVersionInfoW(path.c_str(), 0, size, info.data()) != 0;
}

const VS_FIXEDFILEINFO* FixedInfo(std::vector<unsigned char>& info) {
  void* data = nullptr;
  UINT length = 0;
  // Querying "\" returns the root fixed block. It must be at least sizeof(VS_FIXEDFILEINFO) long
  // and carry the expected signature, or the result is null.
  if (!::VerQueryValueW(info.data(), L"\\", &data, &length) || !data || length < sizeof(VS_FIXEDFILEINFO))
    return nullptr;
  const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(data);
  return fixed->dwSignature == 0xFEEF04BD ? fixed : nullptr;
}

}  // namespace

std::wstring GetProgFilesFolder() {
  // The 32-bit build gets the 32-bit Program Files folder on a 64-bit system, as the shell gives it.
  wchar_t* folder = nullptr;
  std::wstring result;
  // A failed call or a null or empty path gives an empty string. CoTaskMemFree runs on every path
  // and accepts null.
  if (::SHGetKnownFolderPath(FOLDERID_ProgramFiles, 0, nullptr, &folder) == S_OK && folder && *folder) {
    result = folder;
    if (result.back() != L'\\') result += L'\\';
  }
  ::CoTaskMemFree(folder);
  return result;
}

std::wstring GetUiLanguageCode() {
  // The UI language identifier is returned as a decimal number.
  return std::to_wstring(static_cast<int>(::GetUserDefaultUILanguage()));
}

std::wstring GetOsProductName() {
  std::string name;
  if (!zk::ValueStore("HKEY_LOCAL_MACHINE")
           .ReadString("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "ProductName", name))
    return std::wstring();
  std::wstring wide;
  // The registry value is converted from UTF-8; a failed conversion gives an empty string.
  return zk::TryUtf8ToWide(name, wide) ? wide : std::wstring();
}

bool Is64BitWindows() {
  using NativeInfo = void(WINAPI*)(LPSYSTEM_INFO);
  // GetNativeSystemInfo is looked up at run time, so a system without it reads as not 64-bit. The
  // native call reports the machine's architecture even to a 32-bit process.
  HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
  if (!kernel) return false;
  auto native = reinterpret_cast<NativeInfo>(
      reinterpret_cast<void (*)()>(::GetProcAddress(kernel, "GetNativeSystemInfo")));
  if (!native) return false;
  SYSTEM_INFO info{};
  native(&info);
  return info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64 ||
         info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_IA64;
}

std::wstring GetFileVersion(const std::wstring& path) {
  std::vector<unsigned char> info;
  if (!ReadVersionInfo(path, info)) return std::wstring();
  void* table = nullptr;
  UINT length = 0;
  if (!::VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation", &table, &length) || !table || length < 4)
    return std::wstring();
  const VS_FIXEDFILEINFO* fixed = FixedInfo(info);
  if (!fixed) return std::wstring();
  wchar_t text[64];
  std::swprintf(text, 64, L"%u.%u.%u.%u", static_cast<unsigned>(HIWORD(fixed->dwFileVersionMS)),
                static_cast<unsigned>(LOWORD(fixed->dwFileVersionMS)),
                static_cast<unsigned>(HIWORD(fixed->dwFileVersionLS)),
                static_cast<unsigned>(LOWORD(fixed->dwFileVersionLS)));
  return text;
}

std::wstring GetFileDescription(const std::wstring& path) {
  std::vector<unsigned char> info;
  // FixedInfo is called only to require a valid fixed part; its result is not used further.
  if (!ReadVersionInfo(path, info) || !FixedInfo(info)) return std::wstring();
  void* text = nullptr;
  UINT chars = 0;
  if (!::VerQueryValueW(info.data(), L"\\StringFileInfo\\040904b0\\FileDescription", &text, &chars) || !text)
    return std::wstring();
  // chars is taken as a count of wide characters. Cutting at the first NUL drops any terminator
  // counted in it.
  std::wstring description(static_cast<const wchar_t*>(text), chars);
  auto nul = description.find(L'\0');
  if (nul != std::wstring::npos) description.resize(nul);
  return description;
}

bool GetFreeSpaceMB(const std::wstring& path, std::uint32_t& megabytes) {
  // An empty path or an embedded NUL is refused, since c_str() would end the path early. free is
  // the volume's total free bytes, not the caller's quota: 5 GiB free gives 5120.
  if (path.empty() || path.find(L'\0') != std::wstring::npos) return false;
  ULARGE_INTEGER available, total, free;
  if (!::GetDiskFreeSpaceExW(path.c_str(), &available, &total, &free)) return false;
  megabytes = static_cast<std::uint32_t>(free.QuadPart >> 20);
  return true;
}

bool FileExists(const std::wstring& path) {
  FILE* f = ::_wfopen(path.c_str(), L"rt");
  if (!f) return false;
  std::fclose(f);
  return true;
}

std::string GetFileMd5(const std::wstring& path) {
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::string();
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  unsigned char digest[16];
  // Each BCrypt step runs only while ok holds. Reading stops at end of file or on a read error,
  // leaving the digest of the bytes read so far. The handles are released before the result is
  // checked.
  bool ok = BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_MD5_ALGORITHM, nullptr, 0)) &&
            BCRYPT_SUCCESS(::BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0));
  unsigned char buffer[4096];
  for (DWORD got = 0; ok && ::ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0;) {
    ok = BCRYPT_SUCCESS(::BCryptHashData(hash, buffer, got, 0));
  }
  ok = ok && BCRYPT_SUCCESS(::BCryptFinishHash(hash, digest, sizeof digest, 0));
  if (hash) ::BCryptDestroyHash(hash);
  if (algorithm) ::BCryptCloseAlgorithmProvider(algorithm, 0);
  ::CloseHandle(file);
  if (!ok) return std::string();
  // The 16-byte MD5 digest becomes 32 lower-case hexadecimal digits, high nibble first.
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}
