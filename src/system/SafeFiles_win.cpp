// Safe file creation and the install folder on Windows. A reparse point (symbolic link, junction,
// mount point) is never followed where a name is made or judged: a file-like one is removed like any
// file, a folder-like one is refused. The folders below the install folder are made and opened
// relative to the handle of the one above (NtCreateFile with a root directory), so no later lookup of
// the typed path is involved; the handles are opened without FILE_SHARE_DELETE, so while the stub
// holds them nobody can rename or remove those folders.
//
// "Root" is an elevated process. A folder is closed to others when its owner is SYSTEM, the
// Administrators group, TrustedInstaller or the owner of the drive's root (who can replace anything on
// the drive anyway; under Wine that is the user) and its access list grants nobody else the right to
// delete or rename what it holds or to change its access rules; where the stub creates (the deepest
// existing folder), nobody else may create files or folders in it either. Above that, others may add
// entries of their own (as C:\ lets users make folders): like a sticky folder on Linux, that does not
// let them move or replace the administrators' entries.
#include <windows.h>
#include <winternl.h>
#include <aclapi.h>
#include <fcntl.h>
#include <io.h>
#include <sddl.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/FileUtil.h"
#include "base/TextConvert.h"
#include "base/UniqueHandle.h"
#include "system/SafeFiles.h"

namespace zk {
namespace {

struct HandleCloser {
  void operator()(HANDLE h) const { CloseHandle(h); }
};
using UniqueWinHandle = UniqueHandle<HANDLE, HandleCloser, nullptr>;
struct LocalFreer {
  void operator()(void* p) const { LocalFree(p); }
};
using UniqueLocal = UniqueHandle<void*, LocalFreer, nullptr>;

HANDLE OrNull(HANDLE h) { return h == INVALID_HANDLE_VALUE ? nullptr : h; }

std::string Win32Message(DWORD code) {
  wchar_t* text = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  UniqueLocal owner(text);
  std::string out;
  if (n > 0 && text) out = WideToUtf8(std::wstring(text, n));
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.'))
    out.pop_back();
  return (out.empty() ? "Windows error" : out) + " (" + std::to_string(code) + ")";
}

int ErrnoOf(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
      return ENOENT;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EACCES;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    default:
      return EIO;
  }
}

// The C runtime's descriptor for `h` (which it then owns), or -1 (and `h` closed).
int ToFd(HANDLE h, int flags) {
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), flags);
  if (fd < 0) CloseHandle(h);
  return fd;
}

HANDLE FromFd(int fd) {
  return fd < 0 ? nullptr : OrNull(reinterpret_cast<HANDLE>(_get_osfhandle(fd)));
}

bool IsElevated() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  UniqueWinHandle owner(token);
  TOKEN_ELEVATION elevation = {};
  DWORD size = 0;
  return GetTokenInformation(token, TokenElevation, &elevation, sizeof(elevation), &size) && elevation.TokenIsElevated;
}

// Opens `name` (one path part) below the folder `dir`, never following a reparse point.
NTSTATUS OpenRelative(HANDLE dir, const std::wstring& name, ACCESS_MASK access, ULONG share, ULONG disposition,
                      ULONG options, HANDLE& out) {
  out = nullptr;
  UNICODE_STRING text;
  text.Buffer = const_cast<wchar_t*>(name.c_str());
  text.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  text.MaximumLength = text.Length;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, dir, nullptr);
  IO_STATUS_BLOCK io = {};
  HANDLE h = nullptr;
  NTSTATUS status = NtCreateFile(&h, access | SYNCHRONIZE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL, share,
                                 disposition, options | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT,
                                 nullptr, 0);
  if (NT_SUCCESS(status)) out = h;
  return status;
}

constexpr NTSTATUS kNameNotFound = static_cast<NTSTATUS>(0xC0000034L);  // STATUS_OBJECT_NAME_NOT_FOUND

std::string StatusMessage(NTSTATUS status) { return Win32Message(RtlNtStatusToDosError(status)); }

// A path part that names exactly one entry of a folder: no separators, no stream, not "." or "..".
bool IsPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\:") == std::string::npos;
}

std::string SidText(PSID sid) {
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return "an unknown account";
  UniqueLocal owner(text);
  return WideToUtf8(text);
}

