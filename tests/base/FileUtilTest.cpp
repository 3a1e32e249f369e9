// The file helpers on both platforms; FileUtilTest_posix.cpp and FileUtilTest_win.cpp check what only
// one platform has (modes, the password entry; drive letters, known folders).
#include "base/FileUtilTest.h"

#include <cerrno>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using zk::test::FileUtilTest;

TEST_F(FileUtilTest, ReplaceFileCreatesAndReplacesAndLeavesNoTemporary) {
  const std::string path = dir_ + "/value";
  std::string error;
  ASSERT_TRUE(zk::ReplaceFile(path, "first", 0600, error)) << error;
  ASSERT_TRUE(zk::ReplaceFile(path, std::string("sec\0ond", 7), 0644, error)) << error;
  EXPECT_EQ(Read(path), std::string("sec\0ond", 7));
  EXPECT_EQ(Names(), std::vector<std::string>{"value"});
  // A name outside ASCII goes through the platform's file interface unchanged.
  const std::string other = dir_ + "/\xe4\xb8\xad\xc3\xa9";
  ASSERT_TRUE(zk::ReplaceFile(other, "x", 0644, error)) << error;
  EXPECT_EQ(Read(other), "x");
  EXPECT_TRUE(fs::exists(fs::u8path(other)));
}

TEST_F(FileUtilTest, AFailedOrAbandonedReplacementLeavesTheTargetAndNoTemporary) {
  const std::string path = dir_ + "/value";
  std::string error;
  ASSERT_TRUE(zk::ReplaceFile(path, "old", 0644, error)) << error;
  {
    zk::FileReplacer file;
    ASSERT_TRUE(file.Open(path, error)) << error;
    ASSERT_TRUE(zk::WriteAll(file.fd(), "new", 3));
    EXPECT_EQ(fs::path(file.TempPath()).parent_path(), fs::path(dir_));
    // Dropped without Commit.
  }
  EXPECT_EQ(Read(path), "old");
  EXPECT_EQ(Names(), std::vector<std::string>{"value"});

  // The target is a folder: the rename fails, the temporary goes, the folder stays.
  const std::string folder = dir_ + "/sub";
  ASSERT_TRUE(zk::CreateFolderTree(folder + "/inner"));
  error.clear();
  EXPECT_FALSE(zk::ReplaceFile(folder, "x", 0644, error));
  EXPECT_NE(error.find(folder), std::string::npos) << error;
  EXPECT_TRUE(zk::IsDirectory(folder + "/inner"));
  EXPECT_EQ(Names().size(), 2u);

  error.clear();
  EXPECT_FALSE(zk::ReplaceFile(dir_ + "/missing/value", "x", 0644, error));
  EXPECT_FALSE(error.empty());
}

TEST_F(FileUtilTest, ReadAllAtReportsAShortFile) {
  const std::string path = dir_ + "/f";
  std::string error;
  zk::FileReplacer file;
  ASSERT_TRUE(file.Open(path, error)) << error;
  ASSERT_TRUE(zk::WriteAll(file.fd(), "0123456789", 10));
  char buf[4];
  ASSERT_TRUE(zk::ReadAllAt(file.fd(), buf, 4, 6));
  EXPECT_EQ(std::string(buf, 4), "6789");
  ASSERT_TRUE(zk::ReadAllAt(file.fd(), buf, 4, 0));  // the position of the writes plays no part
  EXPECT_EQ(std::string(buf, 4), "0123");
  errno = 0;
  EXPECT_FALSE(zk::ReadAllAt(file.fd(), buf, 4, 8));
  EXPECT_EQ(errno, EIO);
  // Reads at an offset leave the position of the writes alone: the next write goes on at the end.
  ASSERT_TRUE(zk::WriteAll(file.fd(), "ab", 2));
  ASSERT_TRUE(file.Commit(0644, error)) << error;
  EXPECT_EQ(Read(path), "0123456789ab");
  std::string whole;
  EXPECT_FALSE(zk::ReadWholeFile(dir_, whole, error));  // a folder is not a file
}

TEST_F(FileUtilTest, CreateFolderTreeCreatesParentsAndAcceptsDoubledSeparators) {
  const std::string base = dir_ + "/tree";
  EXPECT_TRUE(CreateFolderTree(std::wstring(base.begin(), base.end()) + L"//x\\y/z/"));
  EXPECT_TRUE(zk::IsDirectory(base + "/x/y/z"));
  EXPECT_TRUE(zk::CreateFolderTree(base + "/x"));  // already there
  EXPECT_FALSE(zk::CreateFolderTree(""));
  std::string error;
  ASSERT_TRUE(zk::ReplaceFile(base + "/file", "", 0644, error)) << error;
  EXPECT_FALSE(zk::CreateFolderTree(base + "/file/below"));
}

TEST(FileUtilPaths, FolderOfAndProgram) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a/b/c", "/a/b"}, {"/c", "/"}, {"c", "."}, {"a/c", "a"}};
  for (const auto& c : cases) EXPECT_EQ(zk::FolderOf(c.first), c.second) << c.first;

  const std::string program = zk::ProgramPath();
  EXPECT_EQ(zk::ProgramFolder(), zk::FolderOf(program));
  EXPECT_EQ(fs::u8path(program).stem().u8string(), "zk_base_tests");
  EXPECT_TRUE(fs::is_regular_file(fs::u8path(program))) << program;
}

}  // namespace
