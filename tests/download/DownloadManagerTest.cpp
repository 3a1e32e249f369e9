// The download manager against the project's test server (addresses 127.0.2.10-19, ephemeral ports).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "base/TextConvert.h"
#include "download/DownloadManager.h"
#include "support/server/TestCerts.h"
#include "support/TestFiles.h"
#include "support/server/TestServer.h"

namespace fs = std::filesystem;
using zk::test::Faults;
using zk::test::TestServer;
using zk::test::RandomBytes;
using zk::test::ReadAll;
using zk::test::WriteAll;

namespace {

// Polls until the task reaches one of the end states (1, 2, 4) or `seconds` pass; the last state.
int32_t WaitForEnd(DownloadTaskHandle h, int seconds = 30) {
  DownloadTaskStatus st;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < until) {
    EXPECT_TRUE(QueryDownloadTask(h, st));
    if (st.state == kTaskFailed || st.state == kTaskIncomplete || st.state == kTaskCompleted) return st.state;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return st.state;
}

bool WaitForState(DownloadTaskHandle h, int32_t state, int seconds = 20) {
  DownloadTaskStatus st;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (QueryDownloadTask(h, st) && st.state == state) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Waits until the task's run is over, so that it can be started again.
void WaitUntilIdle(DownloadTaskHandle h) {
  for (int i = 0; i < 500 && !StartDownloadTask(h); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = zk::test::MakeTempFolder("zk-manager");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { zk::test::RemoveTree(dir_); }

  std::wstring Target(const std::string& name) const { return zk::Utf8ToWide(dir_ + "/" + name); }
  fs::path Path(const std::string& name) const { return fs::path(dir_) / name; }

  std::string dir_;
};

}  // namespace

TEST(DownloadTaskKeyTest, Crc32InLowerCaseHexWithoutLeadingZeros) {
  const struct {
    const char* url;
    const char* key;
  } cases[] = {
      {"", "0"},
      {"a", "e8b7be43"},
      {"123456789", "cbf43926"},                   // the CRC-32 check value
      {"http://h/125", "a36ed"},                    // 0x000a36ed: no leading zeros
      {"http://127.0.0.21/download/zorkan-notes-setup", "aacb3aa3"},
  };
  for (const auto& c : cases) EXPECT_EQ(DownloadTaskKey(c.url), c.key) << c.url;
}

TEST_F(ManagerTest, TasksAreKeyedByUrlAndUnknownHandlesAreNotFound) {
  const std::string url = "http://127.0.2.10:9/keyed-" + dir_;
  DownloadTaskHandle a = AddDownloadTask(url, Target("first.bin"), 4, 20);
  DownloadTaskHandle again = AddDownloadTask(url, Target("second.bin"), 16, 5);
  DownloadTaskHandle other = AddDownloadTask(url + "x", Target("first.bin"), 4, 20);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, again);
  EXPECT_NE(a, other);

  DownloadTaskStatus st;
  ASSERT_TRUE(QueryDownloadTask(a, st));
  EXPECT_EQ(st.state, kTaskStarting);
  EXPECT_EQ(st.fileSize, -1);

  int forged = 0;
  DownloadTaskStatus untouched;
  untouched.state = 77;
  EXPECT_FALSE(QueryDownloadTask(&forged, untouched));
  EXPECT_EQ(untouched.state, 77);
  EXPECT_FALSE(StartDownloadTask(&forged));
  EXPECT_TRUE(StopDownloadTask(&forged));
  // Stop leaves a task that is not downloading alone.
  EXPECT_TRUE(StopDownloadTask(a));
  ASSERT_TRUE(QueryDownloadTask(a, st));
  EXPECT_EQ(st.state, kTaskStarting);
}

// Two adds of the same new URL at once: whichever returns second gets the handle of the first, and
// that handle is known at once to Query and Start (the handle was published in the key table before
// its task was in the task table).
TEST_F(ManagerTest, ConcurrentAddsOfOneUrlGiveAHandleKnownAtOnce) {
  constexpr int kRounds = 300;
  std::atomic<int> round{-1};
  std::atomic<int> arrived{0};
  std::atomic<int> unknown{0};
  auto adder = [&] {
    for (int r = 0; r < kRounds; ++r) {
      while (round.load() < r) std::this_thread::yield();
      const std::string url = "http://127.0.23.12:1/concurrent-" + std::to_string(r);
      DownloadTaskHandle h = AddDownloadTask(url, Target("c" + std::to_string(r)), 1, 20);
      DownloadTaskStatus st;
      if (!QueryDownloadTask(h, st)) ++unknown;
      arrived.fetch_add(1);
    }
  };
  std::thread a(adder), b(adder);
  for (int r = 0; r < kRounds; ++r) {
    arrived.store(0);
    round.store(r);
    while (arrived.load() < 2) std::this_thread::yield();
  }
  a.join();
  b.join();
  EXPECT_EQ(unknown.load(), 0) << "handles that Query did not know yet";
}

TEST_F(ManagerTest, CompletedTaskReplacesFinalFileAndDeletesResumeData) {
  const std::string body = RandomBytes(3 << 20, 1);
  TestServer srv;
  srv.AddBytes("/file.bin", body);
  Faults slow;
  slow.rateBytesPerSecond = 1 << 20;  // a run of ~1 s per connection, long enough to try a second start
  srv.SetFaults(slow);
  ASSERT_TRUE(srv.Start("127.0.2.11", 0));
  WriteAll(Path("out.bin"), "an older file");

  DownloadTaskHandle h = AddDownloadTask(srv.BaseUrl() + "/file.bin", Target("out.bin"), 4, 20);
  // Adding the URL again names the same task; this file path is ignored.
  ASSERT_EQ(AddDownloadTask(srv.BaseUrl() + "/file.bin", Target("other.bin"), 16, 5), h);
  ASSERT_TRUE(StartDownloadTask(h));
  EXPECT_FALSE(StartDownloadTask(h)) << "a second run while the first is under way";
  ASSERT_TRUE(WaitForState(h, kTaskDownloading));
  DownloadTaskStatus st;
  ASSERT_TRUE(QueryDownloadTask(h, st));
  EXPECT_EQ(st.fileSize, static_cast<int64_t>(body.size()));
  EXPECT_EQ(st.name, Target("out.bin") + L".tmp");

  ASSERT_EQ(WaitForEnd(h), kTaskCompleted);
  ASSERT_TRUE(QueryDownloadTask(h, st));
  EXPECT_EQ(st.name, Target("out.bin"));
  EXPECT_EQ(st.bytesDownloaded, st.fileSize);
  EXPECT_FLOAT_EQ(st.fraction, 1.0f);
  EXPECT_TRUE(ReadAll(Path("out.bin")) == body);
  EXPECT_FALSE(fs::exists(Path("out.bin.tmp")));
  EXPECT_FALSE(fs::exists(Path("out.bin.cfg")));
  EXPECT_FALSE(fs::exists(Path("other.bin")));
}

TEST_F(ManagerTest, StopMakesTaskIncompleteAndNextRunResumes) {
  const std::string body = RandomBytes(4 << 20, 2);
  TestServer srv;
  srv.AddBytes("/file.bin", body);
  Faults slow;
  slow.rateBytesPerSecond = 256 << 10;
  srv.SetFaults(slow);
  ASSERT_TRUE(srv.Start("127.0.2.12", 0));

  DownloadTaskHandle h = AddDownloadTask(srv.BaseUrl() + "/file.bin", Target("out.bin"), 4, 20);
  ASSERT_TRUE(StartDownloadTask(h));
  ASSERT_TRUE(WaitForState(h, kTaskDownloading));
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // a few ticks: the .cfg records pieces
  EXPECT_TRUE(StopDownloadTask(h));
  DownloadTaskStatus st;
  ASSERT_TRUE(QueryDownloadTask(h, st));
  EXPECT_EQ(st.state, kTaskIncomplete);
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // the stopped run saves and closes
  const int64_t firstRunBytes = srv.TotalBodyBytesSent();
  EXPECT_GT(firstRunBytes, 0);
  EXPECT_TRUE(fs::exists(Path("out.bin.tmp")));
  EXPECT_TRUE(fs::exists(Path("out.bin.cfg")));

  // Still limited: an unlimited server would push most of the file into socket buffers in answer
  // to the open-ended first request before the client closes it, hiding what the resume saved.
  slow.rateBytesPerSecond = 1 << 20;
  srv.SetFaults(slow);
  WaitUntilIdle(h);  // starts the second run once the first has ended
  ASSERT_EQ(WaitForEnd(h), kTaskCompleted);
  EXPECT_TRUE(ReadAll(Path("out.bin")) == body);
  // Pieces on disk were not fetched again: the second run sent clearly less than the whole file.
  const int64_t secondRunBytes = srv.TotalBodyBytesSent() - firstRunBytes;
  EXPECT_LT(secondRunBytes, static_cast<int64_t>(body.size()) - firstRunBytes / 2);
}

TEST_F(ManagerTest, EndStatesOfFailedAndSizelessDownloads) {
  TestServer srv;
  srv.AddBytes("/nosize.bin", RandomBytes(100000, 3));
  Faults noSize;
  noSize.ignoreRange = true;
  noSize.omitContentLength = true;
  noSize.keepAlive = false;
  srv.SetRouteFaults("/nosize.bin", noSize);
  ASSERT_TRUE(srv.Start("127.0.2.13", 0));

  // The whole body arrives, but without a size the task cannot call it complete.
  DownloadTaskHandle sizeless = AddDownloadTask(srv.BaseUrl() + "/nosize.bin", Target("nosize.bin"), 4, 20);
  ASSERT_TRUE(StartDownloadTask(sizeless));
  EXPECT_EQ(WaitForEnd(sizeless), kTaskIncomplete);
  EXPECT_FALSE(fs::exists(Path("nosize.bin")));

  // A 404 on the first request and a refused connection both fail the run, with a reason.
  for (const std::string& url : {srv.BaseUrl() + "/missing.bin", std::string("http://127.0.2.13:1/refused.bin")}) {
    DownloadTaskHandle h = AddDownloadTask(url, Target("failed.bin"), 4, 20);
    ASSERT_TRUE(StartDownloadTask(h));
    EXPECT_EQ(WaitForEnd(h), kTaskFailed) << url;
    DownloadTaskStatus st;
    ASSERT_TRUE(QueryDownloadTask(h, st));
    EXPECT_FALSE(st.error.empty()) << url;
    EXPECT_FALSE(fs::exists(Path("failed.bin"))) << url;
  }
}
