// Servers and middleboxes as they exist in the field, against zkget and the download session:
// ranges ignored or misanswered, error pages for HEAD, bodies without a size that do not end, files
// replaced between runs, resume data left by another kind of run, installers past 2 GiB
// (127.0.23.20-29).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "HttpDownload.h"
#include "ZkgetProcess.h"
#include "base/TextConvert.h"
#include "download/ResumeData.h"
#include "download/multi_download.h"
#include "tool/ToolTestUtil.h"
#include "support/TestFiles.h"
#include "support/server/TestCerts.h"
#include "support/server/TestServer.h"

namespace fs = std::filesystem;
using zk::test::Faults;
using zk::test::LogCapture;
using zk::test::RandomBytes;
using zk::test::ReadAll;
using zk::test::TestServer;
using zk::test::ZkgetProcess;

namespace {

std::string Sha256Hex(const std::string& bytes) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : md) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

class FieldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = zk::test::MakeTempFolder("zk-field");
    ASSERT_FALSE(dir_.empty());
    LogCapture::Path();  // the log is opened before anything logs
  }
  void TearDown() override { zk::test::RemoveTree(dir_); }
  std::string Out(const std::string& name) const { return dir_ + "/" + name; }

  struct RunResult {
    int64_t bytes = 0;
    int64_t size = -1;
    bool ranges = false;
  };
  // One run of the engine into out.bin.tmp / out.bin.cfg, stopped after `seconds` unless it ends first.
  RunResult Run(const std::string& url, double seconds) {
    DownloadSettings s;
    s.connectionLimit = 4;
    s.timeoutSeconds = 5;
    s.piecesPerRequest = 8;
    s.savePath = zk::Utf8ToWide(Out("out.bin.tmp"));
    s.metaFile = zk::Utf8ToWide(Out("out.bin.cfg"));
    s.useStoredUrl = false;
    boost::asio::io_context io;
    multi_download md(io);
    const boost::system::error_code ec = md.Start(url, s);
    EXPECT_FALSE(ec) << md.FailureText();
    if (!ec) {
      io.run_for(std::chrono::milliseconds(static_cast<int>(seconds * 1000)));
      if (!io.stopped()) {
        md.Stop();
        io.restart();
        io.run();
      }
    }
    EXPECT_FALSE(md.Failure()) << md.FailureText();
    return {md.BytesDownloaded(), md.FileSize(), md.RangeSupport()};
  }

  std::string dir_;
};

}  // namespace

// A proxy that drops Range on some requests made "zkget -c 16" end with "download incomplete" every
// time: each unexpected answer closed its connection and its range was never asked for again.
TEST_F(FieldTest, ZkgetThroughMiddleboxesThatIgnoreRangesGetsTheRightBytes) {
  const std::string body = RandomBytes(8 << 20, 23);
  struct Case {
    const char* name;
    Faults faults;
  };
  std::vector<Case> cases(4);
  cases[0].name = "every 2nd ranged GET answered 200 with the whole file";
  cases[0].faults.ignoreRangeEvery = 2;
  cases[1].name = "the first two ranged GETs answered 200";
  cases[1].faults.ignoreRangeFirst = 2;
  cases[2].name = "every 5th answered 200, every 3rd with other bytes";
  cases[2].faults.ignoreRangeEvery = 5;
  cases[2].faults.otherRangeEvery = 3;
  cases[3].name = "every ranged GET answered with other bytes";
  cases[3].faults.otherRangeEvery = 1;
  TestServer srv;
  for (size_t i = 0; i < cases.size(); ++i) {
    srv.AddBytes("/f" + std::to_string(i), body);
    srv.SetRouteFaults("/f" + std::to_string(i), cases[i].faults);
  }
  ASSERT_TRUE(srv.Start("127.0.23.20", 0));
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string out = Out("f" + std::to_string(i) + ".bin");
    ZkgetProcess p(dir_, {"-c", "16", "--checksum", "sha-256=" + Sha256Hex(body), srv.BaseUrl() + "/f" + std::to_string(i), out});
    ASSERT_EQ(p.Wait(120), 0) << p.Stderr();
    EXPECT_TRUE(ReadAll(out) == body);
    EXPECT_FALSE(fs::exists(out + ".tmp"));
    EXPECT_FALSE(fs::exists(out + ".cfg"));
  }
}

