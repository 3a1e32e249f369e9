#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/FileUtil.h"
#include "base/UniqueHandle.h"
#include "support/SyscallRecorder.h"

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
  const std::string path = dir_ + "/value";
  std::string error;
  ASSERT_TRUE(zk::ReplaceFile(path, "first", 0600, error)) << error;
  ASSERT_TRUE(zk::ReplaceFile(path, std::string("sec\0ond", 7), 0644, error)) << error;
  EXPECT_EQ(Read(path), std::string("sec\0ond", 7));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(Names(), std::vector<std::string>{"value"});
}

// What a power cut may leave: the new name takes effect only once the new file's bytes are on the
// disk, or the file can come back empty under its name. In the recorded system calls, the new file
// is flushed after its last write and before the rename, and the folder after the rename.
TEST_F(FileUtilTest, ReplaceFileFlushesTheNewFileBeforeTheRenameAndTheFolderAfterIt) {
  const std::string path = dir_ + "/value";
  for (const char* existing : {"", "old contents"}) {
    SCOPED_TRACE(*existing ? "replacing" : "creating");
    std::string error;
    if (*existing) {
      ASSERT_TRUE(zk::ReplaceFile(path, existing, 0644, error)) << error;
    }
    const zk::test::SyscallRecording rec = zk::test::RecordSyscalls([&path] {
      std::string why;
      return zk::ReplaceFile(path, std::string(100000, 'n'), 0644, why) ? 0 : 1;
    });
    if (!rec.traced) GTEST_SKIP() << rec.why;
    ASSERT_EQ(rec.exitCode, 0);
    EXPECT_EQ(Read(path), std::string(100000, 'n'));

    const std::string tempPrefix = dir_ + "/.value.";
    long temp = -1, folder = -1;  // descriptors
    std::ptrdiff_t lastWrite = -1, flush = -1, rename = -1, folderFlush = -1;
    for (std::size_t i = 0; i < rec.calls.size(); ++i) {
      const zk::test::Syscall& c = rec.calls[i];
      const auto at = static_cast<std::ptrdiff_t>(i);
      const bool opens = c.number == SYS_openat || c.number == SYS_open;
      if (opens && c.result >= 0 && c.paths[0].rfind(tempPrefix, 0) == 0 && rename < 0) temp = c.result;
      if (opens && c.result >= 0 && c.paths[0] == dir_ && rename >= 0) folder = c.result;
      const bool writes = c.number == SYS_write || c.number == SYS_pwrite64 || c.number == SYS_writev;
      const bool syncs = c.number == SYS_fsync || c.number == SYS_fdatasync;
      if (temp >= 0 && rename < 0) {
        if (writes && c.args[0] == temp) lastWrite = at;
        if (syncs && c.args[0] == temp && c.result == 0) flush = at;
        if (c.number == SYS_close && c.args[0] == temp) temp = -2;  // gone: no flush through it any more
      }
      const bool renames = c.number == SYS_rename || c.number == SYS_renameat || c.number == SYS_renameat2;
      if (renames && c.result == 0 && c.paths[1] == path) rename = at;
      if (syncs && folder >= 0 && c.args[0] == folder && c.result == 0) folderFlush = at;
    }
    ASSERT_GE(lastWrite, 0) << "the new bytes were written to a temporary file beside the target";
    ASSERT_GE(rename, 0) << "the temporary file was renamed over the target";
    EXPECT_GT(flush, lastWrite) << "the new file was flushed after its last write";
    EXPECT_LT(flush, rename) << "... and before the rename";
    EXPECT_GT(folderFlush, rename) << "the folder was flushed after the rename";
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
