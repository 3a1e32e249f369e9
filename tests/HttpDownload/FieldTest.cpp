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

#include "HttpDownload.h"
#include "ZkgetProcess.h"
#include "base/TextConvert.h"
#include "support/TestFiles.h"
#include "support/server/TestCerts.h"
#include "support/server/TestServer.h"

namespace fs = std::filesystem;
using zk::test::Faults;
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
  }
  void TearDown() override { zk::test::RemoveTree(dir_); }
  std::string Out(const std::string& name) const { return dir_ + "/" + name; }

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
