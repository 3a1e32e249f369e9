// The analytics sender against the test server's collector: the reports as the validation endpoint
// takes them, over plain HTTP and TLS (in the Windows build through WinHTTP, to the collector of
// zk_server_host).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "GATestUtil.h"
#include "common/GA.h"
#include "support/RemoteHost.h"
#include "support/server/GaCollector.h"
#include "support/server/TestServer.h"

// Addresses: 127.0.4.40 (plain, ephemeral port), 127.0.4.41 (TLS on 443).
namespace {

using namespace gatest;

}  // namespace

// Port 0 lets the server choose a free port; the collector accepts only reports carrying the
// measurement id and secret set here.
TEST(GAReportTest, EventsReachTheCollectorAsValidReports) {
  zk::test::TestServer server;
  zk::test::GaCollector collector;
  collector.SetCredentials("G-TEST01", kSecret);
  collector.Install(server);
  ASSERT_TRUE(server.Start("127.0.4.40", 0));

  CGA ga(StoreWithId(kId));
  ga.SetUrl(zk::Utf8ToWide(server.BaseUrl() + "/mp/collect?measurement_id=G-TEST01&api_secret=" + kSecret));
  ga.SetTitle(L"Zorkan \"Notes\" (Windows version)");
  // The log's length before the sends; LogSince(mark) then reads only the lines written by this
  // test.
  std::size_t mark = ReadFileText(LogPath()).size();

  // Each send returns only after the exchange, so the collector can be checked right away without
  // waiting.
  EXPECT_TRUE(ga.SendDownloaderStartInstall());
  EXPECT_TRUE(ga.SendDownloaderInstalled());
  EXPECT_TRUE(ga.SendInstalledSucceed());

  std::vector<zk::test::GaReport> accepted = collector.Accepted();
  EXPECT_TRUE(collector.Rejected().empty());
  ASSERT_EQ(accepted.size(), 3u);
  const char* names[] = {"Downloader_Start_Install", "Downloader_Installed", "Installed_Succeed"};
  for (int i = 0; i < 3; ++i) {
    // The quotes in the title must arrive escaped with backslashes in the JSON body.
    EXPECT_EQ(accepted[i].body, ExpectedDocument(kId, names[i], "Zorkan \\\"Notes\\\" (Windows version)"));
    ASSERT_EQ(accepted[i].events.size(), 1u);
    EXPECT_EQ(accepted[i].events[0].name, names[i]);
  }
  std::vector<zk::test::Request> requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/json; charset=utf-8");

  std::string log = LogSince(mark);
  // The secret must never appear in the log; the logged URL stops right after "api_secret=".
  EXPECT_EQ(log.find(kSecret), std::string::npos) << log;
  EXPECT_NE(log.find(std::string("tran code guid:") + kId), std::string::npos) << log;
  EXPECT_NE(log.find("request url: " + server.BaseUrl() + "/mp/collect?measurement_id=G-TEST01&api_secret=\n"),
            std::string::npos)
      << log;
  // The body is logged indented, one field per line.
  EXPECT_NE(log.find("request info: {\n    \"client_id\""), std::string::npos) << log;
  EXPECT_NE(log.find("request ret Code: 204"), std::string::npos) << log;
}

