#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/FileUtil.h"
#include "base/UniqueHandle.h"

namespace {

namespace fs = std::filesystem;

class FileUtilTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zkfileutilXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    return names;
  }
  std::string Read(const std::string& path) const {
    std::string out, error;
    EXPECT_TRUE(zk::ReadWholeFile(path, out, error)) << error;
    return out;
  }
  std::string dir_;
};

TEST_F(FileUtilTest, ReplaceFileCreatesAndReplacesWithTheModeAndLeavesNoTemporary) {
  // The flushed and the unflushed form make the same files.
  using Replace = bool (*)(const std::string&, const std::string&, mode_t, std::string&, uid_t, gid_t);
  const std::pair<const char*, Replace> forms[] = {{"ReplaceFile", &zk::ReplaceFile},
                                                   {"ReplaceFileUnflushed", &zk::ReplaceFileUnflushed}};
  for (const auto& form : forms) {
    SCOPED_TRACE(form.first);
    const std::string path = dir_ + "/value";
    std::string error;
    ::unlink(path.c_str());
    ASSERT_TRUE(form.second(path, "first", 0600, error, -1, -1)) << error;
    ASSERT_TRUE(form.second(path, std::string("sec\0ond", 7), 0644, error, -1, -1)) << error;
    EXPECT_EQ(Read(path), std::string("sec\0ond", 7));
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(Names(), std::vector<std::string>{"value"});
    error.clear();
    EXPECT_FALSE(form.second(dir_ + "/missing/value", "x", 0644, error, -1, -1));
    EXPECT_FALSE(error.empty());
  }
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
  ASSERT_TRUE(zk::ReplaceFile(path, "0123456789", 0644, error)) << error;
  zk::UniqueFd fd(::open(path.c_str(), O_RDONLY));
  char buf[4];
  ASSERT_TRUE(zk::ReadAllAt(fd.get(), buf, 4, 6));
  EXPECT_EQ(std::string(buf, 4), "6789");
  errno = 0;
  EXPECT_FALSE(zk::ReadAllAt(fd.get(), buf, 4, 8));
  EXPECT_EQ(errno, EIO);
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

TEST(FileUtilPaths, FolderOfHomeAndProgram) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a/b/c", "/a/b"}, {"/c", "/"}, {"c", "."}, {"a/c", "a"}};
  for (const auto& c : cases) EXPECT_EQ(zk::FolderOf(c.first), c.second) << c.first;

  EXPECT_EQ(zk::ProgramFolder(), zk::FolderOf(zk::ProgramPath()));
  EXPECT_EQ(zk::ProgramPath().substr(zk::ProgramPath().rfind('/') + 1), "zk_base_tests");

  const char* saved = std::getenv("HOME");
  const std::string keep = saved ? saved : "";
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(zk::HomeFolder(), "/home/someone");
  ::setenv("HOME", "", 1);
  EXPECT_FALSE(zk::HomeFolder().empty());  // the password entry
  if (saved) ::setenv("HOME", keep.c_str(), 1); else ::unsetenv("HOME");
}

}  // namespace
