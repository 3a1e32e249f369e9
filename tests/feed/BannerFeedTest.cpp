// The banner feed: its parser, and the worker against loopback servers, the same on both platforms
// (through WinHTTP to the servers of zk_server_host in the Windows build).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/TextConvert.h"
#include "feed/BannerFeed.h"
#include "feed/ImageConfig.h"
#include "log/Log.h"
#include "support/RemoteHost.h"
#include "support/server/TestCerts.h"
#include "support/server/TestServer.h"
#include "system/SystemInfo.h"

// The request classes always use ports 443 and 80, so every test owns an address:
// 127.0.4.11, .12, .13 and others serve on port 80; nothing listens on 127.0.4.14; .15 serves TLS on
// 443 (by its test name in the Windows build, see support/RemoteHost.h).
namespace {

// Paths are UTF-8 here, whatever the platform's narrow encoding.
std::string ReadFileText(const std::string& path) {
  // A file that cannot be opened reads as empty text, which the checks below use for pictures that
  // were not kept.
  std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFileText(const std::string& path, const std::string& text) {
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // worker reads it.
  std::ofstream(std::filesystem::u8path(path), std::ios::binary) << text;
}

bool Exists(const std::string& path) {
  std::error_code ec;
  // The error_code overload reports an unreadable path as absent instead of throwing.
  return std::filesystem::exists(std::filesystem::u8path(path), ec);
}

const std::string& LogPath() {
  // Initialised once, on first use, so every test writes into one log in a fresh folder. Tests
  // take the current size as a mark and read only what came after it, leaving out earlier tests'
  // lines.
  static std::string path = [] {
    std::string dir = zk::test::MakeTempFolder("zkfeedlog");
    InitLogger(L"feed.log", zk::Utf8ToWide(dir).c_str());
    return dir + "/feed.log";
  }();
  return path;
}

// Opens the log in its private folder before any test of this program writes to it.
class LogEnvironment : public ::testing::Environment {
 public:
  // Calling it here starts the logger before the first test, whatever order the tests run in.
  void SetUp() override { LogPath(); }
};
::testing::Environment* const g_logEnvironment = ::testing::AddGlobalTestEnvironment(new LogEnvironment);

std::string Md5Of(const std::string& bytes) {
  // The checksum comes from the product's own GetFileMd5 over a file holding the bytes, so feeds
  // carry it in the form the worker computes.
  std::string dir = zk::test::MakeTempFolder("zkfeedmd5");
  WriteFileText(dir + "/f", bytes);
  std::string md5 = GetFileMd5(zk::Utf8ToWide(dir + "/f"));
  zk::test::RemoveTree(dir);
  return md5;
}

std::string Upper(std::string s) {
  // The cast to unsigned char keeps bytes above 127 from reaching toupper as negative values.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

struct RunResult {
  int32_t count;
  bool ready;
};

// Runs the worker on the calling thread. The count starts at -1, so a run that never sets it
// reports -1.
RunResult RunWorker(const std::string& feedUrl, const std::string& folder) {
  std::atomic<int32_t> count{-1};
  std::atomic<bool> ready{false};
  BannerFeedTarget target;
  target.feedUrl = zk::Utf8ToWide(feedUrl);
  target.imageFolder = zk::Utf8ToWide(folder);
  target.bannerCount = &count;
  target.imagesReady = &ready;
  DownloadBannerImages(target);
  return {count.load(), ready.load()};
}

// The contents differ in text and length, so a picture saved under the wrong pr_N name fails the
// comparison.
const std::string kPic[] = {"picture one", "picture two, longer", "picture three"};

}  // namespace

TEST(ImageConfigTest, ParsesShapesAsTheFeedRulesSay) {
  struct Case {
    const char* text;
    bool parsed;
    int32_t code;
    const char* message;
    const char* records;  // "url|md5;" per record
  } cases[] = {
      {R"({"code":1,"message":"ok","data":{"list":[{"url":"u1","md5":"m1"},{"url":"u2"}]}})", true, 1, "ok",
       "u1|m1;u2|;"},
      {R"({"code":"1","message":5,"data":{"list":[{"url":"u"}]}})", true, -1, "", "u|;"},
      {R"({"code":2147483648})", true, -1, "", ""},
      {R"({"code":-7,"data":[{"list":[]}]})", true, -7, "", ""},
      {R"({"code":1,"data":{"list":{"url":"u"}}})", true, 1, "", ""},
      {R"({"code":1,"data":{"list":[3,"x",{"url":7,"md5":"m"},null]}})", true, 1, "", "|;|;|m;|;"},
      {R"([{"code":1}])", true, -1, "", ""},
      {R"("text")", true, -1, "", ""},
      {R"({"code":1,})", false, -1, "", ""},
      {"", false, -1, "", ""},
      {"<html>404</html>", false, -1, "", ""},
  };
  // The cases show the rules. The code counts only as a JSON integer within int32 (2147483648 is
  // one past the maximum, so it gives -1), the message only as a string, and records only from a
  // list array inside a data object. Each list element makes a record, with empty fields where url
  // or md5 is not a string. Only text that is not JSON returns false.
  for (const Case& c : cases) {
    ImageConfigResult result;
    std::vector<ImageInfo> images;
    EXPECT_EQ(ParseImageConfig(result, images, c.text), c.parsed) << c.text;
    EXPECT_EQ(result.code, c.code) << c.text;
    EXPECT_EQ(result.message, c.message) << c.text;
    std::string records;
    // Joining url|md5; for each record makes both the number of records and their fields visible
    // in one comparison.
    for (const ImageInfo& i : images) records += i.url + "|" + i.md5 + ";";
    EXPECT_EQ(records, c.records) << c.text;
  }
}

TEST(BannerFeedTest, Md5ComparisonIgnoresCaseOnly) {
  // Matching ignores case but not length, and two empty checksums never match.
  EXPECT_TRUE(Md5Matches("0123456789abcdef", "0123456789ABCDEF"));
  EXPECT_FALSE(Md5Matches("0123456789abcdef", "0123456789abcde"));
  EXPECT_FALSE(Md5Matches("", ""));
  EXPECT_FALSE(Md5Matches("abc", "abd"));
  // The picture name is pr_N.png in the folder, with a separator added only when the folder lacks
  // one.
  EXPECT_EQ(BannerImagePath(L"/w/language/English/", 3), L"/w/language/English/pr_3.png");
  EXPECT_EQ(BannerImagePath(L"/w/language/English", 1), L"/w/language/English/pr_1.png");
}

// Three pictures arrive in list order; a second run with the unchanged feed fetches only the feed.
TEST(BannerFeedTest, FetchesPicturesOnceThenReusesThem) {
  zk::test::TestServer server;
  ASSERT_TRUE(server.Start("127.0.4.11", 80));
  std::string feed = R"({"code":1,"message":"","data":{"list":[)";
  // Picture i is served at /img/bi.png and listed with the checksum of its bytes, in that order.
  for (int i = 0; i < 3; ++i) {
    server.AddBytes("/img/b" + std::to_string(i) + ".png", kPic[i], "image/png");
    feed += std::string(i ? "," : "") + R"({"url":"http://127.0.4.11/img/b)" + std::to_string(i) + R"(.png","md5":")" +
            Md5Of(kPic[i]) + R"("})";
  }
  feed += "]}}";
  server.AddBytes("/downloader/carousel", feed, "application/json");
  // Only the temporary folder exists; the language/English subfolders are left for the worker to
  // create.
  std::string folder = zk::test::MakeTempFolder("zkfeed") + "/language/English/";
  // A plain server: an http:// address is asked on 443 first, then on 80 (an https:// one never is).
  std::string url = "http://127.0.4.11/downloader/carousel?pid=1001&lang=English";

