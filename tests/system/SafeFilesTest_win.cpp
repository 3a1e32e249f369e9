// Files made where others may have left a trap, and the folders an elevated install may go into, on
// Windows: handles instead of descriptors, access lists instead of modes.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/FileUtil.h"
#include "base/UniqueHandle.h"
#include "support/TestFiles.h"
#include "support/server/TestCerts.h"
#include "system/SafeFiles.h"

namespace {

namespace fs = std::filesystem;

struct TempDir {
  TempDir() : path(zk::test::MakeTempFolder("zk-safefiles")) {}
  ~TempDir() { zk::test::RemoveTree(path); }
  std::string operator/(const std::string& name) const { return path + "\\" + name; }
  std::string path;
};

bool Exists(const std::string& path) { return fs::exists(fs::u8path(path)); }

// Adds full control for Everyone to the access list of `path`; false when the system refuses.
bool GiveEveryoneFullControl(const std::string& path) {
  std::wstring wide = fs::u8path(path).wstring();
  PACL old = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &old, nullptr,
                            &sd) != ERROR_SUCCESS)
    return false;
  EXPLICIT_ACCESSW everyone = {};
  everyone.grfAccessPermissions = FILE_ALL_ACCESS;
  everyone.grfAccessMode = GRANT_ACCESS;
  everyone.Trustee.TrusteeForm = TRUSTEE_IS_NAME;
  everyone.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
  wchar_t name[] = L"Everyone";
  everyone.Trustee.ptstrName = name;
  PACL acl = nullptr;
  bool ok = SetEntriesInAclW(1, &everyone, old, &acl) == ERROR_SUCCESS &&
            SetNamedSecurityInfoW(&wide[0], SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, acl, nullptr) ==
                ERROR_SUCCESS;
  LocalFree(acl);
  LocalFree(sd);
  return ok;
}

TEST(SafeFilesOnWindows, NewFilesReplaceWhatIsThereAndNeverWriteThroughALink) {
  TempDir dir;
  const std::string victim = dir / "victim";
  zk::test::WriteAll(fs::u8path(victim), "keep me");
  zk::test::WriteAll(fs::u8path(dir / "over-file"), "old contents that are longer");
  for (const char* name : {"fresh", "over-file"}) {
    SCOPED_TRACE(name);
    std::string error;
    ASSERT_TRUE(zk::WriteNewFile(dir / name, "com_english", 0644, error)) << error;
    EXPECT_EQ(zk::test::ReadAll(fs::u8path(dir / name)), "com_english");
  }
  // The descriptor writes the new file only.
  zk::UniqueFd fd(zk::CreateNewFile(dir / "fresh", 0644));
  ASSERT_TRUE(fd);
  ASSERT_TRUE(zk::WriteAll(fd.get(), "abc", 3));
  fd.reset();
  EXPECT_EQ(zk::test::ReadAll(fs::u8path(dir / "fresh")), "abc");
  EXPECT_EQ(zk::test::ReadAll(fs::u8path(victim)), "keep me");

  // A folder of that name is not removed, and nothing is written; nor is a missing folder made.
  fs::create_directory(fs::u8path(dir / "folder"));
  std::string error;
  EXPECT_FALSE(zk::WriteNewFile(dir / "folder", "x", 0644, error));
  EXPECT_FALSE(error.empty());
  EXPECT_TRUE(fs::is_directory(fs::u8path(dir / "folder")));
  EXPECT_FALSE(zk::WriteNewFile(dir / "missing\\file", "x", 0644, error));
  EXPECT_EQ(zk::CreateNewFile("", 0644), -1);
}

