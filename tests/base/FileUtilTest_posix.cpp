// The file helpers' Linux behaviour: modes of replaced files, the home folder from $HOME or the
// password entry.
#include <sys/stat.h>

#include <cstdlib>

#include "base/FileUtilTest.h"

namespace {

class FileUtilOnLinux : public zk::test::FileUtilTest {};

TEST_F(FileUtilOnLinux, ReplaceFileGivesTheMode) {
  const std::string path = dir_ + "/value";
  std::string error;
  for (zk::FileMode mode : {0600u, 0644u, 0755u}) {
    ASSERT_TRUE(zk::ReplaceFile(path, "x", mode, error)) << error;
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
  }
}

TEST(FileUtilPathsOnLinux, HomeFromTheEnvironmentElseThePasswordEntry) {
  const char* saved = std::getenv("HOME");
  const std::string keep = saved ? saved : "";
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(zk::HomeFolder(), "/home/someone");
  ::setenv("HOME", "", 1);
  EXPECT_FALSE(zk::HomeFolder().empty());  // the password entry
  if (saved) ::setenv("HOME", keep.c_str(), 1); else ::unsetenv("HOME");
}

}  // namespace
