// The data file on Windows: the Win32 file interface. The engine speaks errno numbers on both
// platforms, so Win32 failures are translated here (a sharing violation is the "in use" EACCES).
#include "download/storage.h"

#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/TextConvert.h"

namespace {

// ERROR_DISK_QUOTA_EXCEEDED, which mingw's headers do not name.
constexpr DWORD kDiskQuotaExceeded = 1295;

int ErrnoOf(DWORD err) {
  switch (err) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return ENOENT;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return EACCES;
    case ERROR_ACCESS_DENIED: return EPERM;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
    case kDiskQuotaExceeded: return ENOSPC;
    case ERROR_FILE_TOO_LARGE: return EFBIG;
    case ERROR_INVALID_HANDLE: return EBADF;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return ENOMEM;
    case ERROR_CANT_RESOLVE_FILENAME: return ELOOP;
  }
  return EIO;
}

int SetErrnoFromLast() {
  errno = ErrnoOf(GetLastError());
  return errno;
}

HANDLE H(intptr_t fd) { return reinterpret_cast<HANDLE>(fd); }

bool FilePointer(HANDLE h, int64_t& pos) {
  LARGE_INTEGER zero{}, now{};
  if (!SetFilePointerEx(h, zero, &now, FILE_CURRENT)) return false;
  pos = now.QuadPart;
  return true;
}

bool SetPointer(HANDLE h, int64_t pos) {
  LARGE_INTEGER to{};
  to.QuadPart = pos;
  return SetFilePointerEx(h, to, nullptr, FILE_BEGIN) != 0;
}

OVERLAPPED At(int64_t offset) {
  OVERLAPPED o{};
  o.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset) & 0xffffffffu);
  o.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
  return o;
}

}  // namespace

bool StorageFile::Open(const std::wstring& path, Mode mode, boost::system::error_code& ec) {
  Close();
  ec.clear();
  // Never through a reparse point (a link or junction): someone who can write the folder must not
  // aim our writes elsewhere. The point itself is opened, seen and refused.
  // Read-write: others may read while we write, but not write (the lock of the Linux build).
  const DWORD access = mode == kReadWrite ? (GENERIC_READ | GENERIC_WRITE) : GENERIC_READ;
  const DWORD share = mode == kReadWrite ? FILE_SHARE_READ : (FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  HANDLE h = CreateFileW(path.c_str(), access, share, nullptr, mode == kReadWrite ? OPEN_ALWAYS : OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    ec.assign(SetErrnoFromLast(), boost::system::system_category());
    return false;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) {
    ec.assign(SetErrnoFromLast(), boost::system::system_category());
    CloseHandle(h);
    return false;
  }
  // Only a plain file on a disk: a pipe or device left under that name is refused.
  if (GetFileType(h) != FILE_TYPE_DISK) {
    errno = EINVAL;
    ec.assign(errno, boost::system::system_category());
    CloseHandle(h);
    return false;
  }
  if (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) {
    errno = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? EISDIR : ELOOP;
    ec.assign(errno, boost::system::system_category());
    CloseHandle(h);
    return false;
  }
  fd_ = reinterpret_cast<intptr_t>(h);
  path_ = path;
  mode_ = mode;
  return true;
}

void StorageFile::Close() {
  if (fd_ >= 0) CloseHandle(H(fd_));
  fd_ = -1;
}

// Positioned transfers keep the file pointer where it was (a positioned WriteFile moves it).
int64_t StorageFile::WriteAt(const void* data, int64_t offset, int64_t count) {
  if (fd_ < 0) {
    errno = EBADF;
    return -1;
  }
  int64_t keep = 0;
  if (!FilePointer(H(fd_), keep)) return SetErrnoFromLast(), -1;
  const char* p = static_cast<const char*>(data);
  int64_t done = 0;
  while (done < count) {
    OVERLAPPED o = At(offset + done);
    DWORD n = 0;
    const DWORD ask = static_cast<DWORD>(std::min<int64_t>(count - done, 1 << 30));
    if (!WriteFile(H(fd_), p + done, ask, &n, &o)) {
      SetErrnoFromLast();
      SetPointer(H(fd_), keep);
      return -1;
    }
    if (n == 0) {
      SetPointer(H(fd_), keep);
      errno = EIO;
      return -1;
    }
    done += n;
  }
  SetPointer(H(fd_), keep);
  return done;
}

int64_t StorageFile::ReadAt(void* data, int64_t offset, int64_t count) {
  if (fd_ < 0) {
    errno = EBADF;
    return -1;
  }
  int64_t keep = 0;
  if (!FilePointer(H(fd_), keep)) return SetErrnoFromLast(), -1;
  char* p = static_cast<char*>(data);
  int64_t done = 0;
  while (done < count) {
    OVERLAPPED o = At(offset + done);
    DWORD n = 0;
    const DWORD ask = static_cast<DWORD>(std::min<int64_t>(count - done, 1 << 30));
    if (!ReadFile(H(fd_), p + done, ask, &n, &o)) {
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      SetErrnoFromLast();
      SetPointer(H(fd_), keep);
      return -1;
    }
    if (n == 0) break;  // end of file
    done += n;
  }
  SetPointer(H(fd_), keep);
  return done;
}

int64_t StorageFile::Position() const {
  if (fd_ < 0) {
    errno = EBADF;
    return -1;
  }
  int64_t pos = 0;
  if (!FilePointer(H(fd_), pos)) return SetErrnoFromLast(), -1;
  return pos;
}

bool StorageFile::Seek(int64_t offset) { return fd_ >= 0 && offset >= 0 && SetPointer(H(fd_), offset); }

int64_t StorageFile::Size() const {
  LARGE_INTEGER size{};
  if (fd_ < 0 || !GetFileSizeEx(H(fd_), &size)) return -1;
  return size.QuadPart;
}

bool default_storge::Sync() {
  if (file_.Descriptor() < 0) {
    errno = EBADF;
    return false;
  }
  if (!FlushFileBuffers(H(file_.Descriptor()))) return SetErrnoFromLast(), false;
  return true;
}

bool default_storge::Resize(int64_t size) {
  const intptr_t fd = file_.Descriptor();
  if (fd < 0) {
    errno = EBADF;
    return false;
  }
  int64_t keep = 0;
  if (!FilePointer(H(fd), keep)) return SetErrnoFromLast(), false;
  const bool ok = SetPointer(H(fd), size) && SetEndOfFile(H(fd));
  if (!ok) SetErrnoFromLast();
  SetPointer(H(fd), keep);
  return ok;
}

int default_storge::Reserve(int64_t size) {
  const intptr_t fd = file_.Descriptor();
  if (fd < 0) return EBADF;
  if (size <= 0) return 0;
  // The clusters not allocated yet must fit into the free space of the file's volume. Checked
  // first: an allocation that cannot succeed would otherwise fill the volume before it fails.
  FILE_STANDARD_INFO st{};
  if (!GetFileInformationByHandleEx(H(fd), FileStandardInfo, &st, sizeof(st))) return SetErrnoFromLast();
  std::wstring folder = file_.Path();
  const size_t slash = folder.find_last_of(L"\\/");
  folder = slash == std::wstring::npos ? std::wstring(L".") : folder.substr(0, slash + 1);
  ULARGE_INTEGER available{};
  if (!GetDiskFreeSpaceExW(folder.c_str(), &available, nullptr, nullptr)) return SetErrnoFromLast();
  if (size - st.AllocationSize.QuadPart > static_cast<int64_t>(available.QuadPart)) return ENOSPC;
  // Allocation without moving the end of file; where the file system cannot, only the extension.
  FILE_ALLOCATION_INFO alloc{};
  alloc.AllocationSize.QuadPart = size;
  SetFileInformationByHandle(H(fd), FileAllocationInfo, &alloc, sizeof(alloc));
  if (st.EndOfFile.QuadPart < size && !Resize(size)) return errno;
  return 0;
}

bool IsFileInUse(const std::wstring& path) {
  // A download's handle shares reading only; an open that refuses writers fails beside it.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    CloseHandle(h);
    return false;
  }
  return GetLastError() == ERROR_SHARING_VIOLATION;
}

