// Downloads that never lie, through the session and the zkget program: the right bytes or a clear
// failure with stale leftovers, a file that changed on the server, storage failures, a final name
// that cannot be taken, a file another run is writing, and sizes that cannot be right
// (addresses 127.0.2.20-29).
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/statvfs.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "HttpDownload.h"
#include "ZkgetProcess.h"
#include "base/TextConvert.h"
#include "download/ResumeData.h"
#include "download/storage.h"
#include "support/TestFiles.h"
#include "support/server/TestCerts.h"
#include "support/server/TestServer.h"

namespace fs = std::filesystem;
using zk::test::Faults;
using zk::test::RandomBytes;
using zk::test::ReadAll;
using zk::test::TestServer;
using zk::test::WriteAll;
using zk::test::ZkgetProcess;

namespace {

// Fixture giving each test a fresh temporary folder; zkget children started with it as their
// folder write stdout.txt, stderr.txt and their cache log there, so TearDown's RemoveTree clears
// all of them.
class IntegrityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty path means the folder could not be made; the assertion in SetUp stops the test
    // before its body runs.
    dir_ = zk::test::MakeTempFolder("zk-integrity");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { zk::test::RemoveTree(dir_); }
  std::string Out(const std::string& name) const { return dir_ + "/" + name; }

  // The lines zkget wrote that are its own messages (progress lines are left out).
  static std::vector<std::string> Messages(const std::string& err) {
    // Splits on '\n' and keeps lines with the "zkget: " prefix (rfind at 0 is a prefix test); e.g.
    // "40%\nzkget: download failed: x\n" yields one line, and a last line without '\n' still
    // counts because end falls back to err.size().
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < err.size()) {
      size_t end = err.find('\n', at);
      if (end == std::string::npos) end = err.size();
      const std::string line = err.substr(at, end - at);
      if (line.rfind("zkget: ", 0) == 0) lines.push_back(line);
      at = end + 1;
    }
    return lines;
  }

  std::string dir_;
};

// Resume data claiming every piece of a `size`-byte file from `url`.
std::string ClaimEverything(const std::string& url, int64_t size) {
  ResumeMeta meta;
  meta.finalUrl = url;
  meta.fileSize = size;
  meta.pieceSize = 16384;
  // The bitfield needs one bit per piece, rounded up to whole bytes: 2 MiB / 16384 gives 128
  // pieces and 16 bytes of 0xFF.
  meta.pieceNum = PieceCount(size, meta.pieceSize);
  meta.bitfield.assign(static_cast<size_t>((meta.pieceNum + 7) / 8), '\xFF');
  // Bits are taken high bit first, so when the count is not a multiple of 8 the unused low bits of
  // the last byte are cleared: 130 pieces gives 17 bytes, the last being 0xFF << 6, 0xC0.
  if (meta.pieceNum % 8) meta.bitfield.back() = static_cast<char>(0xFF << (8 - meta.pieceNum % 8));
  return EncodeResumeMeta(meta);
}

}  // namespace

TEST_F(IntegrityTest, LeftoversWithoutValidResumeDataAreNeverTrusted) {
  const std::string body = RandomBytes(2 << 20, 31);
  TestServer srv;
  srv.AddBytes("/f.bin", body);
  ASSERT_TRUE(srv.Start("127.0.2.20", 0));
  const std::string url = srv.BaseUrl() + "/f.bin";
  // The resume data names the real URL and size, so only the changed bitfield byte tells it apart
  // from a finished download.
  std::string torn = ClaimEverything(url, static_cast<int64_t>(body.size()));
  torn[torn.find("\xFF\xFF")] = '\xFE';  // one bit less than the seal says

  const struct {
    const char* name;
    bool cfg;
    std::string cfgBytes;
  } cases[] = {
      {"longer .tmp, no .cfg", false, ""},
      {"longer .tmp, empty .cfg", true, ""},
      {"longer .tmp, torn .cfg claiming every piece", true, torn},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A .tmp of 3 MiB of 'x' is longer than the 2 MiB body; any byte or length kept from it would
    // fail the size or content check. It is rewritten for every case because the previous run
    // consumed it.
    WriteAll(Out("f.bin.tmp"), std::string(3 << 20, 'x'));
    if (c.cfg) WriteAll(Out("f.bin.cfg"), c.cfgBytes);
    ZkgetProcess p(dir_, {"-c", "4", url, Out("f.bin")});
    ASSERT_EQ(p.Wait(60), 0) << p.Stderr();
    EXPECT_EQ(fs::file_size(Out("f.bin")), body.size());
    EXPECT_TRUE(ReadAll(Out("f.bin")) == body);
    fs::remove(Out("f.bin"));
  }
}

