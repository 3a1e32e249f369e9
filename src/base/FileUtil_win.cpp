// The file helpers on Windows: UTF-8 paths become wide text for the Win32 file interface; file
// descriptors are the C runtime's, over handles opened here. The portable parts are in FileUtil.cpp.
#include "base/FileUtil.h"

// <windows.h> comes first: the other Win32 headers rely on its definitions.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/TextConvert.h"
#include "base/UniqueHandle.h"

namespace zk {
namespace {

std::wstring Wide(const std::string& path) { return Utf8ToWide(path); }

// The system's text for the last Win32 error, after `step`.
std::string Reason(const std::string& step, DWORD code = GetLastError()) {
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring message = n && text ? std::wstring(text, n) : std::wstring();
  if (text) LocalFree(text);
  while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n' || message.back() == L' '))
    message.pop_back();
  if (message.empty()) message = L"error " + std::to_wstring(code);
  return step + ": " + WideToUtf8(message);
}

struct HandleCloser {
  void operator()(HANDLE h) const { CloseHandle(h); }
};
using UniqueWinHandle = UniqueHandle<HANDLE, HandleCloser, nullptr>;

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

}  // namespace

void CloseFd(int fd) { _close(fd); }

bool WriteAll(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const unsigned chunk = size > (1u << 30) ? (1u << 30) : static_cast<unsigned>(size);
    const int n = _write(fd, p, chunk);
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;
      return false;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Reads at an offset through the handle under the descriptor (an OVERLAPPED offset on a handle opened
// for synchronous use). Such a read also moves the handle's position, which pread leaves alone: the
// position is put back afterwards, so that writes go on where they were (one thread per descriptor).
bool ReadAllAt(int fd, void* out, std::size_t size, std::uint64_t offset) {
  const auto h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return false;
  }
  LARGE_INTEGER position{};
  const LARGE_INTEGER zero{};
  if (!SetFilePointerEx(h, zero, &position, FILE_CURRENT)) {
    errno = EIO;
    return false;
  }
  ScopeGuard restore([h, position] { SetFilePointerEx(h, position, nullptr, FILE_BEGIN); });
  auto* p = static_cast<char*>(out);
  while (size > 0) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    const DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
    DWORD n = 0;
    if (!ReadFile(h, p, chunk, &n, &at)) {
      errno = EIO;  // ERROR_HANDLE_EOF included: the file ends before the range does
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    p += n;
    size -= n;
    offset += n;
  }
  return true;
}

bool ReadWholeFile(const std::string& path, std::string& out, std::string& error) {
  // A folder cannot be opened this way (that needs FILE_FLAG_BACKUP_SEMANTICS), so only files pass.
  UniqueWinHandle file(CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) {
    file.release();
    error = Reason("cannot open " + path);
    return false;
  }
  if (GetFileType(file.get()) != FILE_TYPE_DISK) {
    error = path + " is not a regular file";
    return false;
  }
  out.clear();
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(file.get(), buf, sizeof(buf), &n, nullptr)) {
      error = Reason("cannot read " + path);
      return false;
    }
    if (n == 0) break;
    out.append(buf, n);
  }
  return true;
}

FileReplacer::~FileReplacer() { Discard(); }

void FileReplacer::Discard() {
  if (fd_ >= 0) _close(fd_);
  fd_ = -1;
  if (!temp_.empty()) DeleteFileW(Wide(temp_).c_str());
  temp_.clear();
}

