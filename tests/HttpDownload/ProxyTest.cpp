// Downloads and requests through a real HTTP proxy (tinyproxy on loopback, 127.0.5.9) found in the
// desktop's settings, here the environment's http_proxy / https_proxy / no_proxy. Servers:
// 127.0.5.1 plain (ephemeral port), 127.0.5.2 and 127.0.5.4 TLS on 443 (one per test: ctest runs them at once), 127.0.5.3 plain on 80.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <boost/asio/io_context.hpp>

#include "HttpDownload.h"
#include "base/TextConvert.h"
#include "common/GA.h"
#include "download/UrlProbe.h"
#include "download/http_stream.h"
#include "download/multi_download.h"
#include "support/TestFiles.h"
#include "support/TinyproxyFixture.h"
#include "support/server/TestServer.h"
#include "system/ValueStore.h"
#include "tool/ToolTestUtil.h"

namespace {

using zk::test::LogCapture;
using zk::test::TempDir;
using zk::test::TestServer;
using zk::test::TinyproxyFixture;

constexpr const char* kProxyAddr = "127.0.5.9";

void NoCallback(int32_t, int32_t, int32_t, void*) {}

int CountVia(const std::vector<zk::test::Request>& requests) {
  int n = 0;
  for (const auto& r : requests) n += r.Header("Via").find("tinyproxy") != std::string::npos;
  return n;
}

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!zk::test::TinyproxyAvailable()) GTEST_SKIP() << "tinyproxy is not installed";
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                          "no_proxy", "NO_PROXY"})
      ::unsetenv(v);
    LogCapture::Path();
  }
  void TearDown() override {
    for (const char* v : {"http_proxy", "https_proxy", "no_proxy"}) ::unsetenv(v);
  }
  bool Download(const std::string& url, const std::string& name) {
    DownloadRequest req;
    req.connections = 4;
    req.url = zk::Utf8ToWide(url);
    req.filePath = dir_.WFile(name);
    return HttpDownloadFile(req, NoCallback, nullptr);
  }
  TempDir dir_;
};

// The segmented download of a plain http URL: every request goes through the proxy with the
// absolute URL, and the log names the proxy; a no_proxy entry for the server's address goes around it.
// (The proxy closes each connection after one response, so the file is kept small: the engine asks
// again on its next tick.)
TEST_F(ProxyTest, PlainDownloadGoesThroughTheProxyAndNoProxyGoesAround) {
  TinyproxyFixture proxy;
  ASSERT_TRUE(proxy.Start(kProxyAddr)) << proxy.Log();
  TestServer srv;
  const std::string data = zk::test::RandomBytes(640 * 1024 + 17, 7);
  srv.AddBytes("/first.bin", data);
  srv.AddBytes("/second.bin", data);
  ASSERT_TRUE(srv.Start("127.0.5.1", 0));
  ::setenv("http_proxy", proxy.Url().c_str(), 1);
  LogCapture log;

  ASSERT_TRUE(Download(srv.BaseUrl() + "/first.bin", "first.bin")) << proxy.Log();
  EXPECT_EQ(zk::test::ReadFileBytes(dir_.File("first.bin")), data);
  const auto through = srv.Requests();
  ASSERT_FALSE(through.empty());
  EXPECT_EQ(CountVia(through), static_cast<int>(through.size()));
  EXPECT_NE(proxy.Requests().find("GET " + srv.BaseUrl() + "/first.bin HTTP/1.1"), std::string::npos)
      << proxy.Requests();
  EXPECT_NE(log.Since().find("proxy for " + srv.BaseUrl() + ": " + proxy.Url()), std::string::npos) << log.Since();

  ::setenv("no_proxy", "127.0.5.1", 1);
  const std::string before = proxy.Requests();
  ASSERT_TRUE(Download(srv.BaseUrl() + "/second.bin", "second.bin"));
  EXPECT_EQ(zk::test::ReadFileBytes(dir_.File("second.bin")), data);
  const auto all = srv.Requests();
  EXPECT_GT(all.size(), through.size());
  EXPECT_EQ(CountVia(all), static_cast<int>(through.size())) << "no request of the second download was proxied";
  EXPECT_EQ(proxy.Requests(), before);
  EXPECT_EQ(log.Since().find("proxy for " + srv.BaseUrl() + ": http"), log.Since().rfind("proxy for ")) << log.Since();
}

