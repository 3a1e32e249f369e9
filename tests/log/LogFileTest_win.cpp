// The log file on Windows holds the analytics client id: only its owner (and the system) may open it,
// as the Linux build makes it 0600.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/TextConvert.h"
#include "log/Log.h"
#include "support/server/TestCerts.h"

namespace {

// The current user's identity, as the token holds it.
std::vector<unsigned char> CurrentUser() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD needed = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &needed);
  std::vector<unsigned char> buf(needed ? needed : 1);
  if (!needed || !GetTokenInformation(token, TokenUser, buf.data(), needed, &needed)) buf.clear();
  CloseHandle(token);
  return buf;
}

TEST(LogFileOnWindows, OnlyTheOwnerAndTheSystemMayOpenIt) {
  const std::string dir = zk::test::MakeTempFolder("zklogacl");  // removed at exit
  ASSERT_FALSE(dir.empty());
  // The folder lets everyone in, and passes that on to new files: the log must not take it over.
  PSECURITY_DESCRIPTOR open = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;OICI;FA;;;WD)", SDDL_REVISION_1, &open,
                                                                   nullptr));
  BOOL present = FALSE, defaulted = FALSE;
  PACL openList = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(open, &present, &openList, &defaulted));
  std::wstring folder = zk::Utf8ToWide(dir);
  ASSERT_EQ(SetNamedSecurityInfoW(folder.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                  openList, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
  LocalFree(open);
  InitLogger(L"owner.log", zk::Utf8ToWide(dir).c_str());
  LOG_INFO("a record %d", 1);
  const std::wstring path = zk::Utf8ToWide(dir + "\\owner.log");

  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                  nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_NE(dacl, nullptr) << "no access list: everyone may open the file";
  const std::vector<unsigned char> user = CurrentUser();
  ASSERT_FALSE(user.empty());
  PSID owner = reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid;
  unsigned char systemSid[SECURITY_MAX_SID_SIZE];
  DWORD systemSize = sizeof(systemSid);
  ASSERT_TRUE(CreateWellKnownSid(WinLocalSystemSid, nullptr, systemSid, &systemSize));

  bool ownerAllowed = false;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, &ace));
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
    const bool isOwner = EqualSid(sid, owner);
    ownerAllowed = ownerAllowed || isOwner;
    EXPECT_TRUE(isOwner || EqualSid(sid, systemSid)) << "entry " << i << " lets someone else in";
  }
  EXPECT_TRUE(ownerAllowed);
  LocalFree(descriptor);
}

}  // namespace
