// Servers and middleboxes as they exist in the field, against zkget and the download session:
// ranges ignored or misanswered, error pages for HEAD, bodies without a size that do not end, files
// replaced between runs, resume data left by another kind of run, installers past 2 GiB
// (127.0.23.20-29).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "HttpDownload.h"
#include "ZkgetProcess.h"
#include "base/TextConvert.h"
#include "download/RangeSet.h"
#include "download/ResumeData.h"
#include "download/UrlProbe.h"
#include "download/multi_download.h"
#include "download/storage.h"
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

constexpr int64_t kGiB = int64_t{1} << 30;

// A sparse file of `size` bytes holding random blocks only at `marks` (offset, length): cheap at any size.
bool MakeSparse(const std::string& path, int64_t size, const std::vector<std::pair<int64_t, int64_t>>& marks) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
  for (const auto& [at, length] : marks) {
    const std::string block = RandomBytes(static_cast<std::size_t>(length), static_cast<unsigned>(at >> 16));
    ok = ok && ::pwrite(fd, block.data(), block.size(), static_cast<off_t>(at)) == static_cast<ssize_t>(block.size());
  }
  return ::close(fd) == 0 && ok;
}

std::string ReadAt(const std::string& path, int64_t at, int64_t length) {
  std::string out(static_cast<std::size_t>(length), '\0');
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const ssize_t n = fd < 0 ? -1 : ::pread(fd, &out[0], out.size(), static_cast<off_t>(at));
  if (fd >= 0) ::close(fd);
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

// The pieces a resume file records, as byte ranges; empty when it does not decode.
std::vector<ByteRange> Recorded(const std::string& cfg, int64_t* fileSize = nullptr) {
  ResumeMeta meta;
  if (!DecodeResumeMeta(ReadAll(cfg), meta)) return {};
  if (fileSize) *fileSize = meta.fileSize;
  RangeSet set;
  set.Reset(meta.fileSize);
  const PieceBitmap bits(reinterpret_cast<const uint8_t*>(meta.bitfield.data()), meta.bitfield.size(), meta.pieceNum);
  set.FromBitmap(bits, static_cast<int32_t>(meta.pieceSize));
  return set.Ranges();
}

int64_t Bytes(const std::vector<ByteRange>& ranges) {
  int64_t n = 0;
  for (const auto& r : ranges) n += r.right - r.left;
  return n;
}

bool FreeSpaceFor(const std::string& dir, int64_t bytes) {
  struct statvfs vfs {};
  return ::statvfs(dir.c_str(), &vfs) == 0 &&
         static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize) > bytes;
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
    const std::string url = srv.BaseUrl() + "/f" + std::to_string(i);
    ZkgetProcess p(dir_, {"-c", "16", "--checksum", "sha-256=" + Sha256Hex(body), url, out});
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

// An installer of 3 GiB resumes across runs: the size probe names it in full, the check for
// leftovers keeps the first run's files, and the second run asks only for pieces the first did not
// record. Sparse source; each run is stopped after a few MiB, so the test moves MiB, not GiB (the
// data file is reserved at its full size, which costs the file system's metadata only).
TEST_F(FieldTest, InstallerOf3GiBResumesAcrossRuns) {
  if (!FreeSpaceFor(dir_, 5 * kGiB)) GTEST_SKIP() << "needs 5 GiB free for the reservation";
  const int64_t size = 3 * kGiB;
  const std::string src = Out("source.bin");
  ASSERT_TRUE(MakeSparse(src, size, {{0, 12 << 20}, {size - (64 << 10), 64 << 10}}));
  TestServer srv;
  srv.AddFile("/setup.bin", src);
  Faults slow;
  slow.rateBytesPerSecond = 4 << 20;
  srv.SetFaults(slow);
  ASSERT_TRUE(srv.Start("127.0.23.23", 80));  // the size probe asks port 443, then 80
  const std::wstring url = L"http://127.0.23.23/setup.bin";
  const std::wstring file = zk::Utf8ToWide(Out("setup.bin"));
  const std::string tmp = Out("setup.bin.tmp"), cfg = Out("setup.bin.cfg");

  const int64_t probed = GetRemoteFileSize(url);
  ASSERT_EQ(probed, size) << "the probe names sizes past 2 GiB";

  std::vector<ByteRange> before;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "first run" : "second run");
    // What an Install does before each download: leftovers of the same URL and size stay.
    EXPECT_FALSE(JudgeDeleteHistoryFile(url, probed, file));
    if (run == 1) {
      EXPECT_TRUE(fs::exists(tmp) && fs::exists(cfg)) << "the first run's files were kept";
    }
    srv.ClearObservations();
    struct Watch {
      std::string cfg;
      int64_t stopAt = 0;
      static void Callback(int32_t kind, int32_t, int32_t, void* context) {
        auto* w = static_cast<Watch*>(context);
        if (kind == kDownloadProgress && Bytes(Recorded(w->cfg)) >= w->stopAt) StopHttpDownload();
      }
    } watch{cfg, Bytes(before) + (4 << 20)};
    DownloadRequest request;
    request.connections = 4;
    request.url = url;
    request.filePath = file;
    request.expectedSize = probed;
    request.context = &watch;
    EXPECT_FALSE(HttpDownloadFile(request, &Watch::Callback, nullptr));
    // The stopped run closes its files within a tick.
    for (int i = 0; i < 300 && IsFileInUse(zk::Utf8ToWide(tmp)); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));

    int64_t recordedSize = 0;
    const std::vector<ByteRange> now = Recorded(cfg, &recordedSize);
    EXPECT_EQ(recordedSize, size);
    EXPECT_GE(Bytes(now), Bytes(before) + (4 << 20));
    EXPECT_EQ(static_cast<int64_t>(fs::file_size(tmp)), size);
    // What the record claims is the source's.
    for (const auto& r : now) {
      const int64_t n = std::min<int64_t>(r.right - r.left, 16 << 20);
      EXPECT_TRUE(ReadAt(tmp, r.left, n) == ReadAt(src, r.left, n)) << "[" << r.left << ", " << r.right << ")";
    }
    // The second run asks for nothing the first one recorded (the first request, "bytes=0-", is
    // closed as soon as its head is in when byte 0 is on disk).
    for (const auto& q : srv.Requests()) {
      int64_t a = 0, b = 0;
      if (q.Header("Range") == "bytes=0-" || !zk::test::ParseSingleRange(q.Header("Range"), size, a, b)) continue;
      for (const auto& r : before) EXPECT_FALSE(a < r.right && b >= r.left) << q.Header("Range") << " asked again";
    }
    before = now;
  }
}

