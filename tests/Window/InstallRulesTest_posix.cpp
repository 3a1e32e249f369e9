// The install path rules on Linux: folders as the installing user (or root) may use them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/TextConvert.h"
#include "Window/InstallRules.h"

using zk::Utf8ToWide;

namespace {

// A folder under /tmp, removed with its contents.
struct TempFolder {
  std::string path;
  TempFolder() {
    char tmpl[] = "/tmp/zkpathXXXXXX";
    if (mkdtemp(tmpl)) path = tmpl;
  }
  ~TempFolder() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

// IsInstallPathValid as the user `uid` sees it (in a child process when that is not us).
bool ValidAs(uid_t uid, const std::string& path) {
  if (uid == geteuid()) return zk::IsInstallPathValid(Utf8ToWide(path));
  pid_t pid = fork();
  if (pid == 0) {
    if (setgid(uid) != 0 || setuid(uid) != 0) _exit(3);
    _exit(zk::IsInstallPathValid(Utf8ToWide(path)) ? 0 : 1);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return false;
  EXPECT_NE(WEXITSTATUS(status), 3) << "cannot become user " << uid;
  return WEXITSTATUS(status) == 0;
}

}  // namespace

TEST(InstallRulesOnLinux, InstallPathValidity) {
  TempFolder temp;
  ASSERT_FALSE(temp.path.empty());
  const std::string& dir = temp.path;
  std::ofstream(dir + "/file") << "x";
  struct Case {
    std::string path;
    bool valid;
  } cases[] = {
      {dir, true},
      {dir + "/", true},
      {dir + "/new-folder", true},         // only the last folder is missing: created later
      {dir + "/new-folder/", true},
      {dir + "/missing/child", false},     // a parent is missing
      {dir + "/file/child", false},        // a parent is a file
      {"/", faccessat(AT_FDCWD, "/", W_OK | X_OK, AT_EACCESS) == 0},
  };
  for (const auto& c : cases) EXPECT_EQ(zk::IsInstallPathValid(Utf8ToWide(c.path)), c.valid) << c.path;
  // As root, a folder others can write is refused (zk::IsFolderSafeForRoot holds the whole rule).
  mkdir((dir + "/open").c_str(), 0700);
  chmod((dir + "/open").c_str(), 0777);
  EXPECT_EQ(zk::IsInstallPathValid(Utf8ToWide(dir + "/open/app")), geteuid() != 0);
  EXPECT_EQ(zk::IsInstallPathValid(Utf8ToWide(dir + "/open")), geteuid() != 0);
  EXPECT_EQ(zk::NormaliseInstallPath(L"/opt"), L"/opt/");
  EXPECT_EQ(zk::NormaliseInstallPath(L"/opt/"), L"/opt/");
  EXPECT_EQ(zk::NormaliseInstallPath(L""), L"/");
}

// A folder the installing user cannot write, or cannot create, is refused. As root the check runs
// as an unprivileged user (root may write anywhere but on a read-only file system).
TEST(InstallRulesOnLinux, InstallPathMustBeWritableByTheInstallingUser) {
  TempFolder temp;
  ASSERT_FALSE(temp.path.empty());
  const uid_t user = geteuid() == 0 ? 65534 : geteuid();
  const std::string& dir = temp.path;
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  const std::string locked = dir + "/locked", open = dir + "/open";
  ASSERT_EQ(mkdir(locked.c_str(), 0555), 0);
  ASSERT_EQ(mkdir(open.c_str(), 0755), 0);
  ASSERT_EQ(chown(open.c_str(), user, static_cast<gid_t>(-1)), 0);
  struct Case {
    std::string path;
    bool valid;
  } cases[] = {
      {locked, false},             // exists, not writable
      {locked + "/new", false},    // cannot be created there
      {open, true},
      {open + "/new", true},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidAs(user, c.path), c.valid) << c.path;
}

