// The segmented download against the fault-injecting test server (127.0.1.30-49), on both transports.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "base/TextConvert.h"
#include "download/DownloadErrors.h"
#include "download/ResumeData.h"
#include "download/http_stream.h"
#include "download/multi_download.h"
#include "support/RemoteHost.h"
#include "support/server/TestCerts.h"
#include "support/server/TestServer.h"

namespace {

using boost::system::error_code;
using zk::test::Faults;
using zk::test::TestServer;

std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; i += 8) {
    uint64_t v = rng();
    std::memcpy(&s[i], &v, std::min<std::size_t>(8, n - i));
  }
  return s;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool Exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::u8path(path), ec);
}

// The size of a file; -1 when it is missing.
int64_t FileSize(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(std::filesystem::u8path(path), ec);
  return ec ? -1 : static_cast<int64_t>(size);
}

void RemoveFile(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(std::filesystem::u8path(path), ec);
}

// "bytes=a-b" -> a, b; false for open-ended or malformed values.
bool ParseRange(const std::string& v, int64_t& a, int64_t& b) {
  long long x = 0, y = 0;
  if (std::sscanf(v.c_str(), "bytes=%lld-%lld", &x, &y) != 2) return false;
  a = x;
  b = y;
  return true;
}

class MultiDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = zk::test::MakeTempFolder("zk-multi");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { zk::test::RemoveTree(dir_); }

  DownloadSettings Settings(int connections) const {
    DownloadSettings s;
    s.connectionLimit = connections;
    s.timeoutSeconds = 1;
    s.piecesPerRequest = 8;
    s.savePath = zk::Utf8ToWide(Tmp());
    s.metaFile = zk::Utf8ToWide(Cfg());
    s.useStoredUrl = false;
    return s;
  }
  std::string Tmp() const { return dir_ + "/out.bin.tmp"; }
  std::string Cfg() const { return dir_ + "/out.bin.cfg"; }

  // Start, then run the event loop until the download has ended. The start's error is returned.
  error_code Download(multi_download& md, boost::asio::io_context& io, const std::string& url,
                      const DownloadSettings& s) {
    error_code ec = md.Start(url, s);
    if (!ec) io.run();
    io.restart();
    return ec;
  }

  // Runs the event loop until the download has ended, or stops it after `seconds` (a download
  // that would go on for ever is checked too).
  static void RunAtMost(multi_download& md, boost::asio::io_context& io, int seconds) {
    io.run_for(std::chrono::seconds(seconds));
    if (io.stopped()) return;
    md.Stop();
    io.run();
  }

  std::string dir_;
};

TEST_F(MultiDownloadTest, ServerWithoutRangesIsReadOnOneConnection) {
  const std::string body = RandomBytes(300000, 1);
  TestServer srv;
  srv.AddBytes("/f", body);
  Faults f;
  f.ignoreRange = true;
  srv.SetFaults(f);
  ASSERT_TRUE(srv.Start("127.0.1.30", 0));

  boost::asio::io_context io;
  multi_download md(io);
  ASSERT_FALSE(Download(md, io, srv.BaseUrl() + "/f", Settings(8)));
  EXPECT_FALSE(md.RangeSupport());
  EXPECT_EQ(md.FileSize(), static_cast<int64_t>(body.size()));
  EXPECT_EQ(md.BytesDownloaded(), md.FileSize());
  EXPECT_TRUE(ReadFile(Tmp()) == body);
  EXPECT_EQ(srv.RequestCount("/f"), 1);
  EXPECT_FALSE(Exists(Cfg())) << "no metadata without ranges";
}