// The category (the product's title in its package's language) reaches the collector byte for byte
// as UTF-8, whatever its script: the report is built from wide text and posted by the platform's client.
TEST(GAReportTest, TitlesInEveryScriptArriveAsUtf8) {
  zk::test::TestServer server;
  zk::test::GaCollector collector;
  collector.Install(server);
  ASSERT_TRUE(server.Start("127.0.4.40", 0));
  struct Case {
    std::wstring title;
    std::string sent;  // as the document carries it
  } cases[] = {
      {L"Zorkan Notes (Windows version)", "Zorkan Notes (Windows version)"},
      {L"caf\u00e9 \u00fcber \u00e7a", "caf\xC3\xA9 \xC3\xBC" "ber \xC3\xA7" "a"},
      {L"\u7b14\u8bb0 \u7b46\u8a18 \u30ce\u30fc\u30c8",
       "\xE7\xAC\x94\xE8\xAE\xB0 \xE7\xAD\x86\xE8\xA8\x98 \xE3\x83\x8E\xE3\x83\xBC\xE3\x83\x88"},
      {L"\u0645\u0644\u0627\u062d\u0638\u0627\u062a", "\xD9\x85\xD9\x84\xD8\xA7\xD8\xAD\xD8\xB8\xD8\xA7\xD8\xAA"},
      {L"tab\tand \"quotes\"", "tab\\tand \\\"quotes\\\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    // One server serves every case; clearing the collector leaves Accepted holding only this
    // case's report.
    collector.Clear();
    CGA ga(StoreWithId(kId));
    ga.SetUrl(zk::Utf8ToWide(server.BaseUrl() + "/mp/collect?measurement_id=G-TEST01&api_secret=" + kSecret));
    ga.SetTitle(c.title);
    EXPECT_TRUE(ga.SendInstalledSucceed());
    std::vector<zk::test::GaReport> accepted = collector.Accepted();
    ASSERT_EQ(accepted.size(), 1u);
    EXPECT_EQ(accepted[0].body, ExpectedDocument(kId, "Installed_Succeed", c.sent));
    EXPECT_TRUE(collector.Rejected().empty());
  }
}

TEST(GAReportTest, EmptyClientIdIsSentAsEmptyStrings) {
  zk::test::TestServer server;
  zk::test::GaCollector collector;
  collector.Install(server);
  ASSERT_TRUE(server.Start("127.0.4.40", 0));
  // An unusable store gives an empty client id; the request is checked at the server, whatever the
  // collector makes of it.
  CGA ga(zk::ValueStore(zktest::TestStore::Unusable()));
  ga.SetUrl(zk::Utf8ToWide(server.BaseUrl() + "/mp/collect"));
  ga.SetTitle(L"T");
  EXPECT_TRUE(ga.SendDownloaderStartInstall());
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].body, ExpectedDocument("", "Downloader_Start_Install", "T"));
}

TEST(GAReportTest, ThreadRecordPicksEventByType) {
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
  // Each finished send writes one "request ret Code:" line, so counting them since the mark counts
  // finished sends.
  auto finished = [&] {
    std::string log = LogSince(mark);
    std::size_t n = 0;
    for (std::size_t p = log.find("request ret Code:"); p != std::string::npos; p = log.find("request ret Code:", p + 1)) ++n;
    return n;
  };
  // The three detached sends can arrive in any order, which is why the names are sorted before
  // they are compared.
  for (int32_t type : {0, 1, 2}) ASSERT_TRUE(StartSendGAThread(&ga, type));
  // The last log line of a send is its last use of the sender, which this test owns.
  for (int i = 0; i < 1000 && finished() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(finished(), 3u);
  std::vector<std::string> names;
  for (const zk::test::GaReport& r : collector.Accepted()) names.push_back(r.events.at(0).name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Downloader_Installed", "Downloader_Start_Install", "Installed_Succeed"}));
}

TEST(GAReportTest, HttpsEndpointOnPort443AndOnAPortOfItsOwn) {
  if (!zk::test::HostNamesAvailable()) GTEST_SKIP() << "TLS servers need the test names (a run in its own mount namespace)";
  std::string dir = zk::test::MakeTempFolder("zkgatls");
  zk::test::TestCa ca;
  zk::test::CertFiles cert;
  ASSERT_TRUE(ca.Create(dir + "/ca"));
  ASSERT_TRUE(ca.Issue(dir + "/srv", {"127.0.4.41"}, cert));
  ASSERT_TRUE(zk::test::WriteCaBundle(dir + "/bundle.pem", {ca.CertPath()}));
  ASSERT_TRUE(zk::test::TrustCaBundle(dir + "/bundle.pem"));

  for (uint16_t port : {443, 0}) {
    SCOPED_TRACE(port);
    zk::test::TestServer server;
    zk::test::GaCollector collector;
    collector.Install(server);
    ASSERT_TRUE(server.Start("127.0.4.41", port, cert.certPath, cert.keyPath));
    const std::string base = server.BaseUrl();
    ASSERT_EQ(base.rfind("https://", 0), 0u) << base;
    CGA ga(StoreWithId(kId));
    // On port 443 the URL names the host without a port; on the chosen port it is the server's own
    // base URL.
    ga.SetUrl(zk::Utf8ToWide((port == 443 ? "https://" + zk::test::HostNameOf("127.0.4.41") : base) +
                             "/mp/collect?measurement_id=G-TEST01&api_secret=x"));
    ga.SetTitle(L"Zorkan Notes (Windows version)");
    EXPECT_TRUE(ga.SendDownloaderInstalled());
    ASSERT_EQ(collector.Accepted().size(), 1u);
    EXPECT_EQ(collector.Accepted()[0].body,
              ExpectedDocument(kId, "Downloader_Installed", "Zorkan Notes (Windows version)"));
  }
  // Drops the trust in the test CA and removes its files once both ports have been tried.
  zk::test::UntrustCaBundles();
  zk::test::RemoveTree(dir);
}
