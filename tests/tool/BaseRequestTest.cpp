// The request classes, ShowApiError and the redirect and size probes, against loopback servers on
// the fixed ports 443 and 80 (one address per test). The same cases on both platforms; only the
// library's error numbers differ (libcurl's on Linux, WinHTTP's on Windows). TLS servers are reached
// by their test names (support/RemoteHost.h).
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#include <winhttp.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "RawServer.h"
#include "ToolTestUtil.h"
#include "download/UrlProbe.h"
#include "stdafx.h"
#include "support/RemoteHost.h"
#include "support/server/TestServer.h"
#include "tool/BaseRequest.h"

namespace {

using zk::test::Faults;
using zk::test::LogCapture;
using zk::test::RawConn;
using zk::test::RawServer;
using zk::test::TempDir;
using zk::test::TestServer;

// The library's numbers in the log lines of the cases below.
struct LibraryErrors {
  int32_t tlsHandshake;   // port 443 answers the TLS greeting like a plain HTTP server
  int32_t untrustedPeer;  // a certificate of a CA nobody trusts
  int32_t bodyCut;        // the connection closes before the announced length
  int32_t noAnswer;       // the server closes without answering
};
LibraryErrors Errors() {
#ifdef _WIN32
  // Windows names an untrusted chain a secure failure (as WinHTTP documents it; not tried on Windows
  // itself); Wine's WinHTTP gives a channel error for it.
  return {ERROR_WINHTTP_SECURE_CHANNEL_ERROR,
          zk::test::UnderWine() ? ERROR_WINHTTP_SECURE_CHANNEL_ERROR : ERROR_WINHTTP_SECURE_FAILURE,
          ERROR_WINHTTP_CONNECTION_ERROR, ERROR_WINHTTP_INVALID_SERVER_RESPONSE};
#else
  // CURLE_SSL_CONNECT_ERROR, CURLE_PEER_FAILED_VERIFICATION, CURLE_PARTIAL_FILE, CURLE_GOT_NOTHING.
  return {35, 60, 18, 52};
#endif
}

// The log's lines without the one the Windows build writes once per program when no automatic proxy
// settings are found (system/ProxyResolver.h), which the first request of a test program may bring,
// and without blank ones.
std::string WithoutProxyNotice(const std::string& text) {
  std::string out;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    const std::string line = text.substr(at, end - at);
    const bool blank = line.find_first_not_of(" \r\n") == std::string::npos;
    if (!blank && line.find("automatic proxy settings gave no answer") == std::string::npos) out += line;
    at = end;
  }
  return out;
}

std::string Fail(int32_t code) { return " fail " + std::to_string(code) + ", "; }

// "https://", a server's address by the name TLS needs (HostNameOf), then the rest.
std::wstring TlsUrl(const char* address, const std::string& rest) {
  return zk::Utf8ToWide("https://" + zk::test::HostNameOf(address) + rest);
}

int Occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

class BaseRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef _WIN32
    // Linux's desktop proxy settings come from the environment: none here.
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      ::unsetenv(v);
    }
#endif
    LogCapture::Path();
  }
};

TEST_F(BaseRequestTest, PlainServerOn443FallsBackToPort80WithPathAndQuery) {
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
  EXPECT_EQ(Occurrences(text, "[CWinHttpRequest::SendRequest]call WinHttpSendRequest" + Fail(Errors().tlsHandshake)), 1)
      << text;
  EXPECT_EQ(req.GetName(), "WinHttp");
}

