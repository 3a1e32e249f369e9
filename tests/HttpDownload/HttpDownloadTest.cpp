// The download session against the project's test server (addresses 127.0.2.1-9, ephemeral ports),
// and the history cleanup over resume data files.
#include "HttpDownload.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/TextConvert.h"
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

struct Call {
  int32_t kind, value, extra;
  void* context;
};

// Records every callback of a session. Callbacks come from the session's thread only.
struct Recorder {
  std::mutex lock;
  std::vector<Call> calls;
  // Called once from inside the first progress callback, if set.
  std::function<void()> onFirstProgress;

  static void Callback(int32_t kind, int32_t value, int32_t extra, void* context) {
    auto* self = static_cast<Recorder*>(context);
    std::function<void()> action;
    {
      std::lock_guard<std::mutex> g(self->lock);
      self->calls.push_back({kind, value, extra, context});
      if (kind == kDownloadProgress && self->onFirstProgress) action = std::exchange(self->onFirstProgress, nullptr);
    }
    if (action) action();
  }
};

// Checks the callback sequence of a session that ended with `result`: 0 first, then 3s with
// non-decreasing whole percentages, then one 4 with the result; the context is passed back each time.
void ExpectWellFormed(const Recorder& r, int32_t result) {
  ASSERT_GE(r.calls.size(), 2u);
  EXPECT_EQ(r.calls.front().kind, kDownloadBegin);
  EXPECT_EQ(r.calls.front().value, 0);
  EXPECT_EQ(r.calls.back().kind, kDownloadEnd);
  EXPECT_EQ(r.calls.back().value, result);
  EXPECT_GE(r.calls.back().extra, 0);
  int last = 0;
  for (size_t i = 1; i + 1 < r.calls.size(); ++i) {
    EXPECT_EQ(r.calls[i].kind, kDownloadProgress);
    EXPECT_GE(r.calls[i].value, last);
    EXPECT_LE(r.calls[i].value, 100);
    EXPECT_EQ(r.calls[i].extra, 0);
    last = r.calls[i].value;
  }
  for (const Call& c : r.calls) EXPECT_EQ(c.context, &r);
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = zk::test::MakeTempFolder("zk-session");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { zk::test::RemoveTree(dir_); }

  DownloadRequest Request(const std::string& url, const std::string& name, Recorder& r) const {
    DownloadRequest req;
    req.connections = 4;
    req.context = &r;
    req.url = zk::Utf8ToWide(url);
    req.filePath = zk::Utf8ToWide(dir_ + "/" + name);
    return req;
  }
  fs::path Path(const std::string& name) const { return fs::path(dir_) / name; }

  std::string dir_;
};

}  // namespace

TEST_F(SessionTest, CompleteDownloadReportsProgressAndElapsedSeconds) {
  const std::string body = RandomBytes(6 << 20, 1);
  TestServer srv;
  srv.AddBytes("/setup.bin", body);
  Faults slow;
  slow.rateBytesPerSecond = 1 << 20;  // ~1.5 s over 4 connections: a few progress polls
  srv.SetFaults(slow);
  ASSERT_TRUE(srv.Start("127.0.2.1", 0));

  Recorder r;
  DownloadRequest req = Request(srv.BaseUrl() + "/setup.bin", "setup.bin", r);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(HttpDownloadFile(req, Recorder::Callback, nullptr));
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);

  ExpectWellFormed(r, kDownloadOk);
  EXPECT_GE(r.calls.size(), 3u) << "at least one progress report";
  EXPECT_NEAR(r.calls.back().extra, seconds.count(), 1);
  EXPECT_TRUE(ReadAll(Path("setup.bin")) == body);
  EXPECT_FALSE(fs::exists(Path("setup.bin.tmp")));
  EXPECT_FALSE(fs::exists(Path("setup.bin.cfg")));
}

TEST_F(SessionTest, FailedAndIncompleteTasksMapToResults) {
  TestServer srv;
  srv.AddBytes("/nosize.bin", RandomBytes(50000, 2));
  Faults noSize;
  noSize.ignoreRange = true;
  noSize.omitContentLength = true;
  noSize.keepAlive = false;
  srv.SetRouteFaults("/nosize.bin", noSize);
  ASSERT_TRUE(srv.Start("127.0.2.2", 0));

  const struct {
    std::string url;
    int32_t result;
  } cases[] = {
      {"http://127.0.2.2:1/refused.bin", kDownloadFailed},  // nothing listens on port 1
      {srv.BaseUrl() + "/missing.bin", kDownloadFailed},    // 404 on the first request
      {srv.BaseUrl() + "/nosize.bin", kDownloadIncomplete}, // no size: never complete
  };
  for (const auto& c : cases) {
    Recorder r;
    DownloadRequest req = Request(c.url, "out.bin", r);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(HttpDownloadFile(req, Recorder::Callback, nullptr)) << c.url;
    ExpectWellFormed(r, c.result);
    // Found on the first or second poll.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3 * CZKDownload::kPollMs)) << c.url;
    EXPECT_FALSE(fs::exists(Path("out.bin"))) << c.url;
  }
}