TEST_F(MultiDownloadTest, KeepAliveReusesConnectionsAndCloseCostsANewOne) {
  // One connection and resume data with two stored blocks (pieces 8-15 and 24-31 of 37 pieces of
  // 16384 bytes): three gaps, fetched one after the other. Connection 0 reads the first gap from
  // its "bytes=0-" answer and is reopened for the second; the third comes on the same connection
  // when the server keeps it open, else on a new one.
  const std::string body = RandomBytes(600000, 2);
  struct {
    const char* name;
    bool keepAlive;
    bool connectionHeader;
  } cases[] = {{"keep-alive", true, true}, {"close", false, true}, {"no Connection header", true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer srv;
    srv.AddBytes("/f", body);
    Faults f;
    f.keepAlive = c.keepAlive;
    f.sendConnectionHeader = c.connectionHeader;
    f.sendValidators = false;
    srv.SetFaults(f);
    ASSERT_TRUE(srv.Start("127.0.1.31", 0));
    ResumeMeta stored;
    stored.finalUrl = srv.BaseUrl() + "/f";
    stored.fileSize = static_cast<int64_t>(body.size());
    stored.pieceSize = 16384;
    stored.pieceNum = 37;
    PieceBitmap bits;
    bits.Resize(37);
    for (int i = 8; i < 16; ++i) bits.Set(i);
    for (int i = 24; i < 32; ++i) bits.Set(i);
    stored.bitfield.assign(bits.Bytes().begin(), bits.Bytes().end());
    std::ofstream(Tmp(), std::ios::binary | std::ios::trunc) << body;
    std::ofstream(Cfg(), std::ios::binary | std::ios::trunc) << EncodeResumeMeta(stored);

    boost::asio::io_context io;
    multi_download md(io);
    ASSERT_FALSE(Download(md, io, srv.BaseUrl() + "/f", Settings(1)));
    EXPECT_EQ(md.BytesDownloaded(), static_cast<int64_t>(body.size()));
    EXPECT_TRUE(ReadFile(Tmp()) == body);
    const std::vector<std::string> expected = {"bytes=0-", "bytes=262144-393215", "bytes=524288-599999"};
    EXPECT_EQ(srv.RangesServed("/f"), expected);
    EXPECT_EQ(srv.ConnectionCount(), c.keepAlive ? 2 : 3);

    // The last tick saved the books: every piece is marked.
    ResumeMeta meta;
    ASSERT_TRUE(DecodeResumeMeta(ReadFile(Cfg()), meta));
    EXPECT_EQ(meta.fileSize, static_cast<int64_t>(body.size()));
    EXPECT_EQ(meta.pieceSize, 16384);
    EXPECT_EQ(meta.pieceNum, 37);
    EXPECT_EQ(meta.finalUrl, srv.BaseUrl() + "/f");
    EXPECT_EQ(meta.bitfield, std::string(4, '\xFF') + "\xF8");
  }
}

TEST_F(MultiDownloadTest, StalledConnectionAsksOnlyForTheRestOfItsRange) {
  const std::string body = RandomBytes(200000, 3);
  TestServer srv;
  srv.AddBytes("/f", body);
  Faults f;
  f.stallAfterBytes = 5000;  // the first response ("bytes=0-") stalls
  f.stallTimes = 1;
  srv.SetFaults(f);
  ASSERT_TRUE(srv.Start("127.0.1.32", 0));

  boost::asio::io_context io;
  multi_download md(io);
  DownloadSettings s = Settings(2);  // ranges [0, 131072) and the rest (8 pieces of 16384 at least)
  ASSERT_FALSE(Download(md, io, srv.BaseUrl() + "/f", s));
  EXPECT_TRUE(ReadFile(Tmp()) == body);
  auto ranges = srv.RangesServed("/f");
  ASSERT_GE(ranges.size(), 3u);
  EXPECT_EQ(ranges[0], "bytes=0-");
  EXPECT_EQ(ranges[1], "bytes=131072-199999");
  EXPECT_EQ(ranges[2], "bytes=5000-131071");
}

TEST_F(MultiDownloadTest, NotFoundOnReopeningEndsThatConnectionAndAnotherFetchesItsRange) {
  const std::string body = RandomBytes(500000, 4);
  TestServer srv;
  srv.AddBytes("/f", body);
  Faults f;
  f.failFromRequest = 2;  // the second request (connection 1's first range) gets 404
  f.failCount = 1;
  srv.SetFaults(f);
  ASSERT_TRUE(srv.Start("127.0.1.33", 0));

  boost::asio::io_context io;
  multi_download md(io);
  ASSERT_FALSE(Download(md, io, srv.BaseUrl() + "/f", Settings(2)));
  // Connection 0 takes [0, 131072) from its first answer, connection 1 a share [131072, 327680)
  // (12 pieces of 16384: half of the rest, rounded up). Connection 1 ended with the 404; its range
  // was handed back and connection 0 fetched it with the rest.
  EXPECT_EQ(md.BytesDownloaded(), static_cast<int64_t>(body.size()));
  EXPECT_TRUE(ReadFile(Tmp()) == body);
  std::vector<int> askedOn;
  for (const auto& r : srv.Requests())
    if (r.Header("Range") == "bytes=131072-327679") askedOn.push_back(r.connection);
  ASSERT_EQ(askedOn.size(), 2u) << "asked by connection 1 (404), then once more by connection 0";
  EXPECT_NE(askedOn[0], askedOn[1]) << "the connection that got 404 is never reopened";
}

TEST_F(MultiDownloadTest, CompleteMetadataIsTrustedOnlyBesideTheDataItClaims) {
  const std::string body = RandomBytes(100000, 5);
  TestServer srv;
  srv.AddBytes("/f", body);
  ASSERT_TRUE(srv.Start("127.0.1.34", 0));
  ResumeMeta meta;
  meta.finalUrl = srv.BaseUrl() + "/f";
  meta.fileSize = 100000;
  meta.pieceSize = 16384;
  meta.pieceNum = 7;
  struct {
    const char* name;
    const char* bitfield;  // pieces of 16384 bytes, the first in the high bit
    int64_t tmpBytes;      // -1: no ".tmp" at all
    bool trusted;
  } cases[] = {
      {"whole .tmp", "\xFE", 100000, true},
      {"no .tmp", "\xFE", -1, false},
      {".tmp shorter than the pieces", "\xFE", 90000, false},
      // Pieces 0-2 and 5-6 with a gap between them: the .tmp holds more than the first run and more
      // bytes than are claimed, but not the last pieces.
      {"gap, .tmp shorter than the last pieces", "\xE6", 70000, false},
      {"gap, whole .tmp", "\xE6", 100000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RemoveFile(Tmp());
    meta.bitfield = c.bitfield;
    std::ofstream(Cfg(), std::ios::binary | std::ios::trunc) << EncodeResumeMeta(meta);
    if (c.tmpBytes >= 0) std::ofstream(Tmp(), std::ios::binary) << body.substr(0, static_cast<std::size_t>(c.tmpBytes));
    srv.ClearObservations();

    boost::asio::io_context io;
    multi_download md(io);
    ASSERT_FALSE(md.Start(srv.BaseUrl() + "/f", Settings(4)));
    if (c.trusted && meta.bitfield == "\xFE") {
      io.run_for(std::chrono::milliseconds(300));
      EXPECT_TRUE(io.stopped()) << "no connection and no tick were started";
      EXPECT_EQ(srv.RequestCount("/f"), 1);
    } else if (c.trusted) {
      io.run();  // only the gap is fetched
      for (const auto& v : srv.RangesServed("/f")) {
        int64_t a = 0, b = 0;
        if (ParseRange(v, a, b)) {
          EXPECT_TRUE(a >= 3 * 16384 && b < 5 * 16384) << v;
        }
      }
    } else {
      io.run();  // fetched afresh: the bytes the record claimed are not there
    }
    EXPECT_EQ(md.BytesDownloaded(), 100000);
    EXPECT_TRUE(ReadFile(Tmp()) == body);
  }
}

TEST_F(MultiDownloadTest, UnreadableMetadataIsDeletedAndTheDownloadStartsAfresh) {
  const std::string body = RandomBytes(100000, 6);
  TestServer srv;
  srv.AddBytes("/f", body);
  ASSERT_TRUE(srv.Start("127.0.1.35", 0));
  // Decodes, but piece_num does not match the sizes.
  std::ofstream(Cfg(), std::ios::binary) << "d8:bitfield1:\xFF" "9:file_sizei100000e9:final_url0:"
                                            "9:piece_numi8e10:piece_sizei16384ee";
  boost::asio::io_context io;
  multi_download md(io);
  ASSERT_FALSE(Download(md, io, srv.BaseUrl() + "/f", Settings(2)));
  EXPECT_TRUE(ReadFile(Tmp()) == body);
  ResumeMeta meta;
  EXPECT_TRUE(DecodeResumeMeta(ReadFile(Cfg()), meta));
  EXPECT_EQ(meta.pieceNum, 7);
}

// A storage whose writes fail from the n-th on, `count` times (-1: for good), with `error`.
class FlakyStorage : public default_storge {
 public:
  FlakyStorage(std::atomic<int>* writes, int from, int count, int error)
      : writes_(writes), from_(from), count_(count), error_(error) {}
  int64_t WriteAt(const char* data, int64_t offset, int32_t count) override {
    const int n = ++*writes_;
    if (n >= from_ && (count_ < 0 || n < from_ + count_)) {
      errno = error_;
      return -1;
    }
    return default_storge::WriteAt(data, offset, count);
  }

 private:
  std::atomic<int>* writes_;
  int from_, count_, error_;
};

// A file system with a fixed amount of free space, as the download asks for it.
class TightStorage : public default_storge {
 public:
  explicit TightStorage(int64_t free) : free_(free) {}
  int64_t FreeSpace() override { return free_; }

 private:
  int64_t free_;
};

// A body without a size that does not end is written only up to the ceiling, or while the file
// system keeps its margin free; then the download fails, says why, and gives the space back. A body
// without a size that does end within the bounds is not cut.
TEST_F(MultiDownloadTest, BodiesWithoutASizeAreBoundedByTheCeilingAndTheFreeSpace) {
  const std::string content = RandomBytes(1 << 20, 16);
  TestServer srv;
  srv.AddBytes("/endless", content);
  srv.AddBytes("/short", content);
  Faults endless;
  endless.ignoreRange = true;
  endless.chunked = true;
  endless.endlessBody = true;
  endless.endlessCeiling = int64_t{64} << 20;  // the server's own bound, far past the download's
  srv.SetRouteFaults("/endless", endless);
  Faults sizeless;
  sizeless.ignoreRange = true;
  sizeless.chunked = true;
  srv.SetRouteFaults("/short", sizeless);
  ASSERT_TRUE(srv.Start("127.0.23.11", 0));

  const int64_t reserve = int64_t{256} << 20;
  struct Case {
    const char* name;
    const char* path;
    int64_t ceiling;
    int64_t free;  // -1: the real file system's
    const char* says;
  } cases[] = {
      {"past the ceiling", "/endless", 3 << 20, -1, "more than 3 MiB, the most taken without a size"},
      {"into the free space's margin", "/endless", int64_t{4} << 30, reserve + (2 << 20), "less than 256 MiB would stay free"},
      {"a short body within both", "/short", 3 << 20, reserve + (2 << 20), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DownloadSettings s = Settings(4);
    s.unknownSizeCeiling = c.ceiling;
    s.freeSpaceReserve = reserve;
    if (c.free >= 0) s.storageFactory = [free = c.free] { return std::make_unique<TightStorage>(free); };
    boost::asio::io_context io;
    multi_download md(io);
    ASSERT_FALSE(md.Start(srv.BaseUrl() + c.path, s));
    RunAtMost(md, io, 60);
    EXPECT_EQ(md.FileSize(), -1);
    if (!c.says) {
      EXPECT_FALSE(md.Failure()) << md.FailureText();
      EXPECT_TRUE(ReadFile(Tmp()) == content);
      continue;
    }
    EXPECT_EQ(md.Failure(), make_error_code(download_errc::unbounded_body));
    EXPECT_NE(md.FailureText().find(c.says), std::string::npos) << md.FailureText();
    EXPECT_NE(md.FailureText().find("sends no size"), std::string::npos) << md.FailureText();
    EXPECT_LE(md.BytesDownloaded(), 3 << 20);
    EXPECT_EQ(ReadFile(Tmp()).size(), 0u) << "the space is given back";
  }
}

TEST_F(MultiDownloadTest, FailedWritesAreFetchedAgainAndAFullDiskEndsTheDownload) {
  const std::string body = RandomBytes(300000, 7);
  TestServer srv;
  srv.AddBytes("/f", body);
  ASSERT_TRUE(srv.Start("127.0.1.36", 0));
  struct {
    const char* name;
    int count;  // failing writes from the 2nd on; -1: every one
    int error;
    bool completes;
  } cases[] = {{"one failed write", 1, ENOSPC, true},
               {"disk full", -1, ENOSPC, false},
               {"file-size limit", -1, EFBIG, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RemoveFile(Tmp());
    RemoveFile(Cfg());
    srv.ClearObservations();
    std::atomic<int> writes{0};
    DownloadSettings s = Settings(2);
    s.storageFactory = [&writes, &c] { return std::make_unique<FlakyStorage>(&writes, 2, c.count, c.error); };
    boost::asio::io_context io;
    multi_download md(io);
    ASSERT_FALSE(Download(md, io, srv.BaseUrl() + "/f", s));
    if (c.completes) {
      EXPECT_FALSE(md.Failure());
      EXPECT_EQ(md.BytesDownloaded(), static_cast<int64_t>(body.size()));
      EXPECT_TRUE(ReadFile(Tmp()) == body);
      continue;
    }
    // A bounded number of tries, then a failure that says what happened and where.
    EXPECT_EQ(md.Failure().value(), c.error);
    EXPECT_NE(md.FailureText().find(std::strerror(c.error)), std::string::npos) << md.FailureText();
    EXPECT_NE(md.FailureText().find("out.bin.tmp"), std::string::npos) << md.FailureText();
    EXPECT_LT(srv.RequestCount("/f"), 12);
    EXPECT_LT(md.BytesDownloaded(), static_cast<int64_t>(body.size()));
  }
}

TEST_F(MultiDownloadTest, EachConnectionAsksForItsShareInOneRequest) {
  // Every request costs a round trip: 2 MiB over 4 connections is about four requests (plus a few
  // splits at the end), not one per claimed minimum of two 16 KiB pieces (64 of them). Each answer
  // waits 50 ms, as over a distant link.
  const std::string body = RandomBytes(2 << 20, 13);
  TestServer srv;
  srv.AddBytes("/f", body);
  Faults distant;
  distant.latencyMs = 50;
  srv.SetFaults(distant);
  ASSERT_TRUE(srv.Start("127.0.1.47", 0));
  DownloadSettings s = Settings(4);
  s.pieceSize = 16384;
  s.piecesPerRequest = 2;
  boost::asio::io_context io;
  multi_download md(io);
  ASSERT_FALSE(md.Start(srv.BaseUrl() + "/f", s));
  ASSERT_EQ(FileSize(Cfg()), 0) << "the first ranged start creates the metadata file, empty";
  io.run();
  EXPECT_TRUE(ReadFile(Tmp()) == body);
  EXPECT_LE(srv.RequestCount("/f"), 12);
}

// A storage whose first sync waits until every byte of the file has been written (at most 20 s):
// a download that syncs on its event loop writes nothing meanwhile, and only the deadline ends it.
struct SyncWatch {
  int64_t size = 0;
  std::atomic<int64_t> written{0};
  std::atomic<int> syncs{0};
  std::atomic<int64_t> missingAtFirstSync{-1};
  std::atomic<bool> releasedByWrites{false};
};

class SlowSyncStorage : public default_storge {
 public:
  explicit SlowSyncStorage(SyncWatch* watch) : watch_(watch) {}
  int64_t WriteAt(const char* data, int64_t offset, int32_t count) override {
    const int64_t n = default_storge::WriteAt(data, offset, count);
    if (n > 0) watch_->written += n;
    return n;
  }
  bool Sync() override {
    if (++watch_->syncs == 1) {
      watch_->missingAtFirstSync = watch_->size - watch_->written;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (watch_->written < watch_->size && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      watch_->releasedByWrites = watch_->written >= watch_->size;
    }
    return default_storge::Sync();
  }

 private:
  SyncWatch* watch_;
};

TEST_F(MultiDownloadTest, TheConnectionsGoOnWhileTheResumeDataIsSynced) {
  // Two slow connections: the download outlasts the first tick, whose save syncs the data file.
  const std::string body = RandomBytes(1 << 20, 12);
  TestServer srv;
  srv.AddBytes("/f", body);
  Faults slow;
  slow.rateBytesPerSecond = 200 << 10;
  srv.SetFaults(slow);
  ASSERT_TRUE(srv.Start("127.0.1.46", 0));
  SyncWatch watch;
  watch.size = static_cast<int64_t>(body.size());
  DownloadSettings s = Settings(2);
  s.storageFactory = [&watch] { return std::make_unique<SlowSyncStorage>(&watch); };
  boost::asio::io_context io;
  multi_download md(io);
  ASSERT_FALSE(Download(md, io, srv.BaseUrl() + "/f", s));
  EXPECT_GT(watch.missingAtFirstSync.load(), 0) << "the first sync came only after the last byte";
  EXPECT_TRUE(watch.releasedByWrites.load()) << "no byte was written while the data file was synced";
  EXPECT_FALSE(md.Failure()) << md.FailureText();
  EXPECT_TRUE(ReadFile(Tmp()) == body);
  ResumeMeta meta;
  EXPECT_TRUE(DecodeResumeMeta(ReadFile(Cfg()), meta));
}

TEST_F(MultiDownloadTest, StoppedDownloadResumesWithoutFetchingStoredPiecesAgain) {
  const std::string body = RandomBytes(3 << 20, 8);
  TestServer srv;
  srv.AddBytes("/f", body);
  Faults slow;
  slow.rateBytesPerSecond = 200 << 10;
  srv.SetFaults(slow);
  ASSERT_TRUE(srv.Start("127.0.1.37", 0));
  const std::string url = srv.BaseUrl() + "/f";

  {
    boost::asio::io_context io;
    multi_download md(io);
    ASSERT_FALSE(md.Start(url, Settings(4)));
    std::thread stopper([&md] {
      std::this_thread::sleep_for(std::chrono::milliseconds(2300));
      md.Stop();
    });
    io.run();
    stopper.join();
    EXPECT_TRUE(md.Aborted());
    EXPECT_LT(md.BytesDownloaded(), static_cast<int64_t>(body.size()));
  }
  ResumeMeta meta;
  ASSERT_TRUE(DecodeResumeMeta(ReadFile(Cfg()), meta));
  RangeSet done;
  done.Reset(meta.fileSize);
  done.FromBitmap(PieceBitmap(reinterpret_cast<const uint8_t*>(meta.bitfield.data()), meta.bitfield.size(),
                              meta.pieceNum),
                  static_cast<int32_t>(meta.pieceSize));
  const int64_t stored = done.ByteCount();
  ASSERT_GT(stored, 0);
  // The pieces marked are on disk.
  const std::string partial = ReadFile(Tmp());
  for (const auto& r : done.Ranges())
    EXPECT_TRUE(partial.compare(r.left, r.right - r.left, body, r.left, r.right - r.left) == 0);

  srv.ClearObservations();
  boost::asio::io_context io;
  multi_download md(io);
  ASSERT_FALSE(Download(md, io, url, Settings(4)));
  EXPECT_TRUE(ReadFile(Tmp()) == body);
  // Every ranged request of the second run asks only for bytes that were not stored.
  for (const auto& v : srv.RangesServed("/f")) {
    int64_t a = 0, b = 0;
    if (!ParseRange(v, a, b)) continue;  // the first, open-ended request
    for (const auto& r : done.Ranges()) EXPECT_TRUE(b < r.left || a >= r.right) << v;
  }
  // What the server sent: the missing bytes, plus what the abandoned "bytes=0-" response pushed
  // into the socket before connection 0 moved on to its first missing range.
  const int64_t missing = static_cast<int64_t>(body.size()) - stored;
  EXPECT_GE(srv.TotalBodyBytesSent(), missing);
  EXPECT_LE(srv.TotalBodyBytesSent(), missing + 65536) << "stored pieces were fetched again";
}

TEST_F(MultiDownloadTest, PartialAnswerToTheFirstRequestDoesNotShrinkTheFile) {
  if (!zk::test::ServerHandlersRun()) GTEST_SKIP() << "the answer comes from a handler of the test program";
  // The server answers "bytes=0-" with only the first 1000 bytes (a valid 206); the total in
  // Content-Range is the file size, and the rest is fetched with further ranges.
  const std::string body = RandomBytes(5000, 9);
  TestServer srv;
  srv.AddHandler("/f", [&body](const zk::test::Request& r) {
    int64_t a = 0, b = 0;
    if (!zk::test::ParseSingleRange(r.Header("Range"), static_cast<int64_t>(body.size()), a, b))
      return zk::test::Response{416, {}, {}, {}};
    if (r.Header("Range") == "bytes=0-") b = 999;
    return zk::test::Response{206,
                              {{"Content-Range", "bytes " + std::to_string(a) + "-" + std::to_string(b) + "/" +
                                                     std::to_string(body.size())}},
                              body.substr(static_cast<std::size_t>(a), static_cast<std::size_t>(b - a + 1)),
                              {}};
  });
  ASSERT_TRUE(srv.Start("127.0.1.39", 0));
  boost::asio::io_context io;
  multi_download md(io);
  ASSERT_FALSE(Download(md, io, srv.BaseUrl() + "/f", Settings(2)));
  EXPECT_EQ(md.FileSize(), 5000);
  EXPECT_TRUE(ReadFile(Tmp()) == body);
}

// Answers to later ranges that do not fit the first answer are never written. Another total (a
// file that grew under the download) or a changed file behind If-Range end the connections that get
// them: the run stays incomplete with only the first file's bytes in its books. Another start
// offset on every later answer means ranges are not served: the file comes whole over one
// connection, without Range.
TEST_F(MultiDownloadTest, LaterAnswersThatDoNotFitTheFirstAreNotWritten) {
  const std::string body = RandomBytes(400000, 11);
  const std::string grown = RandomBytes(401000, 12);
  const std::string changed = RandomBytes(400000, 13);
  struct {
    const char* name;
    Faults faults;
    const std::string* replacement;  // the server's content once the first answer is out
  } cases[] = {{"another start offset", {}, nullptr}, {"another total", {}, &grown}, {"changed behind If-Range", {}, &changed}};
  cases[0].faults.laterOffsetDelta = 1000;
  cases[1].faults.sendValidators = false;  // only the total tells
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    RemoveFile(Tmp());
    RemoveFile(Cfg());
    TestServer srv;
    srv.AddBytes("/f", body);
    srv.SetFaults(c.faults);
    ASSERT_TRUE(srv.Start("127.0.1.41", 0));
    boost::asio::io_context io;
    multi_download md(io);
    ASSERT_FALSE(md.Start(srv.BaseUrl() + "/f", Settings(3)));
    if (c.replacement) srv.AddBytes("/f", *c.replacement);
    RunAtMost(md, io, 20);
    if (!c.replacement) {
      EXPECT_FALSE(md.RangeSupport()) << "ranges given up";
      EXPECT_EQ(md.BytesDownloaded(), md.FileSize());
      EXPECT_TRUE(ReadFile(Tmp()) == body);
      EXPECT_FALSE(Exists(Cfg())) << "no resume data describes the file any more";
      EXPECT_EQ(srv.Requests().back().Header("Range"), "");
      continue;
    }
    // Whatever the books hold is the first file's.
    ResumeMeta meta;
    ASSERT_TRUE(DecodeResumeMeta(ReadFile(Cfg()), meta));
    RangeSet done;
    done.Reset(meta.fileSize);
    done.FromBitmap(PieceBitmap(reinterpret_cast<const uint8_t*>(meta.bitfield.data()), meta.bitfield.size(),
                                meta.pieceNum),
                    static_cast<int32_t>(meta.pieceSize));
    const std::string got = ReadFile(Tmp());
    for (const auto& r : done.Ranges())
      EXPECT_TRUE(got.compare(r.left, r.right - r.left, body, r.left, r.right - r.left) == 0)
          << "[" << r.left << ", " << r.right << ") holds bytes of another answer";
    EXPECT_LT(md.BytesDownloaded(), md.FileSize()) << "the later ranges were refused";
  }
}

// Proxies, gateways and servers that do not always honour Range. Answers that are not the bytes
// asked for are never written and their ranges are asked for again; where ranges are plainly not
// served, the file comes whole over one connection. Every case ends with the source's bytes.
TEST_F(MultiDownloadTest, RangesIgnoredOrMisansweredStillGiveTheRightBytes) {
  const std::string body = RandomBytes(2 << 20, 15);
  struct Case {
    const char* name;
    Faults faults;
    bool onlyFirstIsRanged;  // the faults below apply from the second request on: ranges never again
    bool rangesKept;         // the download stays segmented to its end
  };
  std::vector<Case> cases(5);
  cases[0] = {"every 2nd ranged GET gets the whole file", {}, false, true};
  cases[0].faults.ignoreRangeEvery = 2;
  cases[1] = {"every 3rd ranged GET gets a 206 for other bytes", {}, false, true};
  cases[1].faults.otherRangeEvery = 3;
  cases[2] = {"the first answers ignore Range, the first request's too", {}, false, false};
  cases[2].faults.ignoreRangeFirst = 5;
  cases[3] = {"only the first request is answered with a range", {}, true, false};
  cases[3].faults.ignoreRange = true;
  cases[4] = {"every ranged answer is other bytes", {}, false, false};
  cases[4].faults.otherRangeEvery = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RemoveFile(Tmp());
    RemoveFile(Cfg());
    TestServer srv;
    srv.AddBytes("/f", body);
    if (!c.onlyFirstIsRanged) srv.SetRouteFaults("/f", c.faults);
    // The first answer ("bytes=0-", the whole file) comes slowly, so that it cannot bring the file
    // before the other connections have met the refusals (the route's faults replace this later).
    Faults slowFirst;
    slowFirst.rateBytesPerSecond = 256 << 10;
    if (c.onlyFirstIsRanged) srv.SetFaults(slowFirst);
    ASSERT_TRUE(srv.Start("127.0.23.10", 0));
    boost::asio::io_context io;
    multi_download md(io);
    ASSERT_FALSE(md.Start(srv.BaseUrl() + "/f", Settings(16)));
    if (c.onlyFirstIsRanged) srv.SetRouteFaults("/f", c.faults);
    RunAtMost(md, io, 60);
    EXPECT_FALSE(md.Failure()) << md.FailureText();
    EXPECT_EQ(md.BytesDownloaded(), static_cast<int64_t>(body.size()));
    EXPECT_TRUE(ReadFile(Tmp()) == body);
    EXPECT_EQ(md.RangeSupport(), c.rangesKept);
    if (!c.rangesKept) {
      EXPECT_FALSE(Exists(Cfg())) << "no resume data describes ranges that were given up";
    }
  }
}

// Later ranges carry If-Range with the first answer's strong ETag, else its date, else nothing. A
// weak ETag never matches there: a server answers such a range with the whole file (200).
TEST_F(MultiDownloadTest, LaterRangesNameTheFileByAValidatorTheServerCanMatch) {
  const std::string body = RandomBytes(600000, 14);  // five connections, a range of 131072 bytes each
  enum IfRange { kETag, kDate, kNone };
  struct {
    const char* name;
    Faults faults;
    IfRange ifRange;
  } cases[] = {{"strong ETag and date", {}, kETag}, {"weak ETag and date", {}, kDate},
               {"weak ETag only", {}, kNone},       {"date only", {}, kDate},
               {"no validators", {}, kNone}};
  cases[1].faults.weakETag = true;
  cases[2].faults.weakETag = true;
  cases[2].faults.sendLastModified = false;
  cases[3].faults.sendETag = false;
  cases[4].faults.sendValidators = false;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    RemoveFile(Tmp());
    RemoveFile(Cfg());
    TestServer srv;
    srv.AddBytes("/f", body);
    srv.SetFaults(c.faults);
    ASSERT_TRUE(srv.Start("127.0.1.44", 0));
    boost::asio::io_context io;
    multi_download md(io);
    ASSERT_FALSE(md.Start(srv.BaseUrl() + "/f", Settings(5)));
    RunAtMost(md, io, 30);
    EXPECT_FALSE(md.Failure()) << md.FailureText();
    EXPECT_TRUE(ReadFile(Tmp()) == body);
    EXPECT_GE(srv.RangesServed("/f").size(), 5u) << "every range was answered with its part";
    int later = 0;
    for (const auto& r : srv.Requests()) {
      if (r.Header("Range").empty() || r.Header("Range") == "bytes=0-") continue;
      ++later;
      const std::string v = r.Header("If-Range");
      SCOPED_TRACE(r.Header("Range") + " If-Range: " + v);
      switch (c.ifRange) {
        case kETag: EXPECT_TRUE(v.size() > 2 && v.front() == '"' && v.back() == '"'); break;
        case kDate: EXPECT_TRUE(v.size() > 4 && v.compare(v.size() - 4, 4, " GMT") == 0); break;
        case kNone: EXPECT_FALSE(r.HasHeader("If-Range")); break;
      }
    }
    EXPECT_GE(later, 4);
  }
}

// The books of an earlier run are trusted only while the server's validators are the ones recorded:
// a change of either one means another file, also when the other stays or is not sent.
TEST_F(MultiDownloadTest, AnyChangedValidatorStartsAfresh) {
  const std::string first = RandomBytes(300000, 15);
  const std::string second = RandomBytes(300000, 16);  // the same size: only the validators tell
  struct {
    const char* name;
    Faults faults;
  } cases[] = {{"ETag and date change", {}}, {"only the ETag changes", {}}, {"ETag changes, no date", {}},
               {"only the date changes, no ETag", {}}};
  cases[1].faults.steadyLastModified = true;
  cases[2].faults.sendLastModified = false;
  cases[3].faults.sendETag = false;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    RemoveFile(Tmp());
    RemoveFile(Cfg());
    TestServer srv;
    srv.AddBytes("/f", first);
    srv.SetFaults(c.faults);
    ASSERT_TRUE(srv.Start("127.0.1.45", 0));
    {
      boost::asio::io_context io;
      multi_download md(io);
      ASSERT_FALSE(Download(md, io, srv.BaseUrl() + "/f", Settings(2)));
      ASSERT_TRUE(ReadFile(Tmp()) == first);
    }
    ResumeMeta meta;
    ASSERT_TRUE(DecodeResumeMeta(ReadFile(Cfg()), meta));
    ASSERT_EQ(meta.bitfield.find_first_not_of('\xFF'), meta.bitfield.size() - 1) << "the whole file is in the books";

    srv.AddBytes("/f", second);
    boost::asio::io_context io;
    multi_download md(io);
    ASSERT_FALSE(md.Start(srv.BaseUrl() + "/f", Settings(2)));
    RunAtMost(md, io, 30);
    EXPECT_TRUE(ReadFile(Tmp()) == second) << "bytes of the earlier file were kept";
  }
}

// A connection that stalls with one byte of its range missing asks for exactly that byte.
TEST_F(MultiDownloadTest, StallWithOneByteLeftAsksForThatByte) {
  const std::string body = RandomBytes(200000, 14);
  TestServer srv;
  srv.AddBytes("/f", body);
  Faults f;
  f.stallAfterBytes = 131071;  // the first response stops one byte before its range ends
  f.stallTimes = 1;
  srv.SetFaults(f);
  ASSERT_TRUE(srv.Start("127.0.1.42", 0));
  boost::asio::io_context io;
  multi_download md(io);
  DownloadSettings s = Settings(2);  // ranges [0, 131072) and the rest (8 pieces of 16384 at least)
  ASSERT_FALSE(md.Start(srv.BaseUrl() + "/f", s));
  RunAtMost(md, io, 20);
  auto ranges = srv.RangesServed("/f");
  ASSERT_GE(ranges.size(), 3u);
  EXPECT_EQ(ranges[2], "bytes=131071-131071");
  EXPECT_EQ(md.BytesDownloaded(), static_cast<int64_t>(body.size()));
  EXPECT_TRUE(ReadFile(Tmp()) == body);
}

TEST_F(MultiDownloadTest, StopFromAnotherThreadEndsTheLoopAndReleasesTheFiles) {
  const std::string body = RandomBytes(1 << 20, 10);
  TestServer srv;
  srv.AddBytes("/f", body);
  Faults slow;
  slow.rateBytesPerSecond = 64 << 10;
  srv.SetFaults(slow);
  ASSERT_TRUE(srv.Start("127.0.1.40", 0));
  boost::asio::io_context io;
  multi_download md(io);
  ASSERT_FALSE(md.Start(srv.BaseUrl() + "/f", Settings(8)));
  std::thread stopper([&md] { md.Stop(); });  // while the connections are still opening
  io.run();  // returns once every pending operation has completed with its error
  stopper.join();
  EXPECT_TRUE(md.Aborted());
  // The last tick closed both files: their locks are free again.
  StorageFile tmp, cfg;
  error_code ec;
  EXPECT_TRUE(tmp.Open(zk::Utf8ToWide(Tmp()), StorageFile::kReadWrite, ec)) << ec.message();
  EXPECT_TRUE(cfg.Open(zk::Utf8ToWide(Cfg()), StorageFile::kReadWrite, ec)) << ec.message();
  ResumeMeta meta;
  EXPECT_TRUE(DecodeResumeMeta(ReadFile(Cfg()), meta)) << "saved on the last tick";
}

TEST_F(MultiDownloadTest, FirstRequestFailuresEndStart) {
  TestServer srv;
  srv.AddBytes("/f", "x");
  srv.AddRedirect("/loop", "/loop");
  Faults silent;
  silent.silent = true;
  srv.SetRouteFaults("/silent", silent);
  ASSERT_TRUE(srv.Start("127.0.1.38", 0));
  struct {
    std::string url;
    int status;
  } cases[] = {
      {srv.BaseUrl() + "/missing", 404},
      {srv.BaseUrl() + "/loop", 0},
      {srv.BaseUrl() + "/silent", 0},
      {"http://127.0.1.38:1/f", 0},
      {"not a url", 0},
  };
  for (const auto& c : cases) {
    boost::asio::io_context io;
    multi_download md(io);
    error_code ec = md.Start(c.url, Settings(4));
    EXPECT_TRUE(ec) << c.url;
    EXPECT_EQ(HttpStatusOf(ec), c.status) << c.url << ": " << ec.message();
    EXPECT_FALSE(Exists(Tmp()));
    EXPECT_FALSE(Exists(Cfg()));
  }
}

}  // namespace
