#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "base/TextConvert.h"
#include "common/ClientId.h"
#include "common/GA.h"
#include "common/GAJSONStruct.h"
#include "log/Log.h"
#include "support/server/GaCollector.h"
#include "support/server/TestCerts.h"
#include "support/server/TestServer.h"
#include "tool/http/IHttpBase.h"
#include "tool/RawServer.h"

// Addresses: 127.0.4.40 (plain, ephemeral port), 127.0.4.41 (TLS on 443), 127.0.4.42 (nothing listens).
namespace {

std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The log is process-wide: the first test that needs it opens it in a private folder.
const std::string& LogPath() {
  static std::string path = [] {
    std::string dir = zk::test::MakeTempFolder("zkgalog");
    InitLogger(L"ga.log", zk::Utf8ToWide(dir).c_str());
    return dir + "/ga.log";
  }();
  return path;
}

// Opens the log in its private folder before any test of this program writes to it.
class LogEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { LogPath(); }
};
::testing::Environment* const g_logEnvironment = ::testing::AddGlobalTestEnvironment(new LogEnvironment);

// What the log gained since `mark` (a size taken before).
std::string LogSince(std::size_t mark) { return ReadFileText(LogPath()).substr(mark); }

// A store holding the given client id, in a fresh folder.
zk::ValueStore StoreWithId(const std::string& id) {
  zk::ValueStore store(zk::test::MakeTempFolder("zkgastore") + "/registry");
  store.CreateKey(zk::kClientIdKey);
  store.WriteString(zk::kClientIdKey, zk::kClientIdValueName, id);
  return store;
}

std::string ExpectedDocument(const std::string& id, const std::string& event, const std::string& title) {
  return "{\n"
         "    \"client_id\": \"" + id + "\",\n"
         "    \"user_properties\": {\n"
         "        \"uid\": {\n"
         "            \"value\": \"" + id + "\"\n"
         "        }\n"
         "    },\n"
         "    \"events\": [\n"
         "        {\n"
         "            \"name\": \"" + event + "\",\n"
         "            \"params\": {\n"
         "                \"event_category\": \"" + title + "\",\n"
         "                \"event_label\": \"" + id + "\"\n"
         "            }\n"
         "        }\n"
         "    ]\n"
         "}";
}

const char* kId = "0A1B2C3D-4E5F-4a7b-8C9D-0E1F2A3B4C5D";
const char* kSecret = "s3cretKEY-0123456789ab";

}  // namespace

TEST(GATest, DocumentIsPrettyPrintedByteForByte) {
  GARequestInfo info{"C-1", "C-1", {GAEventInfo{"Downloader_Start_Install", "Zorkan Notes (Windows version)", "C-1"}}};
  EXPECT_EQ(BuildGARequestText(info),
            ExpectedDocument("C-1", "Downloader_Start_Install", "Zorkan Notes (Windows version)"));
}

TEST(GATest, DocumentEscapesTitleText) {
  struct Case {
    std::string title;
    std::string written;
  } cases[] = {
      {"Say \"Hi\"", "Say \\\"Hi\\\""},
      {"back\\slash", "back\\\\slash"},
      {"tab\tnl\ncr\rbs\bff\f", "tab\\tnl\\ncr\\rbs\\bff\\f"},
      {std::string("\x01\x1f", 2), "\\u0001\\u001F"},
      {"caf\xC3\xA9 / \xE7\xAC\x94\xE8\xAE\xB0", "caf\xC3\xA9 / \xE7\xAC\x94\xE8\xAE\xB0"},
      {"", ""},
  };
  for (const Case& c : cases) {
    GARequestInfo info{"", "", {GAEventInfo{"E", c.title, ""}}};
    EXPECT_EQ(BuildGARequestText(info), ExpectedDocument("", "E", c.written)) << c.written;
  }
}

TEST(GATest, RedactApiSecretDropsOnlyTheSecretValue) {
  struct Case {
    const char* url;
    const char* logged;
  } cases[] = {
      {"https://h/mp/collect?measurement_id=G-1&api_secret=abc", "https://h/mp/collect?measurement_id=G-1&api_secret="},
      {"https://h/mp/collect?api_secret=abc&measurement_id=G-1", "https://h/mp/collect?api_secret=&measurement_id=G-1"},
      {"https://h/p?API_SECRET=abc#frag", "https://h/p?API_SECRET=#frag"},
      {"https://h/p?x=1&api_secret=a&api_secret=b", "https://h/p?x=1&api_secret=&api_secret="},
      {"https://h/p?my_api_secret=keep", "https://h/p?my_api_secret=keep"},
      {"https://h/p", "https://h/p"},
      {"https://h/p?", "https://h/p?"},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactApiSecret(c.url), c.logged) << c.url;
}