TEST_F(IntegrityTest, AFileThatChangedOnTheServerIsFetchedAfresh) {
  const std::string first = RandomBytes(2 << 20, 32);
  const struct {
    const char* name;
    std::string second;  // the server's content at the second run; empty: unchanged
  } cases[] = {
      {"unchanged resumes", ""},
      {"same size, new content", RandomBytes(first.size(), 33)},
      {"larger", RandomBytes(first.size() + 300000, 34)},
      {"smaller", RandomBytes(first.size() - 300000, 35)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer srv;
    srv.AddBytes("/f.bin", first);
    // At 256 KiB/s the 2 MiB file takes about 8 seconds, leaving time to interrupt the first run
    // partway.
    Faults slow;
    slow.rateBytesPerSecond = 256 << 10;
    srv.SetFaults(slow);
    ASSERT_TRUE(srv.Start("127.0.2.21", 0));
    const std::string url = srv.BaseUrl() + "/f.bin";
    // The first run is stopped once it has saved some progress.
    ZkgetProcess partial(dir_, {"-c", "4", url, Out("f.bin")});
    // Polls for up to 2000 × 10 ms until the .cfg decodes with a nonzero bitfield byte, i.e. at
    // least one piece recorded; SIGINT is sent even if that never happens.
    for (int i = 0; i < 2000; ++i) {
      ResumeMeta meta;
      if (DecodeResumeMeta(ReadAll(Out("f.bin.cfg")), meta) && meta.bitfield.find_first_not_of('\0') != std::string::npos)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    partial.Signal(SIGINT);
    // Wait maps a child killed by SIGINT to 128 + SIGINT, the same value as an exit code of 130.
    ASSERT_EQ(partial.Wait(30), 128 + SIGINT) << partial.Stderr();

    // Still limited: an unlimited server would push much of the file into socket buffers in answer
    // to the open-ended first request, hiding what the resume saved.
    slow.rateBytesPerSecond = 1 << 20;
    srv.SetFaults(slow);
    if (!c.second.empty()) srv.AddBytes("/f.bin", c.second);
    // Clears the first run's traffic so TotalBodyBytesSent counts only the second run.
    srv.ClearObservations();
    ZkgetProcess again(dir_, {"-c", "4", url, Out("f.bin")});
    ASSERT_EQ(again.Wait(60), 0) << again.Stderr();
    const std::string& expected = c.second.empty() ? first : c.second;
    EXPECT_TRUE(ReadAll(Out("f.bin")) == expected);
    // The log lies under XDG_CACHE_HOME, which ZkgetProcess points at dir_/cache.
    const std::string log = ReadAll(dir_ + "/cache/zkget/zkget.log");
    if (c.second.empty()) {
      EXPECT_LT(srv.TotalBodyBytesSent(), static_cast<int64_t>(first.size())) << "resumed";
    } else {
      EXPECT_NE(log.find("changed"), std::string::npos) << "the restart is logged";
    }
    fs::remove(Out("f.bin"));
    // Removing the log keeps a "changed" line of one case from satisfying the next.
    fs::remove(dir_ + "/cache/zkget/zkget.log");
  }
}

TEST_F(IntegrityTest, StorageFailuresEndWithOneLineAndExitCode4) {
  const std::string body = RandomBytes(2 << 20, 36);
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(dir_.c_str(), &vfs), 0);
  // Free space for an unprivileged writer: available blocks times fragment size.
  const int64_t freeBytes = static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize);
  const struct {
    const char* name;
    rlim_t fileSizeLimit;   // RLIM_INFINITY: none
    int64_t announcedTotal;  // the size the server claims (-1: the real one)
    const char* says;
  } cases[] = {
      {"file-size limit", 1 << 20, -1, "File too large"},
      {"more than the free space", RLIM_INFINITY, freeBytes + (int64_t{1} << 30), "No space left on device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A size past kMaxDownloadSize is refused for its size, as AnnouncedSizesAreChecked shows, so
    // such a case could not reach the storage error and is skipped.
    if (c.announcedTotal > kMaxDownloadSize) continue;  // more free space than the largest download
    TestServer srv;
    srv.AddBytes("/f.bin", body);
    Faults f;
    f.announcedTotal = c.announcedTotal;
    srv.SetFaults(f);
    ASSERT_TRUE(srv.Start("127.0.2.22", 0));

    // The limit is inherited by the child; this process keeps it only while spawning.
    rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit limited = saved;
    limited.rlim_cur = c.fileSizeLimit;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    ZkgetProcess p(dir_, {"-c", "4", srv.BaseUrl() + "/f.bin", Out("f.bin")});
    ::setrlimit(RLIMIT_FSIZE, &saved);

    ASSERT_EQ(p.Wait(60), 4) << p.Stderr();
    const auto messages = Messages(p.Stderr());
    ASSERT_EQ(messages.size(), 1u) << p.Stderr();
    EXPECT_EQ(messages[0].rfind("zkget: download failed: ", 0), 0u) << messages[0];
    EXPECT_NE(messages[0].find(c.says), std::string::npos) << messages[0];
    // The message must name the .tmp file, where the data is written before the final rename.
    EXPECT_NE(messages[0].find("f.bin.tmp"), std::string::npos) << messages[0];
    EXPECT_FALSE(fs::exists(Out("f.bin")));
    // Fewer than three requests: a storage error must not start a round of retries.
    EXPECT_LT(srv.RequestCount("/f.bin"), 3) << "no retries that cannot help";
  }
}

TEST_F(IntegrityTest, AFinalNameThatCannotBeTakenFailsAndKeepsTheDownload) {
  const std::string body = RandomBytes(1 << 20, 37);
  TestServer srv;
  srv.AddBytes("/f.bin", body);
  ASSERT_TRUE(srv.Start("127.0.2.23", 0));
  const std::string url = srv.BaseUrl() + "/f.bin";
  // zkget saves into the folder "dl" under the URL's name, which a folder already has.
  const std::string target = Out("dl/f.bin");
  const struct {
    const char* name;
    bool withFile;
  } cases[] = {{"the name is an empty folder", false}, {"the name is a folder with a file", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Makes both dl and dl/f.bin as folders, so the final rename to dl/f.bin cannot succeed.
    fs::create_directories(target);
    if (c.withFile) WriteAll(target + "/inside", "x");
    ZkgetProcess p(dir_, {"-c", "4", url, Out("dl")});
    ASSERT_EQ(p.Wait(60), 4) << p.Stderr();
    const auto messages = Messages(p.Stderr());
    ASSERT_EQ(messages.size(), 1u) << p.Stderr();
    EXPECT_NE(messages[0].find("cannot move"), std::string::npos) << messages[0];
    // The finished data and its resume data stay on disk beside the name that could not be taken.
    EXPECT_TRUE(ReadAll(target + ".tmp") == body);
    EXPECT_TRUE(fs::exists(target + ".cfg"));

    // Once the name is free, the next run completes from what is on disk without fetching it again.
    fs::remove_all(target);
    srv.ClearObservations();
    ZkgetProcess again(dir_, {"-c", "4", url, Out("dl")});
    ASSERT_EQ(again.Wait(60), 0) << again.Stderr();
    EXPECT_TRUE(ReadAll(target) == body);
    // One request after ClearObservations: the body is not fetched again.
    EXPECT_EQ(srv.RequestCount("/f.bin"), 1);
    // Removing the finished file lets the next case create its folder under the same name.
    fs::remove(target);
  }
}

TEST_F(IntegrityTest, ASecondRunOnAFileInUseLeavesTheFirstRunsFilesAlone) {
  const std::string body = RandomBytes(2 << 20, 38);
  TestServer srv;
  srv.AddBytes("/f.bin", body);
  srv.AddBytes("/other.bin", RandomBytes(1 << 20, 39));
  Faults slow;
  slow.rateBytesPerSecond = 256 << 10;
  srv.SetFaults(slow);
  ASSERT_TRUE(srv.Start("127.0.2.24", 0));
  const std::string url = srv.BaseUrl() + "/f.bin";

  fs::create_directories(dir_ + "/first");
  // The first run gets its own folder, so its stdout, stderr and cache log are not overwritten by
  // the second run's, which uses dir_.
  ZkgetProcess first(dir_ + "/first", {"-c", "2", url, Out("f.bin")});
  // Waits up to 1000 × 10 ms for the first run to take the .tmp.
  for (int i = 0; i < 1000 && !IsFileInUse(zk::Utf8ToWide(Out("f.bin.tmp"))); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(IsFileInUse(zk::Utf8ToWide(Out("f.bin.tmp"))));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // a save of the resume data

  const struct {
    const char* name;
    std::string url;
  } cases[] = {{"same URL", url}, {"another URL", srv.BaseUrl() + "/other.bin"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string cfgBefore = ReadAll(Out("f.bin.cfg"));
    ZkgetProcess second(dir_, {"-c", "2", c.url, Out("f.bin")});
    // Exit code 4 within 30 seconds, while the first run, limited to 256 KiB/s, is still
    // downloading.
    ASSERT_EQ(second.Wait(30), 4) << second.Stderr();
    const auto messages = Messages(second.Stderr());
    ASSERT_EQ(messages.size(), 1u) << second.Stderr();
    EXPECT_NE(messages[0].find("in use"), std::string::npos) << messages[0];
    EXPECT_TRUE(fs::exists(Out("f.bin.tmp")));
    EXPECT_TRUE(fs::exists(Out("f.bin.cfg")));
    // A .cfg no shorter than before shows the second run did not truncate or replace the first
    // run's resume data.
    EXPECT_GE(ReadAll(Out("f.bin.cfg")).size(), cfgBefore.size());
  }
  ASSERT_EQ(first.Wait(60), 0) << first.Stderr();
  EXPECT_TRUE(ReadAll(Out("f.bin")) == body);
}

TEST_F(IntegrityTest, AnnouncedSizesAreChecked) {
  const std::string body = RandomBytes(256 << 10, 40);
  TestServer srv;
  const int64_t size = static_cast<int64_t>(body.size());
  // Each case has its own route with its own announced total. 9000000000000000000 fits in int64_t,
  // and kMaxDownloadSize + 1 is the first size refused; an expected size one byte short of the
  // served body must also fail.
  const struct {
    const char* name;
    int64_t expected;        // what the probe said before (0: unknown)
    int64_t announcedTotal;  // what the server's ranged answers say (-1: the truth)
    int32_t result;
    const char* says;
  } cases[] = {
      {"probe and answer agree", size, -1, kDownloadOk, ""},
      {"probe unknown", 0, -1, kDownloadOk, ""},
      {"probe said one byte less", size - 1, -1, kDownloadFailed, "announced"},
      {"total far past 1 TiB", 0, 9000000000000000000LL, kDownloadFailed, "more than 1 TiB"},
      {"total one byte past 1 TiB", 0, kMaxDownloadSize + 1, kDownloadFailed, "more than 1 TiB"},
  };
  // Routes and their faults are all registered before Start.
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string path = "/f" + std::to_string(i) + ".bin";
    srv.AddBytes(path, body);
    Faults f;
    f.announcedTotal = cases[i].announcedTotal;
    srv.SetRouteFaults(path, f);
  }
  ASSERT_TRUE(srv.Start("127.0.2.25", 0));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    DownloadFailure failure;
    DownloadRequest request;
    request.connections = 4;
    request.url = zk::Utf8ToWide(srv.BaseUrl() + "/f" + std::to_string(i) + ".bin");
    request.filePath = zk::Utf8ToWide(Out("f" + std::to_string(i) + ".bin"));
    request.expectedSize = c.expected;
    request.failure = &failure;
    // HttpDownloadFile returns a bool; it is compared with whether the case expects kDownloadOk.
    // No progress callback is passed.
    EXPECT_EQ(HttpDownloadFile(request, nullptr, nullptr), c.result == kDownloadOk);
    if (c.result == kDownloadOk) {
      EXPECT_TRUE(ReadAll(Out("f" + std::to_string(i) + ".bin")) == body);
    } else {
      EXPECT_NE(failure.text.find(c.says), std::string::npos) << failure.text;
      EXPECT_FALSE(failure.noSpace);
      // A size rejected before any write must leave no .tmp behind.
      EXPECT_FALSE(fs::exists(Out("f" + std::to_string(i) + ".bin.tmp"))) << "nothing was written";
    }
  }
}
