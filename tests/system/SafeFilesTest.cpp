// Files made where others may have left a trap, and the folders root may install into.
#include "system/SafeFiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "ProcessTestUtil.h"
#include "base/UniqueHandle.h"

namespace {

TEST(SafeFiles, NewFilesReplaceWhatIsThereAndNeverWriteThroughALink) {
  zktest::TempDir dir("zk-safefiles");
  const std::string victim = dir / "victim";
  zktest::WriteFile(victim, "keep me");
  struct Case {
    const char* name;
    const char* before;  // "link", "file", "dangling" or nothing
  } cases[] = {{"fresh", ""}, {"over-file", "file"}, {"over-link", "link"}, {"over-dangling-link", "dangling"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / c.name;
    const std::string before = c.before;
    if (before == "file") zktest::WriteFile(path, "old contents that are longer");
    if (before == "link") {
      ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
    }
    if (before == "dangling") {
      ASSERT_EQ(::symlink((dir / "nowhere").c_str(), path.c_str()), 0);
    }
    std::string error;
    ASSERT_TRUE(zk::WriteNewFile(path, "com_english", 0644, error)) << error;
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(zktest::ReadFile(path), "com_english");
    EXPECT_EQ(zktest::ReadFile(victim), "keep me");
    EXPECT_FALSE(zktest::Exists(dir / "nowhere"));
  }
  // A folder of that name is not removed, and nothing is written.
  ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0755), 0);
  std::string error;
  EXPECT_FALSE(zk::WriteNewFile(dir / "folder", "x", 0644, error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(zk::WriteNewFile(dir / "missing/file", "x", 0644, error));
}

TEST(SafeFiles, RootInstallsOnlyBelowFoldersNobodyElseCanWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (makes folders owned by another user)";
  zktest::TempDir dir("zk-rootpath");  // 0700, root's, inside the sticky /tmp
  auto makeDir = [&](const std::string& name, mode_t mode, uid_t uid = 0, gid_t gid = 0) {
    const std::string path = dir / name;
    EXPECT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
    EXPECT_EQ(::chown(path.c_str(), uid, gid), 0) << path;
    EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
  };
  makeDir("closed", 0755);
  makeDir("open", 0777);
  makeDir("sticky", 01777);
  makeDir("sticky/roots", 0755);
  makeDir("group-root", 0775, 0, 0);
  makeDir("group-other", 0775, 0, 65534);
  makeDir("users", 0755, 65534, 65534);
  makeDir("closed/below-open", 0755);
  ASSERT_EQ(::symlink((dir / "open").c_str(), (dir / "link-to-open").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "closed").c_str(), (dir / "link-to-closed").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str()), 0);
  ASSERT_EQ(::chmod((dir / "closed").c_str(), 0777), 0);  // now "below-open" sits in an open folder
  makeDir("closed2", 0755);
  // Links judged as themselves, as typed: whose they are, and then what they name.
  auto makeLink = [&](const std::string& name, const std::string& target, uid_t uid) {
    const std::string path = dir / name;
    EXPECT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
    EXPECT_EQ(::lchown(path.c_str(), uid, uid), 0) << path;
  };
  makeLink("sticky/users-link", dir / "closed2", 65534);      // another user's link to root's folder
  makeLink("sticky/roots-link", dir / "closed2", 0);          // root's link in a sticky folder
  makeLink("roots-relative", "closed2", 0);
  makeLink("roots-to-users", "sticky/users-link", 0);         // root's link through another user's
  makeLink("roots-to-sticky", "sticky", 0);

  struct Case {
    std::string path;
    bool safe;
  } cases[] = {
      {dir.path(), true},                              // root's folder; /tmp above it is sticky
      {dir / "closed2/new/deeper/", true},             // missing parts are made by root in root's folder
      {dir / "group-root/app", true},
      {dir / "sticky/roots/app", true},                // root's entry in a sticky folder cannot be moved
      {dir / "open", false},
      {dir / "open/app", false},                       // others could make "app" (or a link) first
      {dir / "sticky/app", false},
      {dir / "group-other/app", false},
      {dir / "users/app", false},                      // another user's folder
      {dir / "closed/below-open/app", false},          // an open, non-sticky folder above
      {dir / "link-to-open/app", false},               // links are followed to what they name
      {dir / "link-to-closed/below-open", false},
      {dir / "dangling/app", false},
      {dir / "sticky/users-link/app", false},          // the link is another user's: it can be re-aimed
      {dir / "sticky/users-link", false},
      {dir / "sticky/roots-link/app", true},
      {dir / "roots-relative/new", true},
      {dir / "roots-to-users/app", false},             // every link on the way counts
      {dir / "roots-to-sticky/roots/app", true},       // a sticky folder above root's entry
      {dir / "roots-to-sticky/app", false},            // but not where the missing part is made
      {dir / "closed2/../open", false},                // ".." is refused: it climbs out of what was typed
      {"relative/path", false},
      {"/", true},
  };
  for (const Case& c : cases) {
    std::string reason;
    EXPECT_EQ(zk::IsFolderSafeForRoot(c.path, reason), c.safe) << c.path << ": " << reason;
    if (!c.safe) {
      EXPECT_FALSE(reason.empty()) << c.path;
    }
  }
  std::string reason;
  EXPECT_FALSE(zk::IsFolderSafeForRoot("/tmp", reason));
  EXPECT_NE(reason.find("writable by other users"), std::string::npos) << reason;
}

// The install folder is opened once; what is missing below it is made through descriptors, so a link
// left under a name that is still to be made is never followed.
TEST(SafeFiles, InstallFolderPartsAreMadeThroughDescriptorsNeverThroughALink) {
  zktest::TempDir dir("zk-installfolder");
  ::chmod(dir.path().c_str(), 0755);
  ASSERT_EQ(::mkdir((dir / "elsewhere").c_str(), 0755), 0);
  std::string reason;
  zk::UniqueFd install(zk::OpenInstallFolder(dir / "apps/new", reason));
  ASSERT_TRUE(install) << reason;
  EXPECT_TRUE(zk::IsSameFolder(dir / "apps/new", install.get()));
  EXPECT_FALSE(zk::IsSameFolder(dir / "apps", install.get()));
  zk::UniqueFd product(zk::MakeFoldersAt(install.get(), "Zorkan/Notes/", 0755, false, reason));
  ASSERT_TRUE(product) << reason;
  EXPECT_TRUE(zk::IsSameFolder(dir / "apps/new/Zorkan/Notes", product.get()));
  ASSERT_TRUE(zk::WriteNewFileAt(product.get(), "domain", "com_english", 0644, reason)) << reason;
  EXPECT_EQ(zktest::ReadFile(dir / "apps/new/Zorkan/Notes/domain"), "com_english");

  // A link where a part is still to be made, and a link at a part's place deeper down.
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (dir / "apps/new/Other").c_str()), 0);
  for (const char* relative : {"Other", "Other/Notes", "Zorkan/../Other"}) {
    SCOPED_TRACE(relative);
    reason.clear();
    EXPECT_EQ(zk::MakeFoldersAt(install.get(), relative, 0755, false, reason), -1);
    EXPECT_FALSE(reason.empty());
  }
  EXPECT_FALSE(zktest::Exists(dir / "elsewhere/Notes"));
  EXPECT_FALSE(zk::WriteNewFileAt(product.get(), "../domain", "x", 0644, reason));
  EXPECT_EQ(zk::OpenInstallFolder("relative/path", reason), -1);
}

}  // namespace