// The probe named a size and the download's answer names none (chunked, no Content-Length): the
// session fails at once with a reason, before anything is written, instead of writing an answer
// whose end it cannot tell.
TEST_F(FieldTest, AnAnswerWithoutASizeAfterTheProbeNamedOneIsRefusedAtOnce) {
  const std::string body = RandomBytes(1 << 20, 24);
  TestServer srv;
  srv.AddBytes("/chunked.bin", body);
  Faults chunked;
  chunked.ignoreRange = true;
  chunked.chunked = true;
  chunked.endlessBody = true;  // it would not end either
  chunked.endlessCeiling = int64_t{64} << 20;
  srv.SetRouteFaults("/chunked.bin", chunked);
  ASSERT_TRUE(srv.Start("127.0.23.21", 0));

  DownloadFailure failure;
  DownloadRequest request;
  request.connections = 4;
  request.url = zk::Utf8ToWide(srv.BaseUrl() + "/chunked.bin");
  request.filePath = zk::Utf8ToWide(Out("setup.bin"));
  request.expectedSize = static_cast<int64_t>(body.size());
  request.failure = &failure;
  int32_t result = 0;
  struct Sink {
    static void Callback(int32_t kind, int32_t value, int32_t, void* context) {
      if (kind == kDownloadEnd) *static_cast<int32_t*>(context) = value;
    }
  };
  request.context = &result;
  EXPECT_FALSE(HttpDownloadFile(request, &Sink::Callback, nullptr));
  EXPECT_EQ(result, kDownloadFailed);
  EXPECT_NE(failure.text.find("sends no size"), std::string::npos) << failure.text;
  EXPECT_FALSE(fs::exists(Out("setup.bin.tmp"))) << "nothing was written";
  EXPECT_LT(srv.BodyBytesSent("/chunked.bin"), int64_t{16} << 20);
}

// Resume data is bound to the data file it describes. The sequence seen in the field: a ranged run
// leaves pieces and resume data; a run without ranges empties the data file, reserves it at full size
// and writes its start; the next ranged run took the zeros for the recorded pieces. Also: a data file
// emptied and partly rewritten in place by another writer under resume data that names it, and another
// file put in its place. Every sequence ends with the source's bytes; a record that does not fit is
// discarded with a log line.
TEST_F(FieldTest, ResumeDataThatDoesNotDescribeTheDataFileIsDiscarded) {
  const std::string body = RandomBytes(6 << 20, 25);
  TestServer srv;
  srv.AddBytes("/f", body);
  ASSERT_TRUE(srv.Start("127.0.23.22", 0));
  const std::string url = srv.BaseUrl() + "/f";
  Faults slow;
  slow.rateBytesPerSecond = 512 << 10;
  Faults slowWithoutRanges = slow;
  slowWithoutRanges.ignoreRange = true;
  const std::string tmp = Out("out.bin.tmp"), cfg = Out("out.bin.cfg");

  enum Between { kRunWithoutRanges, kEmptiedInPlace, kReplacedByAnotherFile };
  const struct {
    const char* name;
    Between between;
    const char* logged;  // what the third run logs about the record; null: nothing is left to discard
  } cases[] = {
      {"a run without ranges in between", kRunWithoutRanges, nullptr},
      {"emptied in place and its start rewritten", kEmptiedInPlace, "no longer holds the bytes"},
      {"another file in its place", kReplacedByAnotherFile, "describes another data file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(tmp);
    fs::remove(cfg);
    srv.SetRouteFaults("/f", slow);
    const RunResult first = Run(url, 2.5);
    ASSERT_TRUE(first.ranges);
    ASSERT_GT(first.bytes, 0);
    ASSERT_LT(first.bytes, first.size);
    ResumeMeta meta;
    ASSERT_TRUE(DecodeResumeMeta(ReadAll(cfg), meta));
    EXPECT_FALSE(meta.dataFile.empty()) << "the record names its data file";

    switch (c.between) {
      case kRunWithoutRanges: {
        srv.SetRouteFaults("/f", slowWithoutRanges);
        const RunResult second = Run(url, 1.5);
        EXPECT_FALSE(second.ranges);
        EXPECT_FALSE(fs::exists(cfg)) << "the record went before its data file was emptied";
        break;
      }
      case kEmptiedInPlace: {
        // What a writer that keeps the record does: empty, reserve, write the start again.
        const int fd = ::open(tmp.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, 0), 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(body.size())), 0);
        ASSERT_EQ(::pwrite(fd, body.data(), 256 << 10, 0), 256 << 10);
        ::close(fd);
        break;
      }
      case kReplacedByAnotherFile: {
        zk::test::WriteAll(tmp + ".copy", ReadAll(tmp));  // the same bytes, but another file
        fs::rename(tmp + ".copy", tmp);
        break;
      }
    }
    srv.ClearRouteFaults("/f");
    LogCapture log;
    const RunResult last = Run(url, 60);
    EXPECT_EQ(last.bytes, static_cast<int64_t>(body.size()));
    EXPECT_TRUE(ReadAll(tmp) == body) << "pieces of zeros were taken for written ones";
    if (c.logged) {
      EXPECT_NE(log.Since().find(c.logged), std::string::npos) << log.Since();
    }
  }
}