  // As the window uses it: the worker on its own thread, the count read once the flag is seen.
  std::atomic<int32_t> count{-1};
  std::atomic<bool> ready{false};
  BannerFeedTarget target;
  target.feedUrl = zk::Utf8ToWide(url);
  target.imageFolder = zk::Utf8ToWide(folder);
  target.bannerCount = &count;
  target.imagesReady = &ready;
  // The lambda copies target, and its pointers still lead to count and ready on this stack.
  std::thread worker([target] { DownloadBannerImages(target); });
  worker.detach();
  // Waits up to 1000 polls of 10 ms, 10 s in all, for the flag.
  for (int i = 0; i < 1000 && !ready.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(ready.load());
  EXPECT_EQ(count.load(), 3);
  // List order maps to names from 1: the first picture becomes pr_1.png.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ReadFileText(folder + "pr_" + std::to_string(i + 1) + ".png"), kPic[i]);
  ASSERT_FALSE(server.Requests().empty());
  EXPECT_EQ(server.Requests()[0].target, "/downloader/carousel?pid=1001&lang=English");

  // After the observations are cleared, a single request for the feed path (without its query)
  // shows that all three pictures were found by checksum and not fetched again.
  server.ClearObservations();
  RunResult second = RunWorker(url, folder);
  EXPECT_EQ(second.count, 3);
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].path, "/downloader/carousel");
}