// https goes through a CONNECT tunnel with basic authentication taken from the proxy address; the
// log names the proxy and its user but never the password; a wrong password is refused.
TEST_F(ProxyTest, HttpsDownloadTunnelsWithBasicAuthentication) {
  zk::test::TestTrust trust;
  ASSERT_TRUE(trust.Make("127.0.5.2"));
  TinyproxyFixture proxy;
  ASSERT_TRUE(proxy.Start(kProxyAddr, "alice", "s3cret")) << proxy.Log();
  TestServer srv;
  const std::string data = zk::test::RandomBytes(640 * 1024 + 5, 8);
  srv.AddBytes("/setup.bin", data);
  ASSERT_TRUE(srv.Start("127.0.5.2", 443, trust.cert().certPath, trust.cert().keyPath));
  ::setenv("https_proxy", proxy.Url("alice", "s3cret").c_str(), 1);
  LogCapture log;

  ASSERT_TRUE(Download("https://127.0.5.2/setup.bin", "setup.bin")) << proxy.Log();
  EXPECT_EQ(zk::test::ReadFileBytes(dir_.File("setup.bin")), data);
  EXPECT_NE(proxy.Requests().find("CONNECT 127.0.5.2:443 HTTP/1.1"), std::string::npos) << proxy.Requests();
  EXPECT_NE(log.Since().find("proxy for https://127.0.5.2: http://alice@127.0.5.9:"), std::string::npos)
      << log.Since();
  EXPECT_EQ(log.Since().find("s3cret"), std::string::npos) << log.Since();
  // The credentials are the proxy's: they go with CONNECT, never through the tunnel to the server.
  const auto requests = srv.Requests();
  ASSERT_FALSE(requests.empty());
  for (const auto& r : requests) {
    EXPECT_FALSE(r.HasHeader("Proxy-Authorization")) << r.rawHead;
    EXPECT_EQ(r.rawHead.find("YWxpY2U6czNjcmV0"), std::string::npos) << r.rawHead;
  }

  ::setenv("https_proxy", proxy.Url("alice", "wrong").c_str(), 1);
  boost::asio::io_context io;
  auto stream = std::make_shared<http_stream>(io);
  stream->SetProxy(ProxyConfig{});
  ParsedUrl url;
  ASSERT_TRUE(ParseUrl("https://127.0.5.2/setup.bin", url));
  EXPECT_EQ(stream->Open(url), make_error_code(http_stream_errc::proxy_refused));
}

// The library clients: the analytics post and the redirect and size probes go through the proxy;
// with no_proxy the analytics post goes directly.
TEST_F(ProxyTest, AnalyticsAndProbesGoThroughTheProxy) {
  zk::test::TestTrust trust;
  ASSERT_TRUE(trust.Make("127.0.5.4"));
  TinyproxyFixture proxy;
  ASSERT_TRUE(proxy.Start(kProxyAddr)) << proxy.Log();
  TestServer plain;
  plain.AddHandler("/mp/collect", [](const zk::test::Request&) {
    zk::test::Response r;
    r.status = 204;
    return r;
  });
  ASSERT_TRUE(plain.Start("127.0.5.1", 0));
  TestServer tls;
  tls.AddBytes("/setup.bin", std::string(123457, 'x'));
  ASSERT_TRUE(tls.Start("127.0.5.4", 443, trust.cert().certPath, trust.cert().keyPath));
  TestServer port80;
  port80.AddRedirect("/latest", "https://127.0.5.1/real.bin", 302);
  ASSERT_TRUE(port80.Start("127.0.5.3", 80));
  ::setenv("http_proxy", proxy.Url().c_str(), 1);
  ::setenv("https_proxy", proxy.Url().c_str(), 1);

  CGA ga(zk::ValueStore(dir_.File("registry")));
  ga.SetUrl(zk::Utf8ToWide(plain.BaseUrl() + "/mp/collect?measurement_id=G-T&api_secret=x"));
  EXPECT_TRUE(ga.SendDownloaderStartInstall());
  auto posts = plain.Requests();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].method, "POST");
  EXPECT_NE(posts[0].Header("Via").find("tinyproxy"), std::string::npos);

  std::wstring location;
  EXPECT_TRUE(GetRedirectUrl(L"127.0.5.3", L"latest", location));
  EXPECT_EQ(location, L"https://127.0.5.1/real.bin");
  ASSERT_EQ(port80.Requests().size(), 1u);
  EXPECT_NE(port80.Requests()[0].Header("Via").find("tinyproxy"), std::string::npos);

  EXPECT_EQ(GetRemoteFileSize(L"https://127.0.5.4/setup.bin"), 123457);
  EXPECT_NE(proxy.Requests().find("CONNECT 127.0.5.4:443 HTTP/1.1"), std::string::npos) << proxy.Requests();

  ::setenv("no_proxy", "127.0.5.1", 1);
  EXPECT_TRUE(ga.SendDownloaderInstalled());
  posts = plain.Requests();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_FALSE(posts[1].HasHeader("Via"));
}

}  // namespace
