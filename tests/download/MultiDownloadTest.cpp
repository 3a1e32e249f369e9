// The segmented download against the fault-injecting test server (127.0.1.30-49).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <boost/asio/io_context.hpp>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "base/TextConvert.h"
#include "download/ResumeData.h"
#include "download/http_stream.h"
#include "download/multi_download.h"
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
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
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
  const std::string body = RandomBytes(600000, 2);  // 16384-byte pieces, 131072-byte ranges: 5 ranges
  struct {
    const char* name;
    bool keepAlive;
    bool connectionHeader;
  } cases[] = {{"keep-alive", true, true}, {"close", false, true}, {"no Connection header", true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(Tmp().c_str());
    ::unlink(Cfg().c_str());
    TestServer srv;
    srv.AddBytes("/f", body);
    Faults f;
    f.keepAlive = c.keepAlive;
    f.sendConnectionHeader = c.connectionHeader;
    srv.SetFaults(f);
    ASSERT_TRUE(srv.Start("127.0.1.31", 0));

    boost::asio::io_context io;
    multi_download md(io);
    ASSERT_FALSE(md.Start(srv.BaseUrl() + "/f", Settings(2)));
    struct stat st {};
    ASSERT_EQ(::stat(Cfg().c_str(), &st), 0) << "the first ranged start creates the metadata file";
    EXPECT_EQ(st.st_size, 0);
    io.run();
    EXPECT_TRUE(md.RangeSupport());
    EXPECT_EQ(md.BytesDownloaded(), static_cast<int64_t>(body.size()));
    EXPECT_TRUE(ReadFile(Tmp()) == body);

    // Requests: "bytes=0-" (connection 0 reads its first range from it), then one per other range.
    auto ranges = srv.RangesServed("/f");
    ASSERT_EQ(ranges.size(), 5u);
    EXPECT_EQ(ranges[0], "bytes=0-");
    std::sort(ranges.begin() + 1, ranges.end());
    EXPECT_EQ(ranges[1], "bytes=131072-262143");
    EXPECT_EQ(ranges[4], "bytes=524288-599999");
    if (c.keepAlive) {
      // Connection 1 asks for its next ranges on its open connection; connection 0 is reopened
      // once, right after its first range. An HTTP/1.1 answer without a Connection header is
      // persistent too.
      EXPECT_LE(srv.ConnectionCount(), 3);
    } else {
      EXPECT_EQ(srv.ConnectionCount(), 5) << "every range on a new connection";
    }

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
  DownloadSettings s = Settings(1);
  s.piecesPerRequest = 4;  // ranges of 65536
  ASSERT_FALSE(Download(md, io, srv.BaseUrl() + "/f", s));
  EXPECT_TRUE(ReadFile(Tmp()) == body);
  auto ranges = srv.RangesServed("/f");
  ASSERT_GE(ranges.size(), 2u);
  EXPECT_EQ(ranges[0], "bytes=0-");
  EXPECT_EQ(ranges[1], "bytes=5000-65535");
}

TEST_F(MultiDownloadTest, NotFoundOnReopeningEndsOnlyThatConnection) {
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
  // Connection 1's range [131072, 262144) stays missing; connection 0 fetched everything else.
  EXPECT_EQ(md.BytesDownloaded(), static_cast<int64_t>(body.size()) - 131072);
  const std::string got = ReadFile(Tmp());
  ASSERT_EQ(got.size(), body.size());
  EXPECT_TRUE(got.compare(0, 131072, body, 0, 131072) == 0);
  EXPECT_TRUE(got.compare(262144, std::string::npos, body, 262144, std::string::npos) == 0);
  int asked = 0;
  for (const auto& r : srv.Requests())
    if (r.Header("Range") == "bytes=131072-262143") ++asked;
  EXPECT_EQ(asked, 1) << "a connection that got 404 is never reopened";
}

TEST_F(MultiDownloadTest, CompleteMetadataEndsStartWithoutOpeningTheFile) {
  const std::string body = RandomBytes(100000, 5);
  TestServer srv;
  srv.AddBytes("/f", body);
  ASSERT_TRUE(srv.Start("127.0.1.34", 0));
  ResumeMeta meta;
  meta.finalUrl = srv.BaseUrl() + "/f";
  meta.fileSize = 100000;
  meta.pieceSize = 16384;
  meta.pieceNum = 7;
  meta.bitfield = "\xFE";
  std::ofstream(Cfg(), std::ios::binary) << EncodeResumeMeta(meta);

  boost::asio::io_context io;
  multi_download md(io);
  ASSERT_FALSE(md.Start(srv.BaseUrl() + "/f", Settings(4)));
  io.run_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(io.stopped()) << "no connection and no tick were started";
  EXPECT_FALSE(Exists(Tmp()));
  EXPECT_EQ(md.BytesDownloaded(), 100000);
  EXPECT_EQ(srv.RequestCount("/f"), 1);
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

// A storage whose n-th positioned write fails: those bytes must be fetched again.
class FlakyStorage : public default_storge {
 public:
  explicit FlakyStorage(std::atomic<int>* writes) : writes_(writes) {}
  int64_t WriteAt(const char* data, int64_t offset, int32_t count) override {
    if (++*writes_ == 2) {
      errno = ENOSPC;
      return -1;
    }
    return default_storge::WriteAt(data, offset, count);
  }

 private:
  std::atomic<int>* writes_;
};

TEST_F(MultiDownloadTest, FailedWriteIsNotRecordedAndIsFetchedAgain) {
  const std::string body = RandomBytes(300000, 7);
  TestServer srv;
  srv.AddBytes("/f", body);
  ASSERT_TRUE(srv.Start("127.0.1.36", 0));
  std::atomic<int> writes{0};
  DownloadSettings s = Settings(2);
  s.storageFactory = [&writes] { return std::make_unique<FlakyStorage>(&writes); };
  boost::asio::io_context io;
  multi_download md(io);
  ASSERT_FALSE(Download(md, io, srv.BaseUrl() + "/f", s));
  EXPECT_GT(writes.load(), 2);
  EXPECT_EQ(md.BytesDownloaded(), static_cast<int64_t>(body.size()));
  EXPECT_TRUE(ReadFile(Tmp()) == body);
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