// The picture folder lies in the user's own folders, whose names may be in any script; the pictures
// are fetched into it, and a second run finds them there by their checksums.
TEST(BannerFeedTest, PictureFolderNamesInAnyScript) {
  zk::test::TestServer server;
  ASSERT_TRUE(server.Start("127.0.4.13", 80));
  server.AddBytes("/p1.png", kPic[0], "image/png");
  server.AddBytes("/p2.png", kPic[1], "image/png");
  server.AddBytes("/feed", R"({"code":1,"data":{"list":[{"url":"http://127.0.4.13/p1.png","md5":")" + Md5Of(kPic[0]) +
                               R"("},{"url":"http://127.0.4.13/p2.png","md5":")" + Md5Of(kPic[1]) + R"("}]}})",
                  "application/json");
  // Folder names with non-ASCII UTF-8 bytes, a blank and a single quote; each one gets a fresh
  // temporary folder.
  for (const char* name : {"J\xC3\xBCrgen", "\xE6\x96\x87\xE6\xA1\xA3 \xD9\x85\xD9\x84\xD9\x81", "a b'c"}) {
    SCOPED_TRACE(name);
    const std::string folder = zk::test::MakeTempFolder("zkfeedname") + "/" + name + "/language/English/";
    server.ClearObservations();
    EXPECT_EQ(RunWorker("http://127.0.4.13/feed", folder).count, 2);
    EXPECT_EQ(ReadFileText(folder + "pr_1.png"), kPic[0]);
    EXPECT_EQ(ReadFileText(folder + "pr_2.png"), kPic[1]);
    // The first run fetches both pictures, once each; the second run, with matching files in
    // place, fetches none.
    EXPECT_EQ(server.RequestCount("/p1.png") + server.RequestCount("/p2.png"), 2);
    server.ClearObservations();
    EXPECT_EQ(RunWorker("http://127.0.4.13/feed", folder).count, 2);
    EXPECT_EQ(server.RequestCount("/p1.png") + server.RequestCount("/p2.png"), 0);
  }
}