TEST_F(BaseRequestTest, TlsOn443IsTriedFirstWhateverTheScheme) {
  if (!zk::test::HostNamesAvailable()) GTEST_SKIP() << "TLS servers need the test names (a run in its own mount namespace)";
  zk::test::TestTrust trust;
  ASSERT_TRUE(trust.Make("127.0.3.12"));
  TestServer tls;
  ASSERT_TRUE(tls.Start("127.0.3.12", 443, trust.cert().certPath, trust.cert().keyPath));
  tls.AddBytes("/setup.exe", std::string(123456, 's'));
  tls.AddRedirect("/latest", "/setup.exe", 302);
  const std::string name = zk::test::HostNameOf("127.0.3.12");
  CWinHttpRequest req;
  req.SetVerb(L"HEAD");
  ASSERT_TRUE(req.RequestUrl(zk::Utf8ToWide("http://" + name + "/latest")));
  uint64_t size = 0;
  ASSERT_TRUE(req.GetUrlFileSize(size));
  EXPECT_EQ(size, 123456u);
  ASSERT_EQ(tls.Requests().size(), 2u);  // the redirect was followed inside the library
  EXPECT_EQ(tls.Requests()[1].method, "HEAD");
  EXPECT_EQ(GetRemoteFileSize(TlsUrl("127.0.3.12", "/setup.exe")), 123456);

  // A certificate of a CA nobody trusts is refused, and an https address is not asked again on 80.
  zk::test::TestCa stranger;
  zk::test::CertFiles strangerCert;
  zk::test::TempDir dir;
  ASSERT_TRUE(stranger.Create(dir.File("stranger"), "Stranger CA"));
  ASSERT_TRUE(stranger.Issue(dir.File("srv"), {"127.0.3.25"}, strangerCert));
  TestServer untrusted, plain;
  ASSERT_TRUE(untrusted.Start("127.0.3.25", 443, strangerCert.certPath, strangerCert.keyPath));
  ASSERT_TRUE(plain.Start("127.0.3.25", 80));
  untrusted.AddBytes("/setup.exe", std::string(777, 'u'));
  plain.AddBytes("/setup.exe", std::string(666, 'p'));
  LogCapture log;
  EXPECT_EQ(GetRemoteFileSize(TlsUrl("127.0.3.25", "/setup.exe")), 0);
  std::string text = log.Since();
  EXPECT_EQ(Occurrences(text, "call WinHttpSendRequest fail"), 1) << text;
  EXPECT_NE(text.find(Fail(Errors().untrustedPeer)), std::string::npos) << text;
  EXPECT_EQ(untrusted.Requests().size(), 0u);
  EXPECT_EQ(plain.Requests().size(), 0u);
}

// Blocking 443 or redirecting off TLS never hands an https address to whoever answers plain HTTP:
// not through the port-80 retry and not through a redirect followed inside the library.
TEST_F(BaseRequestTest, HttpsAddressesNeverReachPlainHttp) {
  if (!zk::test::HostNamesAvailable()) GTEST_SKIP() << "TLS servers need the test names (a run in its own mount namespace)";
  zk::test::TestTrust trust;
  ASSERT_TRUE(trust.Make("127.0.3.21"));
  TestServer tls, plain;
  ASSERT_TRUE(tls.Start("127.0.3.21", 443, trust.cert().certPath, trust.cert().keyPath));
  ASSERT_TRUE(plain.Start("127.0.3.21", 80));
  plain.AddBytes("/feed.json", "attacker's answer");
  tls.AddBytes("/feed.json", "real feed");
  tls.AddRedirect("/down", "http://127.0.3.21/feed.json", 302);
  tls.AddRedirect("/down-upper", "HTTP://127.0.3.21:80/feed.json", 301);
  tls.AddRedirect("/same-scheme", "//" + zk::test::HostNameOf("127.0.3.21") + "/feed.json", 302);

  for (const wchar_t* path : {L"down", L"down-upper"}) {
    SCOPED_TRACE(zk::WideToUtf8(path));
    CWinHttpRequest req;
    EXPECT_FALSE(req.RequestUrl(TlsUrl("127.0.3.21", "/") + path));
    EXPECT_EQ(GetRemoteFileSize(TlsUrl("127.0.3.21", "/") + path), 0);
  }
  CWinHttpRequest same;
  ASSERT_TRUE(same.RequestUrl(TlsUrl("127.0.3.21", "/same-scheme")));
  EXPECT_EQ(same.ReadAll(), "real feed");

  // 443 closed: nothing is asked on 80 for an https address, also when text before the scheme (a
  // blank left in a configuration value) hides it from a look at the first characters only.
  tls.Stop();
  for (const std::wstring& url : {TlsUrl("127.0.3.21", "/feed.json"), L" " + TlsUrl("127.0.3.21", "/feed.json"),
                                  L"\t" + TlsUrl("127.0.3.21", "/feed.json")}) {
    SCOPED_TRACE(zk::WideToUtf8(url));
    CWinHttpRequest blocked;
    EXPECT_FALSE(blocked.RequestUrl(url));
  }
  EXPECT_EQ(plain.Requests().size(), 0u);
}