bool FileReplacer::Open(const std::string& path, std::string& error) {
  Discard();
  path_ = path;
  std::size_t nameAt = 0;
  for (std::size_t i = 0; i < path.size(); ++i)
    if (IsSeparator(path[i]) || (i == 1 && path[i] == ':')) nameAt = i + 1;
  // Hidden by its name as on Linux (and by the attribute), so that nobody takes it for a finished
  // file. CREATE_NEW never opens an existing file: a taken name is tried again with the next number.
  static volatile LONG counter = 0;
  HANDLE h = INVALID_HANDLE_VALUE;
  std::string temp;
  for (int attempt = 0; attempt < 100 && h == INVALID_HANDLE_VALUE; ++attempt) {
    char suffix[40];
    std::snprintf(suffix, sizeof(suffix), ".%lx%lx%llx", GetCurrentProcessId(),
                  static_cast<unsigned long>(InterlockedIncrement(&counter)),
                  static_cast<unsigned long long>(GetTickCount64()));
    temp = path.substr(0, nameAt) + "." + path.substr(nameAt) + suffix;
    h = CreateFileW(Wide(temp).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                    FILE_ATTRIBUTE_HIDDEN, nullptr);
    if (h == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (h == INVALID_HANDLE_VALUE) {
    error = Reason("cannot create a new file beside " + path);
    return false;
  }
  fd_ = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDWR | _O_BINARY);
  if (fd_ < 0) {
    CloseHandle(h);
    DeleteFileW(Wide(temp).c_str());
    error = "cannot create a new file beside " + path + ": no file descriptor";
    return false;
  }
  temp_ = temp;
  return true;
}

// Windows has no mode bits and no numeric owners: the file keeps the access rules of its folder.
bool FileReplacer::Commit(FileMode, std::string& error, OwnerId, OwnerId) {
  if (fd_ < 0) {
    error = "no file is open for " + path_;
    return false;
  }
  const auto h = reinterpret_cast<HANDLE>(_get_osfhandle(fd_));
  if (!FlushFileBuffers(h)) {
    error = Reason("cannot flush " + temp_);
    return false;
  }
  int fd = fd_;
  fd_ = -1;
  if (_close(fd) != 0) {
    error = "cannot close " + temp_ + ": " + std::strerror(errno);
    return false;
  }
  const std::wstring temp = Wide(temp_);
  SetFileAttributesW(temp.c_str(), FILE_ATTRIBUTE_NORMAL);
  // Written through: the call returns once the rename is on disk, which stands in for flushing the folder.
  if (!MoveFileExW(temp.c_str(), Wide(path_).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    error = Reason("cannot rename the new file over " + path_);
    return false;
  }
  temp_.clear();
  return true;
}

bool IsDirectory(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(Wide(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::string FolderOf(const std::string& path) {
  std::size_t at = std::string::npos;
  for (std::size_t i = 0; i < path.size(); ++i)
    if (IsSeparator(path[i])) at = i;
  if (at == std::string::npos) return ".";
  if (at == 0) return path.substr(0, 1);
  if (at == 2 && path[1] == ':') return path.substr(0, 3);  // "C:\name"
  return path.substr(0, at);
}

bool CreateFolderTree(const std::string& path) {
  // Doubled separators collapse (except the two that open a network path) and one trailing separator
  // is dropped.
  std::string norm;
  for (std::size_t i = 0; i < path.size(); ++i) {
    char c = path[i] == '/' ? '\\' : path[i];
    if (c == '\\' && !norm.empty() && norm.back() == '\\' && norm.size() > 1) continue;
    norm.push_back(c);
  }
  if (norm.size() >= 2 && norm.back() == '\\' && !(norm.size() == 3 && norm[1] == ':')) norm.pop_back();
  if (norm.empty()) return false;
  if (IsDirectory(norm)) return true;
  for (std::size_t i = 1; i < norm.size(); ++i) {
    if (norm[i] == '\\' && norm[i - 1] != '\\' && norm[i - 1] != ':') {
      const std::string part = norm.substr(0, i);
      if (!IsDirectory(part)) CreateDirectoryW(Wide(part).c_str(), nullptr);
    }
  }
  CreateDirectoryW(Wide(norm).c_str(), nullptr);
  return IsDirectory(norm);
}

std::string HomeFolder() {
  wchar_t* folder = nullptr;
  std::string home;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Profile, KF_FLAG_DEFAULT, nullptr, &folder)) && folder) {
    home = WideToUtf8(folder);
  }
  CoTaskMemFree(folder);
  return home;
}

std::string ProgramPath() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::string();
    if (n < buf.size()) return WideToUtf8(std::wstring(buf.data(), n));
    if (buf.size() >= 32768) return std::string();  // longer than any Windows path
    buf.resize(buf.size() * 2);
  }
}

std::string ProgramFolder() {
  const std::string p = ProgramPath();
  return p.empty() ? std::string(".") : FolderOf(p);
}

}  // namespace zk