TEST(BannerFeedTest, FeedCases) {
  zk::test::TestServer server;
  ASSERT_TRUE(server.Start("127.0.4.12", 80));
  server.AddBytes("/p1.png", kPic[0], "image/png");
  server.AddBytes("/p2.png", kPic[1], "image/png");
  const std::string base = "http://127.0.4.12";
  const std::string md5a = Md5Of(kPic[0]);
  const std::string md5b = Md5Of(kPic[1]);
  // One list element: the url on this server, plus an md5 member only when a checksum is given.
  auto item = [&](const std::string& path, const std::string& md5) {
    return R"({"url":")" + base + path + R"(")" + (md5.empty() ? "" : R"(,"md5":")" + md5 + R"(")") + "}";
  };

  struct Case {
    const char* name;
    std::string feed;        // served at /feed; "-" makes the worker ask a host where nothing listens
    std::string existing1;   // pr_1.png before the run ("" = none)
    int32_t count;           // count after the run (-1 = untouched)
    int pictureRequests;     // requests for /p1.png and /p2.png together
    std::string after1;      // pr_1.png after the run ("-" = no such file)
  } cases[] = {
      {"code 0", R"({"code":0,"data":{"list":[)" + item("/p1.png", md5a) + "]}}", "", -1, 0, "-"},
      {"code as text", R"({"code":"1","data":{"list":[)" + item("/p1.png", md5a) + "]}}", "", -1, 0, "-"},
      {"data as array", R"({"code":1,"data":[{"list":[)" + item("/p1.png", md5a) + "]}]}", "", 0, 0, "-"},
      {"list as object", R"({"code":1,"data":{"list":)" + item("/p1.png", md5a) + "}}", "", 0, 0, "-"},
      {"top level array", "[" + item("/p1.png", md5a) + "]", "", -1, 0, "-"},
      {"not json", "<html>error</html>", "", -1, 0, "-"},
      {"failed request", "-", "old", -1, 0, "old"},
      {"missing md5 refetches", R"({"code":1,"data":{"list":[)" + item("/p1.png", "") + "]}}", kPic[0], 1, 1, kPic[0]},
      {"upper-case md5 matches", R"({"code":1,"data":{"list":[)" + item("/p1.png", Upper(md5a)) + "]}}", kPic[0], 1, 0,
       kPic[0]},
      {"stale file replaced", R"({"code":1,"data":{"list":[)" + item("/p1.png", md5a) + "]}}", "stale", 1, 1, kPic[0]},
      {"stale file deleted though refetch fails",
       R"({"code":1,"data":{"list":[{"url":"http://127.0.4.14/p1.png","md5":")" + md5a + R"("}]}})", "stale", 1, 0,
       "-"},
      {"element not an object", R"({"code":1,"data":{"list":[7,)" + item("/p2.png", md5b) + "]}}", "", 2, 1, "-"},
  };
  // Each case gets a fresh folder and its own feed at /feed. A count of -1 comes from feeds the
  // worker rejects whole (code 0 or code as text, a top-level array, not JSON, no answer). A count
  // of 0 comes from a feed whose data or list has the wrong shape.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string folder = zk::test::MakeTempFolder("zkfeedcase");
    if (!c.existing1.empty()) WriteFileText(folder + "/pr_1.png", c.existing1);
    server.AddBytes("/feed", c.feed, "application/json");
    server.ClearObservations();
    std::string url = c.feed == "-" ? "http://127.0.4.14/feed" : base + "/feed";
    RunResult r = RunWorker(url, folder);
    // The flag is set in every case, including the refused and the failed ones.
    EXPECT_TRUE(r.ready);
    EXPECT_EQ(r.count, c.count);
    // In the last case, the number 7 still counts as a record (count 2), though only /p2.png is
    // requested.
    EXPECT_EQ(server.RequestCount("/p1.png") + server.RequestCount("/p2.png"), c.pictureRequests);
    if (c.after1 == "-") {
      EXPECT_FALSE(Exists(folder + "/pr_1.png"));
    } else {
      EXPECT_EQ(ReadFileText(folder + "/pr_1.png"), c.after1);
    }
    zk::test::RemoveTree(folder);
  }
}

TEST(BannerFeedTest, FailedFeedStillLogsBothLinesAndSetsReady) {
  std::size_t mark = ReadFileText(LogPath()).size();
  std::string folder = zk::test::MakeTempFolder("zkfeedfail");
  RunResult r = RunWorker("http://127.0.4.14/downloader/carousel?pid=1001&lang=English", folder);
  EXPECT_TRUE(r.ready);
  // With no answer from the feed host the count stays -1, yet both the start line and the finished
  // line are written, in that order.
  EXPECT_EQ(r.count, -1);
  std::string log = ReadFileText(LogPath()).substr(mark);
  std::size_t start = log.find("get image start.");
  ASSERT_NE(start, std::string::npos) << log;
  EXPECT_NE(log.find("get image finished.", start), std::string::npos) << log;
  zk::test::RemoveTree(folder);
}

