// The stream through an HTTP proxy named in its settings (tinyproxy, 127.0.2.50-52), on both transports:
// plain HTTP as absolute URLs, https through a CONNECT tunnel, each with and without the proxy's basic
// authentication. The credentials are the proxy's: the server behind it never sees them.
#include <gtest/gtest.h>

#include <string>

#include "download/http_stream.h"
#include "download/multi_download.h"
#include "support/RemoteHost.h"
#include "support/TinyproxyFixture.h"
#include "support/server/TestCerts.h"
#include "support/server/TestServer.h"

namespace {

using boost::system::error_code;
using zk::test::TestServer;
using zk::test::TinyproxyFixture;

TEST(StreamThroughAProxy, PlainAndTunnelledWithAndWithoutCredentials) {
  if (!zk::test::TinyproxyAvailable()) GTEST_SKIP() << "tinyproxy is not installed";
  if (!zk::test::HostNamesAvailable()) GTEST_SKIP() << "TLS servers need the test names (a run in its own mount namespace)";
  const std::string dir = zk::test::MakeTempFolder("zk-stream-proxy");
  ASSERT_FALSE(dir.empty());
  zk::test::TestCa ca;
  zk::test::CertFiles cert;
  ASSERT_TRUE(ca.Create(dir + "/ca"));
  ASSERT_TRUE(zk::test::WriteCaBundle(dir + "/bundle.pem", {ca.CertPath()}));
  ASSERT_TRUE(zk::test::TrustCaBundle(dir + "/bundle.pem"));
  ASSERT_TRUE(ca.Issue(dir + "/server", {"127.0.2.50"}, cert));

  const std::string body(70000, 'p');
  TestServer plain, tls;
  plain.AddBytes("/f", body);
  tls.AddBytes("/f", body);
  ASSERT_TRUE(plain.Start("127.0.2.50", 0));
  ASSERT_TRUE(tls.Start("127.0.2.50", 0, cert.certPath, cert.keyPath));
  TinyproxyFixture open, guarded;
  ASSERT_TRUE(open.Start("127.0.2.51")) << open.Log();
  ASSERT_TRUE(guarded.Start("127.0.2.52", "alice", "s3cret")) << guarded.Log();

  struct Case {
    const char* name;
    const TestServer* server;
    const TinyproxyFixture* proxy;
    bool credentials;
    const char* logged;  // the request line the proxy logs
  } cases[] = {
      {"http", &plain, &open, false, "GET http://"},
      {"https through a tunnel", &tls, &open, false, "CONNECT "},
      {"http with the proxy's credentials", &plain, &guarded, true, "GET http://"},
      {"https through a tunnel with the proxy's credentials", &tls, &guarded, true, "CONNECT "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyConfig config;
    config.type = 1;
    config.host = c.proxy == &open ? "127.0.2.51" : "127.0.2.52";
    config.port = c.proxy->Port();
    if (c.credentials) {
      config.user = "alice";
      config.password = "s3cret";
    }
    boost::asio::io_context io;
    auto stream = std::make_shared<http_stream>(io);
    stream->SetProxy(config);
    ParsedUrl url;
    ASSERT_TRUE(ParseUrl(c.server->BaseUrl() + "/f", url));
    const int before = c.server->RequestCount("/f");
    const error_code ec = stream->Open(url);
    if (zk::test::UnderWine() && c.credentials && url.scheme == "https") {
      // Wine's WinHTTP sends the CONNECT, reads the answer and starts TLS whatever its status, so the
      // proxy's 407 is never seen and the handshake fails (ERROR_WINHTTP_SECURE_CHANNEL_ERROR).
      // Windows answers the challenge (the transport's WinHttpSetCredentials); Wine cannot.
      EXPECT_EQ(ec.value(), 12157) << "Wine's WinHTTP may answer a tunnel's challenge now: " << ec.message();
      EXPECT_EQ(c.server->RequestCount("/f"), before) << "nothing reaches the server through a refused tunnel";
      continue;
    }
    ASSERT_FALSE(ec) << ec.message() << "\n" << c.proxy->Log();
    std::string got;
    char buf[16384];
    error_code end;
    bool done = false;
    std::function<void()> next = [&] {
      stream->AsyncReadSome(buf, sizeof buf, [&](error_code rc, std::size_t n) {
        got.append(buf, n);
        if (rc) {
          end = rc;
          done = true;
          return;
        }
        next();
      });
    };
    next();
    while (!done && io.run_one() > 0) {
    }
    EXPECT_TRUE(got == body) << got.size() << " bytes";
    EXPECT_NE(c.proxy->Requests().find(c.logged), std::string::npos) << c.proxy->Requests();
    const auto requests = c.server->Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_FALSE(requests.back().HasHeader("Proxy-Authorization")) << requests.back().rawHead;
  }
  zk::test::RemoveTree(dir);
}

}  // namespace