// The accounts that may change the folders an elevated install goes through; `rootOwner` is the
// owner of the drive's root (as text).
bool IsTrustedSid(PSID sid, const std::string& rootOwner) {
  if (IsWellKnownSid(sid, WinLocalSystemSid) || IsWellKnownSid(sid, WinBuiltinAdministratorsSid) ||
      IsWellKnownSid(sid, WinCreatorOwnerSid))  // stands for the owner, judged itself
    return true;
  const std::string text = SidText(sid);
  return text == "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"  // TrustedInstaller
         || text == "S-1-3-4"                                                       // the owner's rights
         || (!rootOwner.empty() && text == rootOwner);
}

// The owner (as text) of the root of the drive `h` lies on; empty when it cannot be read.
std::string DriveRootOwner(HANDLE h) {
  wchar_t path[MAX_PATH + 8];
  DWORD n = GetFinalPathNameByHandleW(h, path, MAX_PATH + 8, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (n == 0 || n >= MAX_PATH + 8) return {};
  std::wstring text(path, n);
  if (text.compare(0, 4, L"\\\\?\\") == 0) text.erase(0, 4);
  if (text.size() < 2 || text[1] != L':') return {};
  const std::wstring root = text.substr(0, 2) + L"\\";
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(root.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                            &sd) != ERROR_SUCCESS)
    return {};
  UniqueLocal sdOwner(sd);
  return owner ? SidText(owner) : std::string();
}

// Rights that let their holder delete, rename or replace what a folder holds, or change its rules.
constexpr ACCESS_MASK kChangeRights = DELETE | WRITE_DAC | WRITE_OWNER | FILE_DELETE_CHILD;
// Rights that let their holder make new entries in a folder.
constexpr ACCESS_MASK kCreateRights = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY;

// The rule for one existing folder of an elevated install path, through its handle. `closed`: the
// stub creates in it, so nobody else may create there either.
bool JudgeFolder(HANDLE h, const std::string& path, bool closed, std::string& reason) {
  BY_HANDLE_FILE_INFORMATION info = {};
  if (!GetFileInformationByHandle(h, &info)) {
    reason = path + " cannot be examined: " + Win32Message(GetLastError());
    return false;
  }
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    reason = path + " is a link or junction";
    return false;
  }
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    reason = path + " is not a folder";
    return false;
  }
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                             nullptr, &dacl, nullptr, &sd);
  if (rc != ERROR_SUCCESS) {
    reason = path + " has access rules that cannot be read: " + Win32Message(rc);
    return false;
  }
  UniqueLocal sdOwner(sd);
  const std::string rootOwner = DriveRootOwner(h);
  if (!owner || !IsTrustedSid(owner, rootOwner)) {
    reason = path + " belongs to " + (owner ? SidText(owner) : std::string("nobody"));
    return false;
  }
  if (!dacl) {
    reason = path + " is writable by other users (it has no access list)";
    return false;
  }
  GENERIC_MAPPING mapping = {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
  const ACCESS_MASK refused = kChangeRights | (closed ? kCreateRights : 0);
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE)) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    PSID sid = &allowed->SidStart;
    ACCESS_MASK mask = allowed->Mask;
    MapGenericMask(&mask, &mapping);
    if ((mask & refused) && !IsTrustedSid(sid, rootOwner)) {
      reason = path + " is writable by other users (" + SidText(sid) + ")";
      return false;
    }
  }
  return true;
}

// An absolute path with a drive ("C:\a\b" or "C:/a/b"): the drive's root ("C:\") and the parts, empty
// and "." parts dropped. False for anything else (relative, UNC and device paths) or "..".
bool SplitAbsolute(const std::string& path, std::string& root, std::vector<std::string>& parts, std::string& reason) {
  parts.clear();
  const bool drive = path.size() >= 3 && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
                     path[1] == ':' && (path[2] == '\\' || path[2] == '/');
  if (!drive) {
    reason = "\"" + path + "\" is not an absolute path on a drive";
    return false;
  }
  root = path.substr(0, 2) + "\\";
  std::size_t pos = 3;
  while (pos < path.size()) {
    std::size_t end = path.find_first_of("/\\", pos);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == ".." || part.find(':') != std::string::npos) {
      reason = "\"" + path + "\" climbs with \"..\" or names a stream";
      return false;
    }
    parts.push_back(part);
  }
  return true;
}

std::string JoinParts(const std::string& root, const std::vector<std::string>& parts, std::size_t count) {
  std::string out = root;
  for (std::size_t i = 0; i < count; ++i) out += (i ? "\\" : "") + parts[i];
  return out;
}