// A storage that only extends the file where the real one reserves the space: a 3 GiB download
// costs nothing on the file system.
class SparseStorage : public default_storge {
 public:
  int Reserve(int64_t size) override { return Size() >= size || Resize(size) ? 0 : errno; }
};

// Offsets past 2 GiB and 4 GiB are asked for, written and recorded where they belong: a 5 GiB
// download whose resume data (an earlier writer's, without the data file's name) records every piece
// but those around 2 GiB, around 4 GiB and at the end completes with exactly those.
TEST_F(FieldTest, PiecesPast2And4GiBAreFetchedAndWrittenWhereTheyBelong) {
  const int64_t size = 5 * kGiB;
  const int64_t piece = DefaultPieceSize(size);
  const std::vector<std::pair<int64_t, int64_t>> marks = {
      {0, 1 << 20},
      {2 * kGiB - (512 << 10), 1 << 20},
      {4 * kGiB - (512 << 10), 1 << 20},
      {size - (64 << 10), 64 << 10}};
  const std::string src = Out("source.bin"), tmp = Out("out.bin.tmp"), cfg = Out("out.bin.cfg");
  ASSERT_TRUE(MakeSparse(src, size, marks));
  ASSERT_TRUE(MakeSparse(tmp, size, {marks[0]}));  // the pieces the record claims hold the source's bytes
  TestServer srv;
  srv.AddFile("/big.bin", src);
  ASSERT_TRUE(srv.Start("127.0.23.24", 0));

  ResumeMeta meta;
  meta.finalUrl = srv.BaseUrl() + "/big.bin";
  meta.fileSize = size;
  meta.pieceSize = piece;
  meta.pieceNum = PieceCount(size, piece);
  PieceBitmap bits;
  bits.Resize(meta.pieceNum);
  for (int64_t i = 0; i < meta.pieceNum; ++i) bits.Set(i);
  const std::vector<int64_t> missing = {2 * kGiB / piece - 1, 2 * kGiB / piece, 4 * kGiB / piece - 1, 4 * kGiB / piece,
                                        meta.pieceNum - 1};
  for (int64_t i : missing) bits.Set(i, false);
  meta.bitfield.assign(bits.Bytes().begin(), bits.Bytes().end());
  zk::test::WriteAll(cfg, EncodeResumeMeta(meta));

  DownloadSettings s;
  s.connectionLimit = 4;
  s.timeoutSeconds = 10;
  s.piecesPerRequest = 1;
  s.savePath = zk::Utf8ToWide(tmp);
  s.metaFile = zk::Utf8ToWide(cfg);
  s.useStoredUrl = false;
  s.storageFactory = [] { return std::make_unique<SparseStorage>(); };
  boost::asio::io_context io;
  multi_download md(io);
  ASSERT_FALSE(md.Start(meta.finalUrl, s)) << md.FailureText();
  io.run_for(std::chrono::seconds(60));
  EXPECT_FALSE(md.Failure()) << md.FailureText();
  EXPECT_EQ(md.FileSize(), size);
  EXPECT_EQ(md.BytesDownloaded(), size);
  EXPECT_EQ(static_cast<int64_t>(fs::file_size(tmp)), size);
  for (const auto& [at, length] : marks) EXPECT_TRUE(ReadAt(tmp, at, length) == ReadAt(src, at, length)) << at;
  std::vector<std::string> asked;
  for (const auto& q : srv.Requests())
    if (q.Header("Range") != "bytes=0-") asked.push_back(q.Header("Range"));
  std::vector<std::string> expected;
  for (int64_t i : missing)
    expected.push_back("bytes=" + std::to_string(i * piece) + "-" +
                       std::to_string(std::min(size, (i + 1) * piece) - 1));
  std::sort(asked.begin(), asked.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(asked, expected) << "exactly the missing pieces, at their 64-bit offsets";
}

// A soak through a server that misbehaves in several ways at once (every 3rd ranged GET answered 200,
// every 5th with other bytes) while zkget is killed at random moments and the file is replaced
// between some runs. Bounded: a fixed number of killed runs, then one that must finish. A run that
// completes always holds the bytes the server served at the time; the last one the final file.
TEST_F(FieldTest, SoakOfKilledRunsThroughAMisbehavingServerEndsWithTheServedBytes) {
  constexpr int kKilledRuns = 8;
  TestServer srv;
  srv.AddBytes("/soak.bin", RandomBytes(4 << 20, 26));
  Faults field;
  field.ignoreRangeEvery = 3;
  field.otherRangeEvery = 5;
  field.rateBytesPerSecond = 512 << 10;
  srv.SetRouteFaults("/soak.bin", field);
  ASSERT_TRUE(srv.Start("127.0.23.25", 0));
  const std::string url = srv.BaseUrl() + "/soak.bin", out = Out("soak.bin");
  std::mt19937 rng(23);
  int completed = 0;
  for (int run = 0; run < kKilledRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    if (run == 2 || run == 5) srv.AddBytes("/soak.bin", RandomBytes(4 << 20, 27 + run));  // replaced on the server
    const std::string served = srv.CurrentBytes("/soak.bin");
    ZkgetProcess p(dir_, {"-c", "8", url, out});
    ASSERT_TRUE(p.Started());
    std::this_thread::sleep_for(std::chrono::milliseconds(200 + rng() % 900));
    p.Signal(SIGKILL);
    const int code = p.Wait(30);
    if (code == 0) {  // finished before the kill
      ++completed;
      EXPECT_TRUE(ReadAll(out) == served);
      fs::remove(out);
    } else {
      EXPECT_EQ(code, 128 + SIGKILL) << p.Stderr();
      EXPECT_FALSE(fs::exists(out));
    }
  }
  field.rateBytesPerSecond = 4 << 20;
  srv.SetRouteFaults("/soak.bin", field);
  ZkgetProcess last(dir_, {"-c", "8", "--checksum", "sha-256=" + Sha256Hex(srv.CurrentBytes("/soak.bin")), url, out});
  ASSERT_EQ(last.Wait(120), 0) << last.Stderr();
  EXPECT_TRUE(ReadAll(out) == srv.CurrentBytes("/soak.bin"));
  EXPECT_FALSE(fs::exists(out + ".tmp"));
  EXPECT_FALSE(fs::exists(out + ".cfg"));
  RecordProperty("runs_completed_before_the_kill", completed);
}
