#include "common/WorkEnvironment.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <vector>

#include "base/FileUtil.h"
#include "base/TextConvert.h"

namespace zk {

const wchar_t* const kFolderSeparators = L"/\\";

namespace {

// The process's user and the owner its new objects get (the Administrators group for an elevated
// administrator, unless the system is set otherwise); either may own a work folder of ours.
struct Identity {
  std::vector<unsigned char> user;
  std::vector<unsigned char> owner;
};

bool ReadToken(HANDLE token, TOKEN_INFORMATION_CLASS what, std::vector<unsigned char>& out) {
  DWORD needed = 0;
  GetTokenInformation(token, what, nullptr, 0, &needed);
  if (needed == 0) return false;
  out.resize(needed);
  return GetTokenInformation(token, what, out.data(), needed, &needed) != 0;
}

bool ReadIdentity(Identity& id) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  bool ok = ReadToken(token, TokenUser, id.user) && ReadToken(token, TokenOwner, id.owner);
  CloseHandle(token);
  return ok;
}

PSID UserSid(const Identity& id) { return reinterpret_cast<const TOKEN_USER*>(id.user.data())->User.Sid; }
PSID OwnerSid(const Identity& id) { return reinterpret_cast<const TOKEN_OWNER*>(id.owner.data())->Owner; }

std::string SidText(PSID sid) {
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return "an unknown user";
  std::string out = WideToUtf8(text);
  LocalFree(text);
  return out;
}

std::string Win32Error(DWORD code) { return "error " + std::to_string(code); }

}  // namespace

std::string MakeWorkFolderPrivate(const std::wstring& workFolder) {
  std::wstring dir = workFolder;
  while (dir.size() > 1 && (dir.back() == L'/' || dir.back() == L'\\')) dir.pop_back();
  if (dir.empty()) return "no work folder";
  const std::string dirText = WideToUtf8(dir);
  Identity id;
  if (!ReadIdentity(id)) return "cannot read the user's identity: " + Win32Error(GetLastError());
  // Full control for the user and the system only, not inherited from above, passed on to every file
  // and folder made inside (the downloaded installer, the log).
  const std::wstring rules = L"D:P(A;OICI;FA;;;" + Utf8ToWide(SidText(UserSid(id))) + L")(A;OICI;FA;;;SY)";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(rules.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
    return "cannot build the access rules of " + dirText + ": " + Win32Error(GetLastError());
  }
  struct Release {
    PSECURITY_DESCRIPTOR d;
    ~Release() { LocalFree(d); }
  } release{descriptor};

  const std::string parent = FolderOf(dirText);
  if (!IsDirectory(parent) && !CreateFolderTree(parent)) return "cannot create " + parent;
  SECURITY_ATTRIBUTES security{sizeof(security), descriptor, FALSE};
  if (CreateDirectoryW(dir.c_str(), &security)) return {};
  const DWORD made = GetLastError();
  if (made != ERROR_ALREADY_EXISTS) return "cannot create " + dirText + ": " + Win32Error(made);

  // One that was there: a real folder (never a link), owned by us, then given the same rules.
  const DWORD attributes = GetFileAttributesW(dir.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY) ||
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return dirText + " is not a folder";
  }
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR current = nullptr;
  DWORD rc = GetNamedSecurityInfoW(dir.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                                   nullptr, &current);
  if (rc != ERROR_SUCCESS) return "cannot read the owner of " + dirText + ": " + Win32Error(rc);
  struct ReleaseCurrent {
    PSECURITY_DESCRIPTOR d;
    ~ReleaseCurrent() { LocalFree(d); }
  } releaseCurrent{current};
  if (!owner || (!EqualSid(owner, UserSid(id)) && !EqualSid(owner, OwnerSid(id)))) {
    return dirText + " belongs to user " + (owner ? SidText(owner) : std::string("nobody"));
  }
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted)) {
    return "cannot build the access rules of " + dirText + ": " + Win32Error(GetLastError());
  }
  // The named form also passes the rules on to what is inside; the folder's own list is then set
  // exactly as built (Wine adds the inherited entries back in the named form).
  rc = SetNamedSecurityInfoW(&dir[0], SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                             nullptr, nullptr, dacl, nullptr);
  if (rc != ERROR_SUCCESS) return "cannot close " + dirText + " to others: " + Win32Error(rc);
  if (!SetFileSecurityW(dir.c_str(), DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, descriptor)) {
    return "cannot close " + dirText + " to others: " + Win32Error(GetLastError());
  }
  return {};
}

}  // namespace zk