TEST_F(BaseRequestTest, HeadSizesAndMissingLength) {
  TestServer plain;
  ASSERT_TRUE(plain.Start("127.0.3.13", 80));
  plain.AddBytes("/a.bin", std::string(4321, 'a'));
  plain.AddBytes("/nolen", "abc");
  Faults nolen;
  nolen.omitContentLength = true;
  plain.SetRouteFaults("/nolen", nolen);
  // Servers that refuse HEAD answer with an error page of their own length: that is not the file's.
  for (int status : {405, 403, 404, 500}) {
    Faults error;
    error.failFromRequest = 1;
    error.failCount = -1;
    error.failStatus = status;
    plain.AddBytes("/error" + std::to_string(status), "the file");
    plain.SetRouteFaults("/error" + std::to_string(status), error);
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

TEST_F(BaseRequestTest, UrlsThatCannotBeRequested) {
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

TEST_F(BaseRequestTest, StreamsLargeBodiesAndReportsBrokenReads) {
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
  EXPECT_NE(log.Since().find("[CWinHttpRequest::HttpRead]call WinHttpReadData" + Fail(Errors().bodyCut)), std::string::npos)
      << log.Since();
}

const char* FakeText(int32_t code) { return code == 12029 ? "A connection with the server could not be established" : nullptr; }

TEST_F(BaseRequestTest, ShowApiErrorLineFormat) {
  LogCapture log;
  ShowApiError("WinHttpSendRequest", 12029, FakeText, "CWinHttpRequest::SendRequest");
  ShowApiError("WinHttpOpen", 5, FakeText, nullptr);
  ShowApiError("WinHttpOpen", 6, nullptr, nullptr);
  std::string tid = std::to_string(CurrentThreadNumber());
  std::string text = log.Since();
  EXPECT_NE(text.find(" [Thread][" + tid +
                      "] [CWinHttpRequest::SendRequest]call WinHttpSendRequest fail 12029, A connection with the "
                      "server could not be established\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(" [Thread][" + tid + "] call WinHttpOpen fail 5, \n"), std::string::npos) << text;
  EXPECT_NE(text.find(" [Thread][" + tid + "] call WinHttpOpen fail 6, \n"), std::string::npos) << text;
}

TEST(UrlProbeTest, GetRedirectUrlCountsOnly302OnPort80) {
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
TEST_F(BaseRequestTest, HeadSizesPast32Bits) {
  TempDir dir;
  TestServer plain;
  ASSERT_TRUE(plain.Start("127.0.23.1", 80));
  for (const int64_t size : {int64_t{3} << 30, (int64_t{4} << 30) + 5, int64_t{5} << 30}) {
    const std::string file = dir.File("sparse-" + std::to_string(size));
    std::ofstream(std::filesystem::u8path(file), std::ios::binary).put('x');
    std::error_code ec;
    std::filesystem::resize_file(std::filesystem::u8path(file), static_cast<uintmax_t>(size), ec);  // sparse
    ASSERT_FALSE(ec) << ec.message();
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

TEST(UrlProbeTest, GetRedirectUrlFailures) {
  LogCapture log;
  std::wstring location = L"unchanged";
  // Nothing listens on port 80 of this address: false, and this operation logs nothing.
  EXPECT_FALSE(GetRedirectUrl(L"127.0.3.15", L"x", location));
  EXPECT_EQ(WithoutProxyNotice(log.Since()), "");

  // A server that takes the request and closes without answering.
  RawServer mute;
  ASSERT_TRUE(mute.Start("127.0.3.16", 80, [](RawConn& c) { c.ReadHead(); }));
  EXPECT_TRUE(GetRedirectUrl(L"127.0.3.16", L"x", location));
  EXPECT_EQ(location, L"unchanged");
  EXPECT_NE(log.Since().find("Error " + std::to_string(Errors().noAnswer) + " has occurred.\n"), std::string::npos)
      << log.Since();
}

// Servers that answer one header line a second for a minute: every line restarts the receive limit,
// so only the total deadline ends the request. The redirect probe (10 s) and a request of the request
// classes (set to 2 s here) both end long before the server would; timed on the test's own clock with
// a wide margin.
TEST(UrlProbeTest, SlowAnswersAreCutOffByTheTotalDeadline) {
  // Wine's WinHTTP does not bound a header's reception as Windows does (see HttpClientsTest).
  if (zk::test::UnderWine()) GTEST_SKIP() << "a header sent line by line is not cut off under Wine";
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