TEST(BannerFeedTest, FailedPictureIsLoggedAndOthersStillFetched) {
  zk::test::TestServer server;
  ASSERT_TRUE(server.Start("127.0.4.16", 80));
  server.AddBytes("/p2.png", kPic[1], "image/png");
  server.AddBytes("/feed", R"({"code":1,"data":{"list":[{"url":"http://127.0.4.14/p1.png"},{"url":"http://127.0.4.16/p2.png"}]}})");
  std::size_t mark = ReadFileText(LogPath()).size();
  std::string folder = zk::test::MakeTempFolder("zkfeedpic");
  RunResult r = RunWorker("http://127.0.4.16/feed", folder);
  // Both records count though one picture failed. The failure line names the url and the pr_1.png
  // path the picture would have been saved to.
  EXPECT_EQ(r.count, 2);
  EXPECT_EQ(ReadFileText(folder + "/pr_2.png"), kPic[1]);
  std::string log = ReadFileText(LogPath()).substr(mark);
  EXPECT_NE(log.find("download image failed, url[http://127.0.4.14/p1.png], filePath[" + folder + "/pr_1.png]."),
            std::string::npos)
      << log;
  zk::test::RemoveTree(folder);
}

// The feed over TLS on 443, as the maker's server answers it.
TEST(BannerFeedTest, HttpGetStringOverTls) {
  if (!zk::test::HostNamesAvailable()) GTEST_SKIP() << "TLS servers need the test names (a run in its own mount namespace)";
  std::string dir = zk::test::MakeTempFolder("zkfeedtls");
  zk::test::TestCa ca, stranger;
  zk::test::CertFiles cert, strangerCert;
  ASSERT_TRUE(ca.Create(dir + "/ca"));
  ASSERT_TRUE(ca.Issue(dir + "/srv", {"127.0.4.15"}, cert));
  ASSERT_TRUE(stranger.Create(dir + "/stranger", "Stranger CA"));
  ASSERT_TRUE(stranger.Issue(dir + "/stranger-srv", {"127.0.4.19"}, strangerCert));
  ASSERT_TRUE(zk::test::WriteCaBundle(dir + "/bundle.pem", {ca.CertPath()}));
  ASSERT_TRUE(zk::test::TrustCaBundle(dir + "/bundle.pem"));
  zk::test::TestServer server, untrusted, plain;
  ASSERT_TRUE(server.Start("127.0.4.15", 443, cert.certPath, cert.keyPath));
  ASSERT_TRUE(untrusted.Start("127.0.4.19", 443, strangerCert.certPath, strangerCert.keyPath));
  ASSERT_TRUE(plain.Start("127.0.4.19", 80));
  for (zk::test::TestServer* s : {&server, &untrusted, &plain})
    s->AddBytes("/downloader/carousel", R"({"code":0})", "application/json");
  const auto url = [](const char* address, const std::wstring& rest) {
    return L"https://" + zk::Utf8ToWide(zk::test::HostNameOf(address)) + rest;
  };
  EXPECT_EQ(HttpGetString(url("127.0.4.15", L"/downloader/carousel?pid=1001&lang=English")), R"({"code":0})");
  EXPECT_EQ(HttpGetString(url("127.0.4.14", L"/downloader/carousel")), "");
  // A certificate of a CA nobody trusts is refused, and the address is never asked over plain HTTP.
  EXPECT_EQ(HttpGetString(url("127.0.4.19", L"/downloader/carousel")), "");
  EXPECT_EQ(untrusted.RequestCount("/downloader/carousel"), 0);
  EXPECT_EQ(plain.RequestCount("/downloader/carousel"), 0);

  // The worker over TLS: the feed and its pictures; a picture of the untrusted server is not kept.
  server.AddBytes("/p1.png", kPic[0], "image/png");
  untrusted.AddBytes("/p2.png", kPic[1], "image/png");
  plain.AddBytes("/p2.png", kPic[1], "image/png");
  // p1 is on the trusted server and p2 on the untrusted one; both are listed with correct
  // checksums.
  const std::string p1 = zk::WideToUtf8(url("127.0.4.15", L"/p1.png"));
  const std::string p2 = zk::WideToUtf8(url("127.0.4.19", L"/p2.png"));
  server.AddBytes("/feed", R"({"code":1,"data":{"list":[{"url":")" + p1 + R"(","md5":")" + Md5Of(kPic[0]) +
                               R"("},{"url":")" + p2 + R"(","md5":")" + Md5Of(kPic[1]) + R"("}]}})",
                  "application/json");
  const std::string folder = dir + "/pictures/";
  EXPECT_EQ(RunWorker(zk::WideToUtf8(url("127.0.4.15", L"/feed")), folder).count, 2);
  EXPECT_EQ(ReadFileText(folder + "pr_1.png"), kPic[0]);
  EXPECT_FALSE(Exists(folder + "pr_2.png"));
  EXPECT_EQ(untrusted.RequestCount("/p2.png") + plain.RequestCount("/p2.png"), 0);
  zk::test::UntrustCaBundles();
  zk::test::RemoveTree(dir);
}

