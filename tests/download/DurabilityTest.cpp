// Power cuts: downloads over a storage layer that, at one sync point, loses everything not synced,
// then resume; the resumed file must always equal the source (127.0.1.60-69).
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "base/TextConvert.h"
#include "download/ResumeData.h"
#include "download/multi_download.h"
#include "support/TestFiles.h"
#include "support/server/TestCerts.h"
#include "support/server/TestServer.h"

namespace fs = std::filesystem;
using zk::test::ReadAll;
using zk::test::WriteAll;

namespace {

// What the disk holds after a power cut, kept beside the real files: the data file as of its last
// sync (sizes set by Resize and Reserve count at once, with zeros: the size is metadata that the
// file system may commit without the data), and the resume file as of its last completed
// replacement. The n-th sync point (a Sync or a ReplaceWholeFile) is where the power fails: that step and
// everything after it never reach the disk.
struct Disk {
  std::string tmpPath;
  std::string cfgPath;
  int cutAt = 0;  // 1-based sync point of the cut; 0: none
  int syncPoints = 0;
  // Set by a sync point, which may be on the download's saving thread, and read by every write.
  std::atomic<bool> cut{false};
  std::string data;  // the data file as the disk holds it
  bool cfgExists = false;
  std::string cfg;

  // The disk as it is now, before a run.
  void Load() {
    data = ReadAll(tmpPath);
    cfgExists = fs::exists(cfgPath);
    cfg = cfgExists ? ReadAll(cfgPath) : std::string();
  }
  // After the cut: the files are what the disk held.
  void Restore() const {
    WriteAll(tmpPath, data);
    if (cfgExists) WriteAll(cfgPath, cfg);
    else fs::remove(cfgPath);
  }
  // True when this sync point is the cut (and every later one is lost).
  bool ReachSyncPoint() {
    if (!cut && ++syncPoints == cutAt) cut = true;
    return cut;
  }
};

class PowerCutStorage : public default_storge {
 public:
  PowerCutStorage(Disk* disk, multi_download** download) : disk_(disk), download_(download) {}

  int64_t WriteAt(const char* data, int64_t offset, int32_t count) override {
    if (disk_->cut) return count;  // the process is gone: nothing it does reaches the disk
    return default_storge::WriteAt(data, offset, count);
  }
  bool Resize(int64_t size) override {
    if (disk_->cut) return true;
    disk_->data.resize(static_cast<std::size_t>(size), '\0');
    return default_storge::Resize(size);
  }
  int Reserve(int64_t size) override {
    if (disk_->cut) return 0;
    if (static_cast<int64_t>(disk_->data.size()) < size) disk_->data.resize(static_cast<std::size_t>(size), '\0');
    return default_storge::Reserve(size);
  }
  bool Sync() override {
    if (Cut()) return true;
    if (!default_storge::Sync()) return false;
    disk_->data = ReadAll(disk_->tmpPath);
    return true;
  }
  bool ReplaceWholeFile(const std::wstring& path, const std::string& bytes, std::string& error) override {
    if (Cut()) return true;
    if (!default_storge::ReplaceWholeFile(path, bytes, error)) return false;
    disk_->cfgExists = true;
    disk_->cfg = bytes;
    return true;
  }

 private:
  bool Cut() {
    const bool was = disk_->cut;
    if (!disk_->ReachSyncPoint()) return false;
    if (!was && *download_) (*download_)->Stop();  // end the run soon; its later steps are lost anyway
    return true;
  }

  Disk* disk_;
  multi_download** download_;
};

class DurabilityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = zk::test::MakeTempFolder("zk-durable");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { zk::test::RemoveTree(dir_); }

  // One run over the layer; true when it reached every byte (the disk's cut point not reached).
  void Run(const std::string& url, Disk& disk) {
    DownloadSettings s;
    s.connectionLimit = 3;
    s.timeoutSeconds = 2;
    s.piecesPerRequest = 2;
    s.savePath = zk::Utf8ToWide(disk.tmpPath);
    s.metaFile = zk::Utf8ToWide(disk.cfgPath);
    s.useStoredUrl = false;
    multi_download* current = nullptr;
    s.storageFactory = [&disk, &current] { return std::make_unique<PowerCutStorage>(&disk, &current); };
    boost::asio::io_context io;
    multi_download md(io);
    current = &md;
    disk.Load();
    ASSERT_FALSE(md.Start(url, s));
    io.run();
    current = nullptr;
    if (!disk.cut) {
      EXPECT_FALSE(md.Failure()) << md.FailureText();
      EXPECT_EQ(md.BytesDownloaded(), md.FileSize());
    }
  }

  std::string dir_;
};

}  // namespace

TEST_F(DurabilityTest, PowerCutAtEverySyncPointThenResumeGivesTheSourceBytes) {
  // Three ticks' worth of data over three slow connections: every kind of sync point comes up
  // (saves of a growing record, the last save, the seal of the complete file).
  const std::string body = zk::test::RandomBytes(300000, 21);
  zk::test::TestServer srv;
  srv.AddBytes("/f", body);
  zk::test::Faults slow;
  slow.rateBytesPerSecond = 48 << 10;
  srv.SetFaults(slow);
  ASSERT_TRUE(srv.Start("127.0.1.60", 0));
  const std::string url = srv.BaseUrl() + "/f";

  int cuts = 0;
  for (int cutAt = 1;; ++cutAt) {
    SCOPED_TRACE("power cut at sync point " + std::to_string(cutAt));
    Disk disk;
    disk.tmpPath = dir_ + "/out.bin.tmp";
    disk.cfgPath = dir_ + "/out.bin.cfg";
    fs::remove(disk.tmpPath);
    fs::remove(disk.cfgPath);
    disk.cutAt = cutAt;
    Run(url, disk);
    if (!disk.cut) break;  // the run had fewer sync points: every one has been cut at
    ++cuts;
    disk.Restore();

    // What survived must not claim a byte the disk does not hold.
    ResumeMeta meta;
    if (disk.cfgExists && !disk.cfg.empty() && DecodeResumeMeta(disk.cfg, meta)) {
      RangeSet claimed;
      claimed.Reset(meta.fileSize);
      claimed.FromBitmap(PieceBitmap(reinterpret_cast<const uint8_t*>(meta.bitfield.data()), meta.bitfield.size(),
                                     meta.pieceNum),
                         static_cast<int32_t>(meta.pieceSize));
      for (const auto& r : claimed.Ranges())
        ASSERT_TRUE(disk.data.size() >= static_cast<std::size_t>(r.right) &&
                    disk.data.compare(r.left, r.right - r.left, body, r.left, r.right - r.left) == 0)
            << "the record claims [" << r.left << ", " << r.right << ") that the disk lost";
    }

    Disk resumed;
    resumed.tmpPath = disk.tmpPath;
    resumed.cfgPath = disk.cfgPath;
    srv.SetFaults(zk::test::Faults());  // the resume need not be slow
    Run(url, resumed);
    srv.SetFaults(slow);
    ASSERT_TRUE(ReadAll(disk.tmpPath) == body) << "the resumed file differs from the source";
  }
  std::printf("power cuts: %d\n", cuts);
  EXPECT_GE(cuts, 4);
}