TEST_F(SessionTest, StopKeepsFilesAndNextSessionResumes) {
  const std::string body = RandomBytes(4 << 20, 3);
  TestServer srv;
  srv.AddBytes("/setup.bin", body);
  Faults slow;
  slow.rateBytesPerSecond = 256 << 10;
  srv.SetFaults(slow);
  ASSERT_TRUE(srv.Start("127.0.2.3", 0));

  Recorder r;
  DownloadRequest req = Request(srv.BaseUrl() + "/setup.bin", "setup.bin", r);
  // Stopped from inside a progress callback, as the window's download thread may do; after a
  // couple of seconds, so that the resume data records pieces.
  r.onFirstProgress = [] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    StopHttpDownload();
  };
  EXPECT_FALSE(HttpDownloadFile(req, Recorder::Callback, nullptr));
  ExpectWellFormed(r, kDownloadStopped);
  EXPECT_TRUE(fs::exists(Path("setup.bin.tmp")));
  EXPECT_TRUE(fs::exists(Path("setup.bin.cfg")));
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // the stopped run saves and closes
  const int64_t firstBytes = srv.TotalBodyBytesSent();

  // The same URL and file resume; a task still finishing its stop is waited for by the poll.
  // Still limited: an unlimited server would push most of the file into socket buffers in answer
  // to the open-ended first request before the client closes it, hiding what the resume saved.
  slow.rateBytesPerSecond = 1 << 20;
  srv.SetFaults(slow);
  Recorder again;
  DownloadRequest req2 = Request(srv.BaseUrl() + "/setup.bin", "setup.bin", again);
  EXPECT_TRUE(HttpDownloadFile(req2, Recorder::Callback, nullptr));
  ExpectWellFormed(again, kDownloadOk);
  EXPECT_TRUE(ReadAll(Path("setup.bin")) == body);
  EXPECT_LT(srv.TotalBodyBytesSent() - firstBytes, static_cast<int64_t>(body.size()) - firstBytes / 2);
}

// The window's close question: the download is stopped from the window thread and, on "No", a new
// session for the same file starts at once, while the stopped run may still be ending. The new
// session must run the task again, never report the old run's end as its own.
TEST_F(SessionTest, SessionStartedRightAfterAStopRunsTheTaskAgain) {
  const std::string body = RandomBytes(2 << 20, 5);
  TestServer srv;
  srv.AddBytes("/again.bin", body);
  Faults slow;
  slow.rateBytesPerSecond = 256 << 10;
  srv.SetFaults(slow);
  ASSERT_TRUE(srv.Start("127.0.2.14", 0));

  Recorder first;
  DownloadRequest req = Request(srv.BaseUrl() + "/again.bin", "again.bin", first);
  std::thread worker([&] { HttpDownloadFile(req, Recorder::Callback, nullptr); });
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  StopHttpDownload();

  slow.rateBytesPerSecond = 4 << 20;
  srv.SetFaults(slow);
  Recorder second;
  DownloadRequest req2 = Request(srv.BaseUrl() + "/again.bin", "again.bin", second);
  bool ok = HttpDownloadFile(req2, Recorder::Callback, nullptr);
  worker.join();
  EXPECT_TRUE(ok);
  ExpectWellFormed(second, kDownloadOk);
  EXPECT_TRUE(ReadAll(Path("again.bin")) == body);
}

TEST_F(SessionTest, TaskCompletingWithinGraceAfterStopCountsAsSuccess) {
  TestServer srv;
  srv.AddBytes("/small.bin", RandomBytes(64 << 10, 4));
  Faults late;
  late.latencyMs = 300;     // the first request is still under way when the stop comes ...
  late.ignoreRange = true;  // ... and one response carries the whole file: done at ~0.3 s, well
                            // before the grace check at one poll period plus the grace (1.3 s)
  srv.SetFaults(late);
  ASSERT_TRUE(srv.Start("127.0.2.4", 0));

  Recorder r;
  DownloadRequest req = Request(srv.BaseUrl() + "/small.bin", "small.bin", r);
  std::thread stopper([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    StopHttpDownload();  // the task is starting (state 5): it goes on and completes
  });
  EXPECT_TRUE(HttpDownloadFile(req, Recorder::Callback, nullptr));
  stopper.join();
  ExpectWellFormed(r, kDownloadOk);
  EXPECT_TRUE(fs::exists(Path("small.bin")));
}

// ---- history cleanup ----

namespace {

std::string Bstr(const std::string& s) { return std::to_string(s.size()) + ":" + s; }

std::string Meta(const std::string& url, int64_t size, int64_t pieceSize = 16384) {
  const int64_t num = size / pieceSize + (size % pieceSize ? 1 : 0);
  return "d8:bitfield" + Bstr(std::string(static_cast<size_t>((num + 7) / 8), '\0')) + "9:file_sizei" +
         std::to_string(size) + "e9:final_url" + Bstr(url) + "9:piece_numi" + std::to_string(num) +
         "e10:piece_sizei" + std::to_string(pieceSize) + "ee";
}

}  // namespace