bool RemoveStoredFile(const std::wstring& path) {
  if (DeleteFileW(path.c_str())) return true;
  const DWORD err = GetLastError();
  if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return true;
  errno = ErrnoOf(err);
  return false;
}

std::string default_storge::Identity() {
  BY_HANDLE_FILE_INFORMATION info{};
  if (file_.Descriptor() < 0 || !GetFileInformationByHandle(H(file_.Descriptor()), &info)) return {};
  char text[48];
  std::snprintf(text, sizeof text, "%lx:%lx%08lx", static_cast<unsigned long>(info.dwVolumeSerialNumber),
                static_cast<unsigned long>(info.nFileIndexHigh), static_cast<unsigned long>(info.nFileIndexLow));
  return text;
}

int64_t default_storge::FreeSpace() {
  std::wstring folder = file_.Path();
  const size_t slash = folder.find_last_of(L"\\/");
  folder = slash == std::wstring::npos ? std::wstring(L".") : folder.substr(0, slash + 1);
  ULARGE_INTEGER available{};
  if (file_.Descriptor() < 0 || !GetDiskFreeSpaceExW(folder.c_str(), &available, nullptr, nullptr)) return -1;
  return static_cast<int64_t>(available.QuadPart);
}

bool PlaceStoredFile(const std::wstring& from, const std::wstring& to, std::string& error) {
  const std::string src = zk::WideToUtf8(from), dst = zk::WideToUtf8(to);
  const DWORD attributes = GetFileAttributesW(from.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES ||
      (attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    error = "cannot move " + src + ": not the plain file that was written";
    return false;
  }
  // Replaces whatever has the final name (a link itself, not its target); across volumes the bytes
  // are copied and the source deleted; written through before it returns.
  if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH))
    return true;
  error = "cannot move " + src + " to " + dst + ": " + std::strerror(ErrnoOf(GetLastError()));
  return false;
}

bool SyncFolderOf(const std::wstring&) { return true; }