// The install folder is opened once; what is missing below it is made through handles, and while the
// stub holds them nobody can move the folders away.
TEST(SafeFilesOnWindows, InstallFolderPartsAreMadeThroughHandles) {
  TempDir dir;
  std::string reason;
  zk::UniqueFd install(zk::OpenInstallFolder(dir / "apps/new", reason));
  ASSERT_TRUE(install) << reason;
  EXPECT_TRUE(zk::IsSameFolder(dir / "apps\\new", install.get()));
  EXPECT_FALSE(zk::IsSameFolder(dir / "apps", install.get()));
  zk::UniqueFd product(zk::MakeFoldersAt(install.get(), "Zorkan/Notes/", 0755, false, reason));
  ASSERT_TRUE(product) << reason;
  EXPECT_TRUE(zk::IsSameFolder(dir / "apps\\new\\Zorkan\\Notes", product.get()));
  zk::test::WriteAll(fs::u8path(dir / "apps\\new\\Zorkan\\Notes\\domain"), "old and longer");
  ASSERT_TRUE(zk::WriteNewFileAt(product.get(), "domain", "com_english", 0644, reason)) << reason;
  EXPECT_EQ(zk::test::ReadAll(fs::u8path(dir / "apps\\new\\Zorkan\\Notes\\domain")), "com_english");

  // Held folders cannot be renamed.
  EXPECT_FALSE(MoveFileW(fs::u8path(dir / "apps\\new").c_str(), fs::u8path(dir / "apps\\moved").c_str()));
  EXPECT_FALSE(MoveFileW(fs::u8path(dir / "apps\\new\\Zorkan\\Notes").c_str(),
                         fs::u8path(dir / "apps\\new\\Zorkan\\Moved").c_str()));

  // Parts that climb, name a stream or are a file are refused, and nothing is made for them.
  zk::test::WriteAll(fs::u8path(dir / "apps\\new\\plain"), "a file");
  for (const char* relative : {"Zorkan/../Other", "..\\Other", "Other:stream", "plain", "plain/below"}) {
    SCOPED_TRACE(relative);
    reason.clear();
    EXPECT_EQ(zk::MakeFoldersAt(install.get(), relative, 0755, false, reason), -1);
    EXPECT_FALSE(reason.empty());
  }
  EXPECT_FALSE(Exists(dir / "apps\\Other"));
  EXPECT_FALSE(Exists(dir / "apps\\new\\Other"));
  for (const char* name : {"../domain", "..", "", "a\\b", "domain:stream"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(zk::WriteNewFileAt(product.get(), name, "x", 0644, reason));
  }
  EXPECT_FALSE(Exists(dir / "apps\\new\\Zorkan\\domain"));
  // A folder of that name is neither removed nor written.
  EXPECT_FALSE(zk::WriteNewFileAt(install.get(), "Zorkan", "x", 0644, reason));
  EXPECT_TRUE(fs::is_directory(fs::u8path(dir / "apps\\new\\Zorkan\\Notes")));
  for (const char* path : {"relative/path", "\\\\server\\share\\app", "C:relative"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(zk::OpenInstallFolder(path, reason), -1);
  }
}

// The rules an elevated install goes by: every folder on the way is the administrators' (or the
// drive root's owner's) and nobody else may remove or replace what it holds; where the stub creates,
// nobody else may create either. Under Wine every file belongs to the user, who owns C:\ as well,
// and an access list becomes the file's mode: what others may do is all or nothing, so the cases
// give Everyone full control or leave the folder as made (others may read).
TEST(SafeFilesOnWindows, ElevatedInstallsOnlyBelowFoldersNobodyElseCanChange) {
  TempDir dir;
  for (const char* name : {"closed", "closed\\app", "open", "open\\closed", "closed\\open"}) {
    ASSERT_TRUE(fs::create_directory(fs::u8path(dir / name))) << name;
  }
  for (const char* name : {"open", "closed\\open"}) {
    ASSERT_TRUE(GiveEveryoneFullControl(dir / name)) << name;
  }
  struct Case {
    std::string path;
    bool safe;
  } cases[] = {
      {dir.path, true},
      {dir / "closed\\app", true},
      {dir / "closed\\new\\deeper\\", true},  // missing parts are made in a closed folder
      {dir / "closed/app/", true},
      {dir / "open", false},
      {dir / "open\\app", false},                // others could make "app" first
      {dir / "open\\closed\\app", false},       // or replace "closed" on the way
      {dir / "closed\\open\\new", false},
      {dir / "closed\\..\\open", false},        // ".." climbs out of what was typed
      {dir / "closed\\app:stream", false},
      {"relative\\path", false},
      {"C:relative", false},
      {"\\\\server\\share\\app", false},
      {"\\\\?\\C:\\app", false},
  };
  for (const Case& c : cases) {
    std::string reason;
    EXPECT_EQ(zk::IsFolderSafeForRoot(c.path, reason), c.safe) << c.path << ": " << reason;
    if (!c.safe) {
      EXPECT_FALSE(reason.empty()) << c.path;
    }
  }
  std::string reason;
  EXPECT_FALSE(zk::IsFolderSafeForRoot(dir / "open", reason));
  EXPECT_NE(reason.find("writable by other users (S-1-1-0)"), std::string::npos) << reason;

  // Made through handles with the elevated rules: each folder opened on the way is judged.
  zk::UniqueFd base(zk::OpenInstallFolder(dir.path, reason));
  ASSERT_TRUE(base) << reason;
  zk::UniqueFd made(zk::MakeFoldersAt(base.get(), "closed/app/new", 0755, true, reason));
  EXPECT_TRUE(made) << reason;
  for (const char* relative : {"open/below", "closed/open"}) {
    SCOPED_TRACE(relative);
    EXPECT_EQ(zk::MakeFoldersAt(base.get(), relative, 0755, true, reason), -1);
    EXPECT_NE(reason.find("writable by other users"), std::string::npos) << reason;
  }
  EXPECT_FALSE(Exists(dir / "open\\below"));
  EXPECT_EQ(zk::OpenInstallFolder(dir / "open\\app", reason), -1);
  EXPECT_FALSE(Exists(dir / "open\\app"));
}

}  // namespace
