// The data file's Linux behaviour: its bytes start their way to the disk while a download writes
// them, so that the sync that completes the download has only the last of them to wait for.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/TextConvert.h"
#include "download/storage.h"
#include "support/SyscallRecorder.h"
#include "support/server/TestCerts.h"

namespace {

class StorageOnLinux : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = zk::test::MakeTempFolder("zk-storage"); }
  void TearDown() override { zk::test::RemoveTree(dir_); }
  std::string dir_;
};

// 24 MiB written the way connections write (blocks at their offsets, two runs interleaved), then the
// closing sync. Without the write-back requests every byte would still wait in the page cache at the
// sync (64 MiB: as long as the download itself on loopback). Each request only queues the writes
// (no waiting flag) and the sync then follows at most a third of the file written since the last one.
TEST_F(StorageOnLinux, WrittenBytesAreQueuedForTheDiskBeforeTheSyncWithoutWaiting) {
  constexpr int64_t kBlock = 256 << 10;
  constexpr int64_t kSize = int64_t{24} << 20;
  const std::string path = dir_ + "/data.tmp";
  const zk::test::SyscallRecording rec = zk::test::RecordSyscalls([&path] {
    default_storge file;
    boost::system::error_code ec;
    file.Open(zk::Utf8ToWide(path), ec);
    if (ec || file.Reserve(kSize) != 0) return 1;
    const std::vector<char> block(kBlock, 'x');
    for (int64_t at = 0; at < kSize / 2; at += kBlock) {
      for (const int64_t run : {int64_t{0}, kSize / 2}) {
        if (file.WriteAt(block.data(), run + at, static_cast<int32_t>(kBlock)) != kBlock) return 2;
      }
    }
    return file.Sync() ? 0 : 3;
  });
  if (!rec.traced) GTEST_SKIP() << rec.why;
  ASSERT_EQ(rec.exitCode, 0);

  long data = -1;  // the data file's descriptor
  int64_t written = 0, queuedAt = -1;
  int requests = 0;
  bool synced = false;
  for (const zk::test::Syscall& c : rec.calls) {
    const bool opens = c.number == SYS_openat || c.number == SYS_open;
    if (opens && c.result >= 0 && c.paths[0] == path) data = c.result;
    if (data < 0 || c.args[0] != data || synced) continue;
    if (c.number == SYS_pwrite64 && c.result > 0) written += c.result;
    if (c.number == SYS_sync_file_range) {
      ++requests;
      queuedAt = written;
      EXPECT_EQ(c.args[3], SYNC_FILE_RANGE_WRITE) << "a write-back request waited for the disk";
      // Every byte written so far (a length of 0 reaches to the end of the file).
      EXPECT_EQ(c.args[1], 0);
      EXPECT_TRUE(c.args[2] == 0 || c.args[2] >= written) << c.args[2];
    }
    if (c.number == SYS_fdatasync || c.number == SYS_fsync) synced = true;
  }
  ASSERT_TRUE(synced);
  EXPECT_EQ(written, kSize);
  EXPECT_GE(requests, 2);
  EXPECT_LE(kSize - queuedAt, kSize / 3) << "bytes written after the last write-back request";
}

}  // namespace
