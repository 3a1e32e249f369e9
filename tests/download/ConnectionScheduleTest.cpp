// How the segmented download keeps its connections busy: persistent HTTP/1.1 connections without a
// Connection header, the far part of a stalled range taken over by an idle connection, the rate
// limit over all connections, and the body of known length read straight from the socket
// (addresses 127.0.1.41-43).
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/beast/http/error.hpp>
#include <chrono>
#include <cstdio>
#include <string>

#include "base/TextConvert.h"
#include "download/ResumeData.h"
#include "download/http_stream.h"
#include "download/multi_download.h"
#include "support/TestFiles.h"
#include "support/server/TestCerts.h"
#include "support/server/TestServer.h"

namespace {

using boost::system::error_code;
using zk::test::Faults;
using zk::test::RandomBytes;
using zk::test::ReadAll;
using zk::test::TestServer;

class ConnectionScheduleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = zk::test::MakeTempFolder("zk-schedule");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { zk::test::RemoveTree(dir_); }

  DownloadSettings Settings(int connections) const {
    DownloadSettings s;
    s.connectionLimit = connections;
    s.timeoutSeconds = 1;
    s.savePath = zk::Utf8ToWide(dir_ + "/out.bin.tmp");
    s.metaFile = zk::Utf8ToWide(dir_ + "/out.bin.cfg");
    s.useStoredUrl = false;
    return s;
  }
  std::string Tmp() const { return dir_ + "/out.bin.tmp"; }

  error_code Download(const std::string& url, const DownloadSettings& s) {
    boost::asio::io_context io;
    multi_download md(io);
    error_code ec = md.Start(url, s);
    if (!ec) io.run();
    return ec;
  }

  std::string dir_;
};

std::string Joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += s + " ";
  return out;
}

}  // namespace

TEST_F(ConnectionScheduleTest, ServerWithoutConnectionHeaderKeepsFewConnectionsForManyRanges) {
  // 20 MB whose resume data holds every other piece of 100000 bytes: 100 gaps over 4 connections.
  // An HTTP/1.1 answer without a Connection header is persistent, so every connection asks for its
  // next gap on the connection it has. (Gaps this small are never split, so the count of requests
  // is exact.)
  const std::string body = RandomBytes(20'000'000, 21);
  TestServer srv;
  srv.AddBytes("/f", body);
  Faults f;
  f.sendConnectionHeader = false;
  f.sendValidators = false;
  srv.SetFaults(f);
  ASSERT_TRUE(srv.Start("127.0.1.41", 0));

  ResumeMeta stored;
  stored.finalUrl = srv.BaseUrl() + "/f";
  stored.fileSize = static_cast<int64_t>(body.size());
  stored.pieceSize = 100'000;
  stored.pieceNum = 200;
  PieceBitmap bits;
  bits.Resize(200);
  for (int i = 1; i < 200; i += 2) bits.Set(i);
  stored.bitfield.assign(bits.Bytes().begin(), bits.Bytes().end());
  zk::test::WriteAll(Tmp(), body);
  zk::test::WriteAll(dir_ + "/out.bin.cfg", EncodeResumeMeta(stored));

  ASSERT_FALSE(Download(srv.BaseUrl() + "/f", Settings(4)));
  EXPECT_TRUE(ReadAll(Tmp()) == body);
  EXPECT_EQ(srv.RangesServed("/f").size(), 100u);
  // The four connections, plus one reopening of the first ("bytes=0-" cannot serve a second range).
  EXPECT_LE(srv.ConnectionCount(), 5);
}

TEST_F(ConnectionScheduleTest, IdleConnectionTakesTheFarPartOfAStalledRange) {
  const std::string body = RandomBytes(4 << 20, 22);
  TestServer srv;
  srv.AddBytes("/f", body);
  Faults f;
  f.stallAfterBytes = 65536;  // the first response ("bytes=0-") stalls early in its range
  f.stallTimes = 1;
  srv.SetFaults(f);
  ASSERT_TRUE(srv.Start("127.0.1.42", 0));

  DownloadSettings s = Settings(2);
  s.timeoutSeconds = 2;   // the stalled connection is restarted only after the other has looked
  s.pieceSize = 1 << 20;  // a first range of 1 MiB, then shares of 2 MiB
  s.piecesPerRequest = 1;
  ASSERT_FALSE(Download(srv.BaseUrl() + "/f", s));
  EXPECT_TRUE(ReadAll(Tmp()) == body);

  // The other connection, out of ranges, asked for the far part of the stalled range: a range that
  // ends where the first range ends but starts past the stall (a restart would start at 65536).
  const auto ranges = srv.RangesServed("/f");
  bool split = false;
  for (const auto& r : ranges) {
    long long a = 0, b = 0;
    if (std::sscanf(r.c_str(), "bytes=%lld-%lld", &a, &b) == 2 && b == (1 << 20) - 1 && a > 65536) split = true;
  }
  EXPECT_TRUE(split) << Joined(ranges);
}

TEST_F(ConnectionScheduleTest, RateLimitHoldsAllConnectionsTogetherDown) {
  // 384 KiB at 128 KiB/s over 4 connections cannot take less than about 2.75 s (the bucket holds
  // 32 KiB at the start); only the lower bound is checked, which load cannot break.
  const std::string body = RandomBytes(384 << 10, 23);
  TestServer srv;
  srv.AddBytes("/f", body);
  ASSERT_TRUE(srv.Start("127.0.1.43", 0));

  DownloadSettings s = Settings(4);
  s.timeoutSeconds = 30;
  s.rateLimit = 128 << 10;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_FALSE(Download(srv.BaseUrl() + "/f", s));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_TRUE(ReadAll(Tmp()) == body);
  EXPECT_GE(seconds, 2.0);
}

TEST(HttpStreamBody, KnownLengthBodyReadsLargeBlocksAndReportsATruncatedEnd) {
  const std::string body = RandomBytes(3 << 20, 24);
  TestServer srv;
  srv.AddBytes("/whole", body);
  srv.AddBytes("/short", body);
  Faults liar;
  liar.contentLengthDelta = 100;  // announces more than it sends, then closes
  liar.keepAlive = false;
  srv.SetRouteFaults("/short", liar);
  ASSERT_TRUE(srv.Start("127.0.1.43", 0));

  for (const char* path : {"/whole", "/short"}) {
    SCOPED_TRACE(path);
    boost::asio::io_context io;
    auto s = std::make_shared<http_stream>(io);
    ParsedUrl url;
    ASSERT_TRUE(ParseUrl(srv.BaseUrl() + path, url));
    ASSERT_FALSE(s->Open(url));
    EXPECT_TRUE(s->KeepAlive() == (std::string(path) == "/whole"));
    std::string got;
    std::vector<char> buf(1 << 20);
    error_code end;
    bool done = false;
    std::function<void()> next = [&] {
      s->AsyncReadSome(buf.data(), buf.size(), [&](error_code ec, std::size_t n) {
        got.append(buf.data(), n);
        if (ec) {
          end = ec;
          done = true;
          return;
        }
        next();
      });
    };
    next();
    while (!done && io.run_one() > 0) {
    }
    EXPECT_TRUE(got == body);
    if (std::string(path) == "/whole") {
      EXPECT_EQ(end, boost::asio::error::eof);
      EXPECT_TRUE(s->BodyDone());
    } else {
      EXPECT_EQ(end, boost::beast::http::error::partial_message) << end.message();
      EXPECT_FALSE(s->BodyDone());
    }
  }
}
