// The file helpers' Linux behaviour: modes of replaced files, the order of the system calls of a
// replacement, the home folder from $HOME or the password entry.
#include <sys/stat.h>
#include <sys/syscall.h>

#include <cstddef>
#include <cstdlib>

#include "base/FileUtilTest.h"
#include "support/SyscallRecorder.h"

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

// What a power cut may leave: the new name takes effect only once the new file's bytes are on the
// disk, or the file can come back empty under its name. In the recorded system calls, the new file
// is flushed after its last write and before the rename, and the folder after the rename.
TEST_F(FileUtilOnLinux, ReplaceFileFlushesTheNewFileBeforeTheRenameAndTheFolderAfterIt) {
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