TEST_F(SessionTest, ReadHistoryMetaAcceptsOnlyConsistentFiles) {
  const std::string url = "https://127.0.0.21/dl/setup?x=1";
  // The documented 111-byte layout, with bytes of an older, longer content after it.
  const std::string example = "d8:bitfield1:\xF0" "9:file_sizei100000e9:final_url" + Bstr(url) +
                              "9:piece_numi7e10:piece_sizei16384ee";
  const struct {
    const char* name;
    std::string bytes;
    bool ok;
  } cases[] = {
      {"example", example, true},
      {"trailing bytes", example + "i5e3:old", true},
      {"missing key", "d9:file_sizei100000e9:final_url" + Bstr(url) + "9:piece_numi7e10:piece_sizei16384ee", false},
      {"wrong type", "d8:bitfield1:\xF0" "9:file_size6:1000009:final_url" + Bstr(url) +
                         "9:piece_numi7e10:piece_sizei16384ee", false},
      {"piece_num mismatch", "d8:bitfield1:\xF0" "9:file_sizei100000e9:final_url" + Bstr(url) +
                                 "9:piece_numi6e10:piece_sizei16384ee", false},
      {"short bitfield", "d8:bitfield0:9:file_sizei100000e9:final_url" + Bstr(url) +
                             "9:piece_numi7e10:piece_sizei16384ee", false},
      {"zero piece size", Meta(url, 100000).replace(Meta(url, 100000).find("i16384e"), 7, "i0e"), false},
      {"truncated", example.substr(0, 60), false},
      {"string longer than file", "d8:bitfield999:x", false},
      {"not bencode", "hello world", false},
  };
  for (const auto& c : cases) {
    WriteAll(Path("m.cfg"), c.bytes);
    int64_t size = -7;
    std::wstring got = L"untouched";
    EXPECT_EQ(ReadHistoryMeta(zk::Utf8ToWide(Path("m.cfg").string()), size, got), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(size, 100000) << c.name;
      EXPECT_EQ(got, zk::Utf8ToWide(url)) << c.name;
    }
  }
  int64_t size = -7;
  std::wstring got = L"untouched";
  EXPECT_FALSE(ReadHistoryMeta(zk::Utf8ToWide(Path("absent.cfg").string()), size, got));
  WriteAll(Path("empty.cfg"), "");
  EXPECT_TRUE(ReadHistoryMeta(zk::Utf8ToWide(Path("empty.cfg").string()), size, got));
  EXPECT_EQ(size, -7);
  EXPECT_EQ(got, L"untouched");
}

TEST_F(SessionTest, JudgeDeleteHistoryFileRemovesOnlyForeignLeftovers) {
  const std::string url = "http://127.0.0.21/download/setup";
  const int32_t size = 123456;
  const struct {
    const char* name;
    bool writeCfg;
    std::string cfg;
    bool deleted;
    int32_t asked = size;  // the size the caller names; 0: unknown
  } cases[] = {
      {"no cfg", false, "", false},
      {"unreadable cfg", true, "garbage", false},
      {"same url and size", true, Meta(url, size), false},
      {"empty cfg", true, "", true},
      {"other url", true, Meta(url + "2", size), true},
      {"url differs in case", true, Meta("http://127.0.0.21/download/SETUP", size), true},
      {"size one byte more", true, Meta(url, size + 1), true},
      // The size probe had no answer it could trust: the engine compares the size itself.
      {"size unknown, same url", true, Meta(url, size), false, 0},
      {"size unknown, other url", true, Meta(url + "2", size), true, 0},
  };
  const std::wstring file = zk::Utf8ToWide(Path("setup").string());
  for (const auto& c : cases) {
    WriteAll(Path("setup.tmp"), "partial");
    fs::remove(Path("setup.cfg"));
    if (c.writeCfg) WriteAll(Path("setup.cfg"), c.cfg);
    EXPECT_EQ(JudgeDeleteHistoryFile(zk::Utf8ToWide(url), c.asked, file), c.deleted) << c.name;
    EXPECT_EQ(fs::exists(Path("setup.tmp")), !c.deleted) << c.name;
    EXPECT_EQ(fs::exists(Path("setup.cfg")), c.writeCfg && !c.deleted) << c.name;
  }
}

TEST_F(SessionTest, RemoveTemporaryFileWrapStopsAtATmpItCannotRemove) {
  const std::wstring file = zk::Utf8ToWide(Path("x").string());
  EXPECT_TRUE(RemoveTemporaryFileWrap(file)) << "nothing to remove";
  WriteAll(Path("x.cfg"), "d");
  EXPECT_TRUE(RemoveTemporaryFileWrap(file));
  EXPECT_FALSE(fs::exists(Path("x.cfg")));

  // A non-empty folder in place of the ".tmp" cannot be removed: the ".cfg" must stay.
  fs::create_directories(Path("x.tmp") / "inside");
  WriteAll(Path("x.cfg"), "d");
  EXPECT_FALSE(RemoveTemporaryFileWrap(file));
  EXPECT_TRUE(fs::exists(Path("x.cfg")));
}