TEST(GATest, ConstructorReadsOrCreatesTheClientId) {
  CGA kept(StoreWithId("stored-id-1"));
  EXPECT_EQ(kept.ClientId(), "stored-id-1");

  CGA unusable(zk::ValueStore("/proc/zk-no-such-store"));
  EXPECT_EQ(unusable.ClientId(), "");
}

TEST(GATest, DefaultEndpointComesFromTheBuild) {
  std::string url = zk::WideToUtf8(CGA::DefaultEndpoint());
  std::size_t path = url.find("/mp/collect?measurement_id=");
  std::size_t secret = url.find("&api_secret=");
  EXPECT_EQ(url.rfind("https://", 0), 0u) << url;
  ASSERT_NE(path, std::string::npos) << url;
  ASSERT_NE(secret, std::string::npos) << url;
  EXPECT_GT(secret, path + 27) << "a measurement id: " << url;
  EXPECT_GT(url.size(), secret + 12) << "a secret: " << url;
}

// The three senders, each accepted by the collector with the exact document, the JSON content type,
// and a log that shows the request without the secret.
TEST(GATest, EventsReachTheCollectorAsValidReports) {
  zk::test::TestServer server;
  zk::test::GaCollector collector;
  collector.SetCredentials("G-TEST01", kSecret);
  collector.Install(server);
  ASSERT_TRUE(server.Start("127.0.4.40", 0));

  CGA ga(StoreWithId(kId));
  ga.SetUrl(zk::Utf8ToWide(server.BaseUrl() + "/mp/collect?measurement_id=G-TEST01&api_secret=" + kSecret));
  ga.SetTitle(L"Zorkan \"Notes\" (Windows version)");
  std::size_t mark = ReadFileText(LogPath()).size();

  EXPECT_TRUE(ga.SendDownloaderStartInstall());
  EXPECT_TRUE(ga.SendDownloaderInstalled());
  EXPECT_TRUE(ga.SendInstalledSucceed());

  std::vector<zk::test::GaReport> accepted = collector.Accepted();
  EXPECT_TRUE(collector.Rejected().empty());
  ASSERT_EQ(accepted.size(), 3u);
  const char* names[] = {"Downloader_Start_Install", "Downloader_Installed", "Installed_Succeed"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(accepted[i].body, ExpectedDocument(kId, names[i], "Zorkan \\\"Notes\\\" (Windows version)"));
    ASSERT_EQ(accepted[i].events.size(), 1u);
    EXPECT_EQ(accepted[i].events[0].name, names[i]);
  }
  std::vector<zk::test::Request> requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/json; charset=utf-8");

  std::string log = LogSince(mark);
  EXPECT_EQ(log.find(kSecret), std::string::npos) << log;
  EXPECT_NE(log.find(std::string("tran code guid:") + kId), std::string::npos) << log;
  EXPECT_NE(log.find("request url: " + server.BaseUrl() + "/mp/collect?measurement_id=G-TEST01&api_secret=\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("request info: {\n    \"client_id\""), std::string::npos) << log;
  EXPECT_NE(log.find("request ret Code: 204"), std::string::npos) << log;
}

TEST(GATest, EmptyClientIdIsSentAsEmptyStrings) {
  zk::test::TestServer server;
  zk::test::GaCollector collector;
  collector.Install(server);
  ASSERT_TRUE(server.Start("127.0.4.40", 0));
  CGA ga(zk::ValueStore("/proc/zk-no-such-store"));
  ga.SetUrl(zk::Utf8ToWide(server.BaseUrl() + "/mp/collect"));
  ga.SetTitle(L"T");
  EXPECT_TRUE(ga.SendDownloaderStartInstall());
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].body, ExpectedDocument("", "Downloader_Start_Install", "T"));
}