// Feed text from a server is bounded before it is trusted: nesting (200 000 "[" once crashed the
// worker's thread), size, and the number of pictures (the carousel's dots).
TEST(ImageConfigTest, BoundsRefuseHostileFeeds) {
  struct Case {
    const char* name;
    std::string text;
    bool parsed;
    const char* why;  // part of the reason, for refused text
  } cases[] = {
      {"200 000 [ (the reported crash)", std::string(200000, '['), false, "more than the 65536 allowed"},
      {"deep arrays within the size", std::string(60000, '['), false, "nested deeper than 16"},
      {"deep objects", std::string(20000, '{').append(20000, '}'), false, "not valid JSON"},
      {"deep inside data", R"({"code":1,"data":{"list":)" + std::string(50, '[') + std::string(50, ']') + "}}", false,
       "nested deeper than 16"},
      {"at the depth limit", std::string(16, '[') + std::string(16, ']'), true, ""},
      {"over the size limit", R"({"code":1,"message":")" + std::string(kMaxFeedBytes, 'x') + R"("})", false,
       "more than the 65536 allowed"},
  };
  // 200000 brackets are over the size bound and refused on that ground. 60000 brackets fit the
  // size but exceed depth 16, and the 20000 braces are reported as not valid JSON. 16 nested
  // arrays are accepted, so the limit itself is allowed. Even accepted text leaves the code at -1
  // and no images, as a top-level array has no code.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImageConfigResult result;
    std::vector<ImageInfo> images;
    std::string why;
    EXPECT_EQ(ParseImageConfig(result, images, c.text, &why), c.parsed);
    // For the accepted case the expected reason is empty, and finding an empty string returns 0,
    // so any reason passes.
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
    EXPECT_EQ(result.code, -1);
    EXPECT_TRUE(images.empty());
  }

  std::string feed = R"({"code":1,"data":{"list":[)";
  // 25 records, of which kMaxFeedImages are kept from the front. The last one kept is u19, so 20
  // stay and 25 - 20 = 5 are reported dropped.
  for (int i = 0; i < 25; ++i) feed += std::string(i ? "," : "") + R"({"url":"u)" + std::to_string(i) + R"("})";
  feed += "]}}";
  ImageConfigResult result;
  std::vector<ImageInfo> images;
  std::size_t dropped = 0;
  ASSERT_TRUE(ParseImageConfig(result, images, feed, nullptr, &dropped));
  ASSERT_EQ(images.size(), kMaxFeedImages);
  EXPECT_EQ(images.back().url, "u19");
  EXPECT_EQ(dropped, 5u);
}

