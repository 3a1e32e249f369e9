// The work folder's access list on Windows: only the user and the system, not inherited from above.
#include <gtest/gtest.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <string>

#include "ConfigTestUtil.h"
#include "common/WorkEnvironment.h"

namespace {

using zktest::TempFolder;
using zktest::WriteFile;

// The folder's access list in SDDL form ("D:P(A;OICI;FA;;;S-1-5-...)(A;OICI;FA;;;SY)"), "" when unreadable.
std::wstring AccessRules(const std::string& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::wstring wide = zk::Utf8ToWide(path);
  if (GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                            nullptr, &sd) != ERROR_SUCCESS) {
    return L"";
  }
  wchar_t* text = nullptr;
  std::wstring out;
  if (ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                           nullptr)) {
    out = text;
    LocalFree(text);
  }
  LocalFree(sd);
  return out;
}

std::wstring UserSid() {
  HANDLE token = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  unsigned char buf[256];
  DWORD n = 0;
  std::wstring out;
  if (GetTokenInformation(token, TokenUser, buf, sizeof(buf), &n)) {
    wchar_t* sid = nullptr;
    if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid, &sid)) {
      out = sid;
      LocalFree(sid);
    }
  }
  CloseHandle(token);
  return out;
}

// Exactly two entries: full control for the user and for the system, passed on to what is inside.
// (Wine does not report the list's protection from inheritance, so the "P" is not looked for.)
bool UserAndSystemOnly(const std::wstring& rules) {
  std::size_t entries = 0;
  for (wchar_t c : rules) entries += c == L'(';
  return entries == 2 && rules.find(L"(A;OICI;FA;;;" + UserSid() + L")") != std::wstring::npos &&
         rules.find(L"(A;OICI;FA;;;SY)") != std::wstring::npos;
}

TEST(WorkFolderOnWindows, IsMadePrivateAndAnOpenOneOfOursIsClosed) {
  TempFolder dir;
  // Made new, with its parents.
  EXPECT_EQ(zk::MakeWorkFolderPrivate(zk::Utf8ToWide(dir / "zorkan_down/new/")), "");
  EXPECT_TRUE(UserAndSystemOnly(AccessRules(dir / "zorkan_down/new"))) << AccessRules(dir / "zorkan_down/new");
  // One that was there with the rules it inherited (everyone the temporary folder lets in) is closed.
  ASSERT_TRUE(CreateDirectoryW(zk::Utf8ToWide(dir / "zorkan_down/old").c_str(), nullptr));
  ASSERT_FALSE(UserAndSystemOnly(AccessRules(dir / "zorkan_down/old")));
  EXPECT_EQ(zk::MakeWorkFolderPrivate(zk::Utf8ToWide(dir / "zorkan_down/old\\")), "");
  EXPECT_TRUE(UserAndSystemOnly(AccessRules(dir / "zorkan_down/old"))) << AccessRules(dir / "zorkan_down/old");
  // A file of that name is no folder.
  WriteFile(dir / "zorkan_down/file", "x");
  EXPECT_NE(zk::MakeWorkFolderPrivate(zk::Utf8ToWide(dir / "zorkan_down/file")).find("is not a folder"),
            std::string::npos);
}

TEST(WorkFolderOnWindows, ProgramPathsSplitAtEitherSeparator) {
  EXPECT_EQ(zk::ComputeWorkFolder(L"C:\\Program Files (x86)\\", L"C:\\Users\\u\\Downloads\\Setup.exe"),
            L"C:\\Program Files (x86)\\zorkan_down/Setup/");
  EXPECT_EQ(zk::ComputeWorkFolder(L"C:\\PF", L"D:/x.y/zkstub.exe"), L"C:\\PF/zorkan_down/zkstub/");
}

}  // namespace