TEST(GATest, ThreadRecordPicksEventByType) {
  zk::test::TestServer server;
  zk::test::GaCollector collector;
  collector.Install(server);
  ASSERT_TRUE(server.Start("127.0.4.40", 0));
  CGA ga(StoreWithId(kId));
  ga.SetUrl(zk::Utf8ToWide(server.BaseUrl() + "/mp/collect"));

  struct Case {
    int32_t type;
    const char* event;
  } cases[] = {{0, "Downloader_Start_Install"}, {1, "Downloader_Installed"}, {2, "Installed_Succeed"},
               {7, "Downloader_Start_Install"}, {-1, "Downloader_Start_Install"}};
  for (const Case& c : cases) {
    collector.Clear();
    // The routine frees the record (checked by the sanitizer build).
    EXPECT_EQ(SendGAThreadProc(new GAThreadParam{&ga, c.type}), 0u);
    std::vector<zk::test::GaReport> accepted = collector.Accepted();
    ASSERT_EQ(accepted.size(), 1u) << c.type;
    ASSERT_EQ(accepted[0].events.size(), 1u);
    EXPECT_EQ(accepted[0].events[0].name, c.event) << c.type;
  }

  // The detached form, several reports in flight at once on one sender.
  collector.Clear();
  std::size_t mark = ReadFileText(LogPath()).size();
  auto finished = [&] {
    std::string log = LogSince(mark);
    std::size_t n = 0;
    for (std::size_t p = log.find("request ret Code:"); p != std::string::npos; p = log.find("request ret Code:", p + 1)) ++n;
    return n;
  };
  for (int32_t type : {0, 1, 2}) ASSERT_TRUE(StartSendGAThread(&ga, type));
  // The last log line of a send is its last use of the sender, which this test owns.
  for (int i = 0; i < 1000 && finished() < 3; ++i) usleep(10000);
  ASSERT_EQ(finished(), 3u);
  std::vector<std::string> names;
  for (const zk::test::GaReport& r : collector.Accepted()) names.push_back(r.events.at(0).name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Downloader_Installed", "Downloader_Start_Install", "Installed_Succeed"}));
}

TEST(GATest, NoHttpClientLogsOnlyTheFirstLine) {
  CGA ga(StoreWithId(kId), [](IHttpBase** out, int32_t) {
    *out = nullptr;
    return false;
  });
  ga.SetUrl(L"http://127.0.4.42/mp/collect?api_secret=x");
  std::size_t mark = ReadFileText(LogPath()).size();
  EXPECT_FALSE(ga.SendGACommon("Downloader_Start_Install"));
  std::string log = LogSince(mark);
  // One record ("<date> <time>,<ms> <message>\n "), and it is the first line of the send.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_NE(log.find(std::string(" tran code guid:") + kId + "\n"), std::string::npos) << log;
}

// DO_NOT_TRACK or the store's "DoNotTrack" switch the sender off: no report, no client id made for
// the machine, one log line per event saying it was not sent.
TEST(GATest, OptOutSendsNothingAndSaysSo) {
  struct Case {
    const char* env;     // DO_NOT_TRACK, null: unset
    const char* stored;  // the store's DoNotTrack value, null: none
    bool off;
  };
  const Case cases[] = {
      {"1", nullptr, true},      {"true", nullptr, true},  {" YES\n", nullptr, true}, {nullptr, "1", true},
      {"0", "yes", true},        {"0", nullptr, false},    {"", nullptr, false},       {nullptr, "0", false},
      {nullptr, nullptr, false}, {"please", nullptr, false},
  };
  const char* saved = std::getenv("DO_NOT_TRACK");
  const std::string savedValue = saved ? saved : "";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.env ? c.env : "-") + "/" + (c.stored ? c.stored : "-"));
    c.env ? ::setenv("DO_NOT_TRACK", c.env, 1) : ::unsetenv("DO_NOT_TRACK");
    zk::ValueStore store(zk::test::MakeTempFolder("zkgastore") + "/registry");
    if (c.stored) {
      store.CreateKey(zk::kClientIdKey);
      store.WriteString(zk::kClientIdKey, zk::kDoNotTrackValueName, c.stored);
    }
    int clients = 0;
    CGA ga(store, [&clients](IHttpBase** out, int32_t) {
      ++clients;
      *out = nullptr;
      return false;
    });
    std::size_t mark = ReadFileText(LogPath()).size();
    EXPECT_FALSE(ga.SendGACommon("Downloader_Start_Install"));
    std::string log = LogSince(mark);
    std::string id;
    const bool idMade = store.ReadString(zk::kClientIdKey, zk::kClientIdValueName, id);
    if (c.off) {
      EXPECT_EQ(clients, 0);
      EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
      EXPECT_NE(log.find("analytics switched off by "), std::string::npos) << log;
      EXPECT_NE(log.find(": Downloader_Start_Install not sent\n"), std::string::npos) << log;
      EXPECT_EQ(log.find("tran code guid"), std::string::npos) << log;
      EXPECT_FALSE(idMade) << id;
      EXPECT_EQ(ga.ClientId(), "");
    } else {
      EXPECT_EQ(clients, 1);
      EXPECT_TRUE(idMade);
      EXPECT_EQ(ga.OptOut(), "");
    }
  }
  saved ? ::setenv("DO_NOT_TRACK", savedValue.c_str(), 1) : ::unsetenv("DO_NOT_TRACK");
}