// Pictures: only a 200 answer within the byte cap is kept, and the window's check runs on the
// worker's thread for fetched and kept pictures alike; each refusal is logged.
TEST(BannerFeedTest, PicturesAreBoundedAndChecked) {
  zk::test::TestServer server;
  ASSERT_TRUE(server.Start("127.0.4.17", 80));
  server.AddBytes("/good.png", kPic[0], "image/png");
  server.AddBytes("/big.png", std::string(kMaxPictureBytes + 1, 'b'), "image/png");
  server.AddBytes("/bad.png", "not a picture", "image/png");
  // A 404 answer with a page of its own: not a picture, whatever its body.
  zk::test::Faults gone;
  gone.failFromRequest = 1;
  gone.failCount = -1;
  gone.failStatus = 404;
  server.AddBytes("/gone.png", "a 404 page, not a picture", "image/png");
  server.SetRouteFaults("/gone.png", gone);
  const std::string base = "http://127.0.4.17";
  std::string list;
  // Picture order gives pr_1 the good picture, pr_2 the 404, pr_3 one byte over kMaxPictureBytes,
  // and pr_4 text that is no picture.
  for (const char* p : {"/good.png", "/gone.png", "/big.png", "/bad.png"}) {
    list += std::string(list.empty() ? "" : ",") + R"({"url":")" + base + p + R"("})";
  }
  server.AddBytes("/feed", R"({"code":1,"data":{"list":[)" + list + "]}}", "application/json");

  std::string folder = zk::test::MakeTempFolder("zkfeedbound");
  std::size_t mark = ReadFileText(LogPath()).size();
  std::atomic<int32_t> count{-1};
  std::atomic<bool> ready{false};
  std::vector<std::string> checked;
  std::thread::id workerThread;
  BannerFeedTarget target;
  target.feedUrl = zk::Utf8ToWide(base + "/feed");
  target.imageFolder = zk::Utf8ToWide(folder);
  target.bannerCount = &count;
  target.imagesReady = &ready;
  // The check records each path it sees and the thread it runs on. It accepts only the first
  // picture's bytes and gives a reason otherwise.
  target.checkPicture = [&](const std::wstring& path, std::string* why) {
    checked.push_back(zk::WideToUtf8(path));
    workerThread = std::this_thread::get_id();
    if (ReadFileText(zk::WideToUtf8(path)) == kPic[0]) return true;
    *why = "cannot decode";
    return false;
  };
  // Joined before the checks, so the lambda's references to locals stay valid.
  std::thread worker([&target] { DownloadBannerImages(target); });
  worker.join();
  EXPECT_TRUE(ready.load());
  // All four records count, whichever pictures are kept.
  EXPECT_EQ(count.load(), 4);
  EXPECT_NE(workerThread, std::this_thread::get_id());
  EXPECT_EQ(ReadFileText(folder + "/pr_1.png"), kPic[0]);
  for (int n = 2; n <= 4; ++n) EXPECT_FALSE(Exists(folder + "/pr_" + std::to_string(n) + ".png")) << n;
  // Only the two saved pictures reach the check; the 404 answer and the oversized one are refused
  // without it.
  EXPECT_EQ(checked, (std::vector<std::string>{folder + "/pr_1.png", folder + "/pr_4.png"}));
  std::string log = ReadFileText(LogPath()).substr(mark);
  // One log line for each refusal: by url for the 404 and for the size, by saved path for the
  // failed check.
  for (const std::string& line : {"picture " + base + "/gone.png answered status 404: not kept.",
                                  "picture " + base + "/big.png is larger than 2097152 bytes: not kept.",
                                  "picture " + folder + "/pr_4.png unusable (cannot decode): deleted."}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  zk::test::RemoveTree(folder);
}

// The bounds hold whatever the answer says of its length: a chunked body, one without a length that
// ends when the connection closes, and one that never ends are read up to the bound and no further.
TEST(BannerFeedTest, BodiesWithoutALengthAreBoundedToo) {
  zk::test::TestServer server;
  ASSERT_TRUE(server.Start("127.0.4.20", 80));
  zk::test::Faults chunked, unannounced, endless;
  chunked.chunked = true;
  unannounced.omitContentLength = true;
  unannounced.keepAlive = false;
  endless.endlessBody = true;
  endless.chunked = true;
  const std::string bigFeed = R"({"code":1,"message":")" + std::string(kMaxFeedBytes, 'x') + R"("})";
  const std::string bigPicture(kMaxPictureBytes + 1, 'b');
  struct Case {
    const char* name;
    zk::test::Faults faults;  // of the feed and its picture alike
    bool large;               // the feed and the picture are over their bounds
    int32_t count;
    const char* logged;       // part of a log line ("" = none expected)
  } cases[] = {
      {"chunked, within the bounds", chunked, false, 1, ""},
      {"no length, within the bounds", unannounced, false, 1, ""},
      {"chunked, feed too long", chunked, true, -1, "is longer than 65536 bytes: ignored."},
      {"no length, feed too long", unannounced, true, -1, "is longer than 65536 bytes: ignored."},
      {"endless feed", endless, true, -1, "is longer than 65536 bytes: ignored."},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own numbered routes, so the faults set for one case never apply to
    // another.
    const std::string feedPath = "/feed" + std::to_string(++n), picturePath = "/picture" + std::to_string(n) + ".png";
    const std::string feed = R"({"code":1,"data":{"list":[{"url":"http://127.0.4.20)" + picturePath + R"("}]}})";
    // With large set, the feed is over kMaxFeedBytes, so the worker refuses it, the count stays -1
    // and pr_1.png is not made.
    server.AddBytes(feedPath, c.large ? bigFeed : feed, "application/json");
    server.AddBytes(picturePath, kPic[0], "image/png");
    server.SetRouteFaults(feedPath, c.faults);
    server.SetRouteFaults(picturePath, c.faults);
    const std::string folder = zk::test::MakeTempFolder("zkfeedbound");
    const std::size_t mark = ReadFileText(LogPath()).size();
    const RunResult r = RunWorker("http://127.0.4.20" + feedPath, folder);
    EXPECT_TRUE(r.ready);
    EXPECT_EQ(r.count, c.count);
    // A missing file reads as empty, so this one check covers both outcomes.
    EXPECT_EQ(ReadFileText(folder + "/pr_1.png"), c.count == 1 ? kPic[0] : "");
    const std::string log = ReadFileText(LogPath()).substr(mark);
    // The cases within the bounds expect no particular log line.
    if (*c.logged) {
      EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    }
    zk::test::RemoveTree(folder);
  }

  // Pictures over their bound, announced or not: not kept, and said so.
  const std::string feed = R"({"code":1,"data":{"list":[{"url":"http://127.0.4.20/big1.png"},)"
                           R"({"url":"http://127.0.4.20/big2.png"},{"url":"http://127.0.4.20/big3.png"}]}})";
  server.AddBytes("/bigfeed", feed, "application/json");
  server.AddBytes("/big1.png", bigPicture, "image/png");
  server.AddBytes("/big2.png", bigPicture, "image/png");
  server.AddBytes("/big3.png", bigPicture, "image/png");
  server.SetRouteFaults("/big1.png", chunked);
  server.SetRouteFaults("/big2.png", unannounced);
  server.SetRouteFaults("/big3.png", endless);
  const std::string folder = zk::test::MakeTempFolder("zkfeedbigpic");
  const std::size_t mark = ReadFileText(LogPath()).size();
  // Three records count, each picture over kMaxPictureBytes and delivered differently: chunked,
  // with no length, or endless.
  EXPECT_EQ(RunWorker("http://127.0.4.20/bigfeed", folder).count, 3);
  const std::string log = ReadFileText(LogPath()).substr(mark);
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(Exists(folder + "/pr_" + std::to_string(i) + ".png"));
    EXPECT_NE(log.find("picture http://127.0.4.20/big" + std::to_string(i) + ".png is larger than 2097152 bytes"),
              std::string::npos)
        << log;
  }
  zk::test::RemoveTree(folder);
}

TEST(BannerFeedTest, OverlongFeedIsRefusedWithALogLine) {
  zk::test::TestServer server;
  ASSERT_TRUE(server.Start("127.0.4.18", 80));
  server.AddBytes("/feed", R"({"code":1,"message":")" + std::string(kMaxFeedBytes, 'x') + R"("})", "application/json");
  server.AddBytes("/deep", std::string(60000, '['), "application/json");
  std::string folder = zk::test::MakeTempFolder("zkfeedlong");
  std::size_t mark = ReadFileText(LogPath()).size();
  // The first feed is refused on size and logged with its url. The 60000 brackets fit the size but
  // are refused on depth, with a log line of their own.
  EXPECT_EQ(RunWorker("http://127.0.4.18/feed", folder).count, -1);
  EXPECT_EQ(RunWorker("http://127.0.4.18/deep", folder).count, -1);
  std::string log = ReadFileText(LogPath()).substr(mark);
  EXPECT_NE(log.find("feed http://127.0.4.18/feed is longer than 65536 bytes: ignored."), std::string::npos) << log;
  EXPECT_NE(log.find("feed refused: nested deeper than 16 levels."), std::string::npos) << log;
  zk::test::RemoveTree(folder);
}
