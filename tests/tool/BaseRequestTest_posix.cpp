// The request classes, ShowApiError and the redirect and size probes, against loopback servers on
// the fixed ports 443 and 80 (one address per test).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>

#include "RawServer.h"
#include "ToolTestUtil.h"
#include "download/UrlProbe.h"
#include "stdafx.h"
#include "support/server/TestServer.h"
#include "tool/BaseRequest.h"

namespace {

using zk::test::Faults;
using zk::test::LogCapture;
using zk::test::RawConn;
using zk::test::RawServer;
using zk::test::TempDir;
using zk::test::TestServer;

int Occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

class BaseRequestTestOnLinux : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      ::unsetenv(v);
    }
    LogCapture::Path();
  }
};

TEST_F(BaseRequestTestOnLinux, PlainServerOn443FallsBackToPort80WithPathAndQuery) {
  // Port 443 answers the TLS greeting the way a plain HTTP server answers garbage.
  RawServer notTls;
  ASSERT_TRUE(notTls.Start("127.0.3.11", 443, [](RawConn& c) {
    char buf[512];
    if (::recv(c.fd(), buf, sizeof(buf), 0) > 0) c.Send("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
  }));
  TestServer plain;
  ASSERT_TRUE(plain.Start("127.0.3.11", 80));
  std::string body;
  for (int i = 0; i < 5000; ++i) body += static_cast<char>('a' + i % 26);
  plain.AddBytes("/feed.json", body);
  LogCapture log;
  CWinHttpRequest req;
  ASSERT_TRUE(req.RequestUrl(L"http://127.0.3.11/feed.json?lang=en&v=2"));
  EXPECT_EQ(req.ReadAll(), body);
  ASSERT_EQ(plain.Requests().size(), 1u);
  EXPECT_EQ(plain.Requests()[0].target, "/feed.json?lang=en&v=2");
  EXPECT_EQ(plain.Requests()[0].Header("Accept"), "*/*");
  EXPECT_FALSE(plain.Requests()[0].HasHeader("User-Agent"));
  EXPECT_EQ(notTls.Connections(), 1);
  std::string text = log.Since();
  EXPECT_EQ(Occurrences(text, "[CWinHttpRequest::SendRequest]call WinHttpSendRequest fail 35, "), 1) << text;
  EXPECT_EQ(req.GetName(), "WinHttp");
}

TEST_F(BaseRequestTestOnLinux, TlsOn443IsTriedFirstWhateverTheScheme) {
  zk::test::TestTrust trust;
  ASSERT_TRUE(trust.Make("127.0.3.12"));
  TestServer tls;
  ASSERT_TRUE(tls.Start("127.0.3.12", 443, trust.cert().certPath, trust.cert().keyPath));
  tls.AddBytes("/setup.exe", std::string(123456, 's'));
  tls.AddRedirect("/latest", "/setup.exe", 302);
  CWinHttpRequest req;
  req.SetVerb(L"HEAD");
  ASSERT_TRUE(req.RequestUrl(L"http://127.0.3.12/latest"));
  uint64_t size = 0;
  ASSERT_TRUE(req.GetUrlFileSize(size));
  EXPECT_EQ(size, 123456u);
  ASSERT_EQ(tls.Requests().size(), 2u);  // the redirect was followed inside the library
  EXPECT_EQ(tls.Requests()[1].method, "HEAD");
  EXPECT_EQ(GetRemoteFileSize(L"https://127.0.3.12/setup.exe"), 123456);

  // Without the test CA the certificate is refused, and an https address is not asked again on 80.
  TestServer plain;
  ASSERT_TRUE(plain.Start("127.0.3.12", 80));
  plain.AddBytes("/setup.exe", std::string(666, 'p'));
  ::unsetenv("SSL_CERT_FILE");
  LogCapture log;
  EXPECT_EQ(GetRemoteFileSize(L"https://127.0.3.12/setup.exe"), 0);
  std::string text = log.Since();
  EXPECT_EQ(Occurrences(text, "call WinHttpSendRequest fail"), 1) << text;
  EXPECT_NE(text.find("fail 60, "), std::string::npos) << text;
  EXPECT_EQ(plain.Requests().size(), 0u);
}

// Blocking 443 or redirecting off TLS never hands an https address to whoever answers plain HTTP:
// not through the port-80 retry and not through a redirect followed inside the library.
TEST_F(BaseRequestTestOnLinux, HttpsAddressesNeverReachPlainHttp) {
  zk::test::TestTrust trust;
  ASSERT_TRUE(trust.Make("127.0.3.21"));
  TestServer tls, plain;
  ASSERT_TRUE(tls.Start("127.0.3.21", 443, trust.cert().certPath, trust.cert().keyPath));
  ASSERT_TRUE(plain.Start("127.0.3.21", 80));
  plain.SetFallbackHandler([](const zk::test::Request&) {
    zk::test::Response r;
    r.body = "attacker's answer";
    r.headers.emplace_back("Content-Length", "17");
    return r;
  });
  tls.AddBytes("/feed.json", "real feed");
  tls.AddRedirect("/down", "http://127.0.3.21/feed.json", 302);
  tls.AddRedirect("/down-upper", "HTTP://127.0.3.21:80/feed.json", 301);
  tls.AddRedirect("/same-scheme", "//127.0.3.21/feed.json", 302);

  for (const wchar_t* path : {L"down", L"down-upper"}) {
    SCOPED_TRACE(zk::WideToUtf8(path));
    CWinHttpRequest req;
    EXPECT_FALSE(req.RequestUrl(std::wstring(L"https://127.0.3.21/") + path));
    EXPECT_EQ(GetRemoteFileSize(std::wstring(L"https://127.0.3.21/") + path), 0);
  }
  CWinHttpRequest same;
  ASSERT_TRUE(same.RequestUrl(L"https://127.0.3.21/same-scheme"));
  EXPECT_EQ(same.ReadAll(), "real feed");

  // 443 closed: nothing is asked on 80 for an https address, also when text before the scheme (a
  // blank left in a configuration value) hides it from a look at the first characters only.
  tls.Stop();
  for (const wchar_t* url : {L"https://127.0.3.21/feed.json", L" https://127.0.3.21/feed.json",
                             L"\thttps://127.0.3.21/feed.json"}) {
    SCOPED_TRACE(zk::WideToUtf8(url));
    CWinHttpRequest blocked;
    EXPECT_FALSE(blocked.RequestUrl(url));
  }
  EXPECT_EQ(plain.Requests().size(), 0u);
}

TEST_F(BaseRequestTestOnLinux, HeadSizesAndMissingLength) {
  TestServer plain;
  ASSERT_TRUE(plain.Start("127.0.3.13", 80));
  plain.AddBytes("/a.bin", std::string(4321, 'a'));
  plain.AddBytes("/nolen", "abc");
  Faults nolen;
  nolen.omitContentLength = true;
  plain.SetRouteFaults("/nolen", nolen);
  // Servers that refuse HEAD answer with an error page of their own length: that is not the file's.
  for (int status : {405, 403, 404, 500}) {
    plain.AddHandler("/error" + std::to_string(status), [status](const zk::test::Request&) {
      zk::test::Response r;
      r.status = status;
      r.body = "error page";
      return r;
    });
  }
  EXPECT_EQ(GetRemoteFileSize(L"http://127.0.3.13/a.bin"), 4321);
  for (int status : {405, 403, 404, 500}) {
    SCOPED_TRACE(status);
    EXPECT_EQ(GetRemoteFileSize(L"http://127.0.3.13/error" + std::to_wstring(status)), 0);
  }
  LogCapture log;
  EXPECT_EQ(GetRemoteFileSize(L"http://127.0.3.13/nolen"), 0);
  EXPECT_NE(log.Since().find("[CWinHttpRequest::GetUrlFileSize]call WinHttpQueryHeaders fail 2, "),
            std::string::npos)
      << log.Since();
  EXPECT_EQ(plain.Requests().back().method, "HEAD");
}

TEST_F(BaseRequestTestOnLinux, UrlsThatCannotBeRequested) {
  struct Case {
    std::wstring url;
    int logLines;  // ShowApiError lines written
  } cases[] = {
      {L"https://127.0.3.1", 0},        // no "/" after the host: no attempt at all
      {L"127.0.3.1/no/scheme", 2},      // no host: both attempts fail at connecting
      {L"http://bad@host/x", 2},        // not a host name
  };
  for (const auto& c : cases) {
    LogCapture log;
    CWinHttpRequest req;
    EXPECT_FALSE(req.RequestUrl(c.url));
    std::string text = log.Since();
    EXPECT_EQ(Occurrences(text, "[Thread]["), c.logLines) << text;
    EXPECT_EQ(Occurrences(text, "call WinHttpConnect fail"), c.logLines) << text;
    uint64_t size = 7;
    EXPECT_FALSE(req.GetUrlFileSize(size));
    EXPECT_EQ(size, 7u);
  }
}

TEST_F(BaseRequestTestOnLinux, StreamsLargeBodiesAndReportsBrokenReads) {
  TestServer plain;
  ASSERT_TRUE(plain.Start("127.0.3.17", 80));
  std::string big;
  big.reserve(3 << 20);
  for (int i = 0; big.size() < (3u << 20); ++i) big += std::to_string(i) + ",";
  plain.AddBytes("/big", big);
  TempDir dir;
  {
    CWinHttpRequest req;
    ASSERT_TRUE(req.RequestUrl(L"http://127.0.3.17/big"));
    ASSERT_TRUE(req.ReadToFile(dir.WFile("big")));
    EXPECT_EQ(zk::test::ReadFileBytes(dir.File("big")), big);
  }
  {
    CWinHttpRequest req;
    ASSERT_TRUE(req.RequestUrl(L"http://127.0.3.17/big"));
    EXPECT_FALSE(req.ReadToFile(dir.WFile("no/such/dir/file")));
  }
  // A body that breaks off: what came is read, then the read fails and is logged.
  RawServer half;
  ASSERT_TRUE(half.Start("127.0.3.18", 80, [](RawConn& c) {
    c.ReadHead();
    c.Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
  }));
  LogCapture log;
  CWinHttpRequest req;
  ASSERT_TRUE(req.RequestUrl(L"http://127.0.3.18/x"));
  char buf[64];
  int32_t n = req.HttpRead(buf, sizeof(buf));
  ASSERT_EQ(n, 10);
  EXPECT_EQ(std::string(buf, 10), "0123456789");
  EXPECT_EQ(req.HttpRead(buf, sizeof(buf)), -1);
  EXPECT_NE(log.Since().find("[CWinHttpRequest::HttpRead]call WinHttpReadData fail 18, "), std::string::npos)
      << log.Since();
}

const char* FakeText(int32_t code) { return code == 12029 ? "A connection with the server could not be established" : nullptr; }

TEST_F(BaseRequestTestOnLinux, ShowApiErrorLineFormat) {
  LogCapture log;
  ShowApiError("WinHttpSendRequest", 12029, FakeText, "CWinHttpRequest::SendRequest");
  ShowApiError("WinHttpOpen", 5, FakeText, nullptr);
  ShowApiError("WinHttpOpen", 6, nullptr, nullptr);
  std::string tid = std::to_string(::syscall(SYS_gettid));
  std::string text = log.Since();
  EXPECT_NE(text.find(" [Thread][" + tid +
                      "] [CWinHttpRequest::SendRequest]call WinHttpSendRequest fail 12029, A connection with the "
                      "server could not be established\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(" [Thread][" + tid + "] call WinHttpOpen fail 5, \n"), std::string::npos) << text;
  EXPECT_NE(text.find(" [Thread][" + tid + "] call WinHttpOpen fail 6, \n"), std::string::npos) << text;
}

TEST_F(BaseRequestTestOnLinux, ProxyDecisionFollowsTheEnvironment) {
  EXPECT_FALSE(CBaseRequest::IsUseProxyConnect());
  ::setenv("https_proxy", "", 1);
  EXPECT_FALSE(CBaseRequest::IsUseProxyConnect());
  ::setenv("HTTPS_PROXY", "http://127.0.3.1:3128", 1);
  EXPECT_TRUE(CBaseRequest::IsUseProxyConnect());
  ::unsetenv("HTTPS_PROXY");
  ::unsetenv("https_proxy");

  // With a proxy configured the request goes through it.
  TestServer proxy;
  ASSERT_TRUE(proxy.Start("127.0.3.1", 0));
  proxy.SetFallbackHandler([](const zk::test::Request& r) {
    zk::test::Response resp;
    resp.body = "proxied " + r.target;
    return resp;
  });
  ::setenv("http_proxy", proxy.BaseUrl().c_str(), 1);
  ::setenv("https_proxy", "http://127.0.3.1:1", 1);  // the TLS attempt fails at the proxy
  CWinHttpRequest req;
  ASSERT_TRUE(req.RequestUrl(L"http://127.0.3.19/x?y"));
  EXPECT_EQ(req.ReadAll(), "proxied http://127.0.3.19/x?y");
  ::unsetenv("http_proxy");
  ::unsetenv("https_proxy");
}

TEST(UrlProbeTestOnLinux, GetRedirectUrlCountsOnly302OnPort80) {
  TestServer srv;
  ASSERT_TRUE(srv.Start("127.0.3.14", 80));
  srv.AddRedirect("/r302", "https://127.0.3.99/dl/setup.exe?x=1", 302);
  srv.AddRedirect("/r301", "http://127.0.3.99/moved", 301);
  srv.AddRedirect("/r307", "http://127.0.3.99/temp", 307);
  srv.AddBytes("/ok", "fine");
  srv.AddRedirect("/r302-upper", "HTTPS://127.0.3.99/dl", 302);
  srv.AddRedirect("/r302-http", "http://127.0.3.99/dl/setup.exe", 302);
  srv.AddRedirect("/r302-relative", "/dl/setup.exe", 302);
  srv.AddRedirect("/r302-scheme-relative", "//127.0.3.99/dl/setup.exe", 302);
  srv.AddRedirect("/r302-ftp", "ftp://127.0.3.99/dl/setup.exe", 302);
  struct Case {
    std::wstring path;
    bool result;
    std::wstring location;
  } cases[] = {
      {L"r302", true, L"https://127.0.3.99/dl/setup.exe?x=1"},
      {L"r302-upper", true, L"HTTPS://127.0.3.99/dl"},
      // The plain probe may only move the download onto TLS: other targets leave the address.
      {L"r302-http", false, L"unchanged"},
      {L"r302-relative", false, L"unchanged"},
      {L"r302-scheme-relative", false, L"unchanged"},
      {L"r302-ftp", false, L"unchanged"},
      {L"r301", false, L"unchanged"},
      {L"r307", false, L"unchanged"},
      {L"ok", false, L"unchanged"},
  };
  for (const auto& c : cases) {
    std::wstring location = L"unchanged";
    EXPECT_EQ(GetRedirectUrl(L"127.0.3.14", c.path, location), c.result) << zk::WideToUtf8(c.path);
    EXPECT_EQ(location, c.location) << zk::WideToUtf8(c.path);
  }
  // Never followed: the target host saw nothing, and every probe was a GET.
  for (const auto& r : srv.Requests()) EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(srv.Requests().size(), 9u);
}

// Installers of 2 GiB and more: the size probe names them in full (a 32-bit probe gave 0 or a
// wrapped number, and every Install then discarded the leftovers of the run before).
TEST_F(BaseRequestTestOnLinux, HeadSizesPast32Bits) {
  TempDir dir;
  TestServer plain;
  ASSERT_TRUE(plain.Start("127.0.23.1", 80));
  for (const int64_t size : {int64_t{3} << 30, (int64_t{4} << 30) + 5, int64_t{5} << 30}) {
    const std::string file = dir.File("sparse-" + std::to_string(size));
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);  // sparse: nothing is written
    ::close(fd);
    plain.AddFile("/setup.bin", file);
    CWinHttpRequest req;
    req.SetVerb(L"HEAD");
    ASSERT_TRUE(req.RequestUrl(L"http://127.0.23.1/setup.bin"));
    uint64_t announced = 0;
    ASSERT_TRUE(req.GetUrlFileSize(announced));
    EXPECT_EQ(announced, static_cast<uint64_t>(size));
    EXPECT_EQ(GetRemoteFileSize(L"http://127.0.23.1/setup.bin"), size);
  }
}

TEST(UrlProbeTestOnLinux, GetRedirectUrlFailures) {
  LogCapture log;
  std::wstring location = L"unchanged";
  // Nothing listens on port 80 of this address: false, and this operation logs nothing.
  EXPECT_FALSE(GetRedirectUrl(L"127.0.3.15", L"x", location));
  EXPECT_EQ(log.Since(), "");

  // A server that takes the request and closes without answering.
  RawServer mute;
  ASSERT_TRUE(mute.Start("127.0.3.16", 80, [](RawConn& c) { c.ReadHead(); }));
  EXPECT_TRUE(GetRedirectUrl(L"127.0.3.16", L"x", location));
  EXPECT_EQ(location, L"unchanged");
  EXPECT_NE(log.Since().find("Error 52 has occurred.\n"), std::string::npos) << log.Since();
}

// Servers that answer one header line a second for a minute: every line restarts the receive limit,
// so only the total deadline ends the request. The redirect probe (10 s) and a request of the request
// classes (set to 2 s here) both end long before the server would; timed on the test's own clock with
// a wide margin.
TEST(UrlProbeTestOnLinux, SlowAnswersAreCutOffByTheTotalDeadline) {
  std::atomic<bool> stop{false};
  auto dribble = [&stop](RawConn& c) {
    if (c.ReadHead().empty()) return;
    c.Send("HTTP/1.1 302 Found\r\n");
    for (int i = 0; i < 60 && !stop; ++i) {
      c.Send("X-Wait: " + std::to_string(i) + "\r\n");
      c.Hold(1000);
    }
  };
  RawServer probe, request;
  ASSERT_TRUE(probe.Start("127.0.3.23", 80, dribble));
  ASSERT_TRUE(request.Start("127.0.3.24", 80, dribble));
  const auto seconds = [](std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
  };

  auto start = std::chrono::steady_clock::now();
  std::wstring location = L"unchanged";
  GetRedirectUrl(L"127.0.3.23", L"latest", location);
  EXPECT_LT(seconds(start), 40);
  EXPECT_EQ(location, L"unchanged");

  start = std::chrono::steady_clock::now();
  CWinHttpRequest req;
  req.SetTotalTimeout(2000);
  EXPECT_FALSE(req.RequestUrl(L"http://127.0.3.24/x"));
  EXPECT_LT(seconds(start), 40);
  stop = true;
  EXPECT_EQ(probe.Connections(), 1);
  EXPECT_EQ(request.Connections(), 1);
}

}  // namespace