TEST(GATest, UnreachableServiceLogsStatusZero) {
  // Nothing listens on this address: the connection is refused at once.
  CGA ga(StoreWithId(kId));
  ga.SetUrl(L"http://127.0.4.42:9/mp/collect?measurement_id=G&api_secret=zzz");
  std::size_t mark = ReadFileText(LogPath()).size();
  EXPECT_TRUE(ga.SendInstalledSucceed());
  std::string log = LogSince(mark);
  EXPECT_NE(log.find("request ret Code: 0"), std::string::npos) << log;
  EXPECT_EQ(log.find("zzz"), std::string::npos) << log;
}

// The scheme of the collector's address decides TLS, never its port: an https address with a port of
// its own still goes over TLS (the server speaks nothing else), the secret and the id with it.
TEST(GATest, HttpsEndpointOnPort443AndOnAPortOfItsOwn) {
  std::string dir = zk::test::MakeTempFolder("zkgatls");
  zk::test::TestCa ca;
  zk::test::CertFiles cert;
  ASSERT_TRUE(ca.Create(dir + "/ca"));
  ASSERT_TRUE(ca.Issue(dir + "/srv", {"127.0.4.41"}, cert));
  ASSERT_TRUE(zk::test::WriteCaBundle(dir + "/bundle.pem", {ca.CertPath()}));
  setenv("SSL_CERT_FILE", (dir + "/bundle.pem").c_str(), 1);

  for (uint16_t port : {443, 0}) {
    SCOPED_TRACE(port);
    zk::test::TestServer server;
    zk::test::GaCollector collector;
    collector.Install(server);
    ASSERT_TRUE(server.Start("127.0.4.41", port, cert.certPath, cert.keyPath));
    const std::string base = server.BaseUrl();
    ASSERT_EQ(base.rfind("https://", 0), 0u) << base;
    CGA ga(StoreWithId(kId));
    ga.SetUrl(zk::Utf8ToWide((port == 443 ? std::string("https://127.0.4.41") : base) +
                             "/mp/collect?measurement_id=G-TEST01&api_secret=x"));
    ga.SetTitle(L"Zorkan Notes (Windows version)");
    EXPECT_TRUE(ga.SendDownloaderInstalled());
    ASSERT_EQ(collector.Accepted().size(), 1u);
    EXPECT_EQ(collector.Accepted()[0].body,
              ExpectedDocument(kId, "Downloader_Installed", "Zorkan Notes (Windows version)"));
  }
  unsetenv("SSL_CERT_FILE");
  zk::test::RemoveTree(dir);
}

// A collector that answers one header line every second, for a minute: each line restarts the
// client's receive limit, so only the total deadline ends the send. Timed on the test's own clock
// with a wide margin: the deadline is 10 s, the collector would take 60 s.
TEST(GATest, ASlowCollectorIsCutOffByTheTotalDeadline) {
  zk::test::RawServer slow;
  std::atomic<bool> stop{false};
  ASSERT_TRUE(slow.Start("127.0.4.40", 0, [&stop](zk::test::RawConn& c) {
    if (c.ReadHead().empty()) return;
    c.Send("HTTP/1.1 200 OK\r\n");
    for (int i = 0; i < 60 && !stop; ++i) {
      c.Send("X-Wait: " + std::to_string(i) + "\r\n");
      c.Hold(1000);
    }
  }));
  CGA ga(StoreWithId(kId));
  ga.SetUrl(slow.WUrl("/mp/collect?measurement_id=G&api_secret=x"));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(ga.SendInstalledSucceed());
  const auto took = std::chrono::steady_clock::now() - start;
  stop = true;
  EXPECT_EQ(slow.Connections(), 1);
  EXPECT_LT(std::chrono::duration_cast<std::chrono::seconds>(took).count(), 40);
}