// Opens an existing folder by path for judging or as the base of what is made below it; the last
// part is not followed when it is a reparse point. Null with the Win32 error in `code`.
HANDLE OpenFolderByPath(const std::string& path, DWORD& code) {
  std::wstring wide;
  if (!TryUtf8ToWide(path, wide)) {
    code = ERROR_INVALID_NAME;
    return nullptr;
  }
  HANDLE h = OrNull(CreateFileW(wide.c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | READ_CONTROL,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  code = h ? ERROR_SUCCESS : GetLastError();
  return h;
}

bool IsMissing(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

}  // namespace

int CreateNewFile(const std::string& path, std::uint32_t) {
  std::wstring wide;
  if (path.empty() || !TryUtf8ToWide(path, wide)) {
    errno = ENOENT;
    return -1;
  }
  // DeleteFileW removes a symbolic link itself, never what it names; a folder is not removed.
  if (!DeleteFileW(wide.c_str()) && !IsMissing(GetLastError())) {
    errno = ErrnoOf(GetLastError());
    return -1;
  }
  HANDLE h = OrNull(CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h) {
    errno = ErrnoOf(GetLastError());
    return -1;
  }
  return ToFd(h, _O_WRONLY | _O_BINARY);
}

bool WriteNewFile(const std::string& path, const std::string& data, std::uint32_t mode, std::string& error) {
  const int fd = CreateNewFile(path, mode);
  if (fd < 0) {
    error = "create " + path + ": " + std::strerror(errno);
    return false;
  }
  bool ok = WriteAll(fd, data.data(), data.size());
  if (!ok) error = "write " + path + ": " + std::strerror(errno);
  if (_close(fd) != 0 && ok) {
    ok = false;
    error = "close " + path + ": " + std::strerror(errno);
  }
  if (!ok) DeleteFileW(Utf8ToWide(path).c_str());
  return ok;
}

bool IsFolderSafeForRoot(const std::string& folder, std::string& reason) {
  std::string root;
  std::vector<std::string> parts;
  if (!SplitAbsolute(folder, root, parts, reason)) return false;
  // Every existing part, opened (its reparse point itself when it is one) and held until all are judged.
  std::vector<UniqueWinHandle> open;
  for (std::size_t i = 0; i <= parts.size(); ++i) {
    const std::string prefix = JoinParts(root, parts, i);
    DWORD code = 0;
    HANDLE h = OpenFolderByPath(prefix, code);
    if (!h) {
      if (i > 0 && IsMissing(code)) break;
      reason = prefix + " cannot be examined: " + Win32Message(code);
      return false;
    }
    open.emplace_back(h);
  }
  for (std::size_t i = 0; i < open.size(); ++i) {
    if (!JudgeFolder(open[i].get(), JoinParts(root, parts, i), i + 1 == open.size(), reason)) return false;
  }
  return true;
}

int MakeFoldersAt(int dir, const std::string& relative, std::uint32_t, bool asRoot, std::string& reason) {
  reason.clear();
  HANDLE base = FromFd(dir);
  HANDLE copy = nullptr;
  if (!base || !DuplicateHandle(GetCurrentProcess(), base, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    reason = "cannot duplicate a folder handle: " + Win32Message(GetLastError());
    return -1;
  }
  UniqueWinHandle current(copy);
  std::size_t pos = 0;
  std::string done;
  while (pos < relative.size()) {
    std::size_t end = relative.find_first_of("/\\", pos);
    if (end == std::string::npos) end = relative.size();
    const std::string part = relative.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    done += (done.empty() ? "" : "/") + part;
    std::wstring wide;
    if (!IsPlainName(part) || !TryUtf8ToWide(part, wide)) {
      reason = "\"" + relative + "\" climbs with \"..\" or holds a part that is not a plain name";
      return -1;
    }
    HANDLE next = nullptr;
    NTSTATUS status = OpenRelative(current.get(), wide, FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | READ_CONTROL,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN_IF, FILE_DIRECTORY_FILE, next);
    if (!NT_SUCCESS(status)) {
      reason = "cannot make or open " + done + ": " + StatusMessage(status);
      return -1;
    }
    current.reset(next);
    BY_HANDLE_FILE_INFORMATION info = {};
    if (!GetFileInformationByHandle(next, &info)) {
      reason = done + " cannot be examined: " + Win32Message(GetLastError());
      return -1;
    }
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      reason = done + " is a link or junction";
      return -1;
    }
    if (asRoot && !JudgeFolder(next, done, true, reason)) return -1;
  }
  const int fd = ToFd(current.release(), _O_RDONLY);
  if (fd < 0) reason = "cannot give the folder a descriptor";
  return fd;
}

int OpenInstallFolder(const std::string& folder, std::string& reason) {
  const bool asRoot = IsElevated();
  if (asRoot && !IsFolderSafeForRoot(folder, reason)) return -1;
  std::string root;
  std::vector<std::string> parts;
  if (!SplitAbsolute(folder, root, parts, reason)) return -1;
  // The deepest existing part, opened once; whatever is missing below it is made through handles.
  std::size_t existing = parts.size();
  UniqueWinHandle base;
  for (;;) {
    const std::string prefix = JoinParts(root, parts, existing);
    DWORD code = 0;
    base.reset(OpenFolderByPath(prefix, code));
    if (base) break;
    if (!IsMissing(code) || existing == 0) {
      reason = prefix + " cannot be opened: " + Win32Message(code);
      return -1;
    }
    --existing;
  }
  const std::string opened = JoinParts(root, parts, existing);
  BY_HANDLE_FILE_INFORMATION info = {};
  if (!GetFileInformationByHandle(base.get(), &info)) {
    reason = opened + " cannot be examined: " + Win32Message(GetLastError());
    return -1;
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    reason = opened + " is not a folder (or is a link or junction)";
    return -1;
  }
  if (asRoot && !JudgeFolder(base.get(), opened, true, reason)) return -1;
  std::string rest;
  for (std::size_t i = existing; i < parts.size(); ++i) rest += (rest.empty() ? "" : "/") + parts[i];
  UniqueFd fd(ToFd(base.release(), _O_RDONLY));
  if (!fd) {
    reason = "cannot give the folder a descriptor";
    return -1;
  }
  return MakeFoldersAt(fd.get(), rest, 0755, asRoot, reason);
}

bool IsSameFolder(const std::string& path, int fd) {
  DWORD code = 0;
  UniqueWinHandle named(OpenFolderByPath(path, code));
  HANDLE held = FromFd(fd);
  BY_HANDLE_FILE_INFORMATION a = {}, b = {};
  return named && held && GetFileInformationByHandle(named.get(), &a) && GetFileInformationByHandle(held, &b) &&
         a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

bool WriteNewFileAt(int dir, const std::string& name, const std::string& data, std::uint32_t, std::string& error) {
  std::wstring wide;
  if (!IsPlainName(name) || !TryUtf8ToWide(name, wide)) {
    error = "\"" + name + "\" is not a file name";
    return false;
  }
  HANDLE folder = FromFd(dir);
  if (!folder) {
    error = "write " + name + ": no folder";
    return false;
  }
  // Whatever file or link has that name goes first (the link itself, never what it names).
  HANDLE old = nullptr;
  NTSTATUS status = OpenRelative(folder, wide, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
                                 FILE_NON_DIRECTORY_FILE | FILE_DELETE_ON_CLOSE, old);
  if (NT_SUCCESS(status)) {
    CloseHandle(old);
  } else if (status != kNameNotFound) {
    error = "remove " + name + ": " + StatusMessage(status);
    return false;
  }
  HANDLE h = nullptr;
  status = OpenRelative(folder, wide, FILE_GENERIC_WRITE | DELETE, FILE_SHARE_READ, FILE_CREATE, FILE_NON_DIRECTORY_FILE, h);
  if (!NT_SUCCESS(status)) {
    error = "create " + name + ": " + StatusMessage(status);
    return false;
  }
  UniqueWinHandle file(h);
  std::size_t done = 0;
  bool ok = true;
  while (done < data.size()) {
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1u << 20));
    DWORD wrote = 0;
    if (!WriteFile(h, data.data() + done, want, &wrote, nullptr) || wrote == 0) {
      error = "write " + name + ": " + Win32Message(GetLastError());
      ok = false;
      break;
    }
    done += wrote;
  }
  if (!ok) {
    FILE_DISPOSITION_INFO gone = {TRUE};
    SetFileInformationByHandle(h, FileDispositionInfo, &gone, sizeof(gone));
  }
  return ok;
}

}  // namespace zk
