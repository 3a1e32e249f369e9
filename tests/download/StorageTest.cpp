// The file storage under the resume metadata: creation, the writer's lock, reservation.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "base/TextConvert.h"
#include "download/storage.h"
#include "support/server/TestCerts.h"

namespace {

class StorageFileTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = zk::test::MakeTempFolder("zk-storage"); }
  void TearDown() override { zk::test::RemoveTree(dir_); }
  std::string dir_;
};

TEST_F(StorageFileTest, CreatesKeepsContentsAndLocksAgainstSecondWriter) {
  const std::string path = dir_ + "/part.tmp";
  {
    std::ofstream(path) << "0123456789";
  }
  StorageFile f;
  boost::system::error_code ec;
  ASSERT_TRUE(f.Open(zk::Utf8ToWide(path), StorageFile::kReadWrite, ec)) << ec.message();
  EXPECT_EQ(f.Size(), 10);  // never truncated
  EXPECT_EQ(f.WriteAt("AB", 2, 2), 2);
  EXPECT_EQ(f.WriteAt("Z", 20, 1), 1);  // positioned writes extend the file
  char buf[21] = {};
  EXPECT_EQ(f.ReadAt(buf, 0, 21), 21);
  EXPECT_EQ(std::string(buf, 4), "01AB");
  EXPECT_EQ(buf[20], 'Z');

  StorageFile second;
  EXPECT_FALSE(second.Open(zk::Utf8ToWide(path), StorageFile::kReadWrite, ec));
  EXPECT_TRUE(ec);
  StorageFile reader;
  EXPECT_TRUE(reader.Open(zk::Utf8ToWide(path), StorageFile::kReadOnly, ec)) << ec.message();
  f.Close();
  EXPECT_TRUE(second.Open(zk::Utf8ToWide(path), StorageFile::kReadWrite, ec)) << ec.message();

  default_storge fresh;
  fresh.Open(zk::Utf8ToWide(dir_ + "/new.tmp"), ec);
  EXPECT_FALSE(ec);
  EXPECT_TRUE(fresh.AtEnd());
  EXPECT_EQ(fresh.Write("abc", 3), 3);
  EXPECT_TRUE(fresh.AtEnd());
  default_storge missingFolder;
  missingFolder.Open(zk::Utf8ToWide(dir_ + "/no/such/file"), ec);
  EXPECT_EQ(ec.value(), ENOENT);
  EXPECT_LT(missingFolder.WriteAt("x", 0, 1), 1);
}

// Reserve on a file system of 4 MiB (a tmpfs in a mount namespace of a child process): the space
// asked for is what the file does not hold yet. A resumed download reserves its whole size again,
// which on a nearly full disk fits only because most of it is already allocated. 0 when every step
// went as it should, else the number of the step that failed.
int ReserveOnASmallFileSystem(const std::string& folder) {
  if (::unshare(CLONE_NEWNS) != 0) return 2;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 3;
  if (::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=4m,mode=0700") != 0) return 4;
  constexpr int64_t kMiB = 1 << 20;
  boost::system::error_code ec;
  default_storge file;
  file.Open(zk::Utf8ToWide(folder + "/part.tmp"), ec);
  if (ec) return 5;
  if (file.Reserve(3 * kMiB) != 0 || file.Size() != 3 * kMiB) return 6;  // the first start
  if (file.WriteAt("data", kMiB, 4) != 4 || !file.Sync()) return 7;
  if (file.Reserve(3 * kMiB) != 0) return 8;                              // the resume: 1 MiB is free
  if (file.Size() != 3 * kMiB) return 9;
  if (file.Reserve(6 * kMiB) != ENOSPC || file.Size() != 3 * kMiB) return 10;  // nothing given for a refusal
  default_storge other;
  other.Open(zk::Utf8ToWide(folder + "/other.tmp"), ec);
  if (ec) return 11;
  if (other.Reserve(2 * kMiB) != ENOSPC) return 12;                            // another file: 1 MiB left
  char back[4] = {};
  if (file.ReadAt(back, kMiB, 4) != 4 || std::string(back, 4) != "data") return 13;  // kept what it held
  return 0;
}

TEST_F(StorageFileTest, ReserveAsksOnlyForTheBytesTheFileDoesNotHoldYet) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (a small file system of its own)";
  const std::string folder = dir_ + "/small";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(ReserveOnASmallFileSystem(folder));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed at step " << WEXITSTATUS(status)
                                    << " (8: a resume asked for the whole size again)";
}

}  // namespace
