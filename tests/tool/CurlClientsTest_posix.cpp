// The two library clients (types 1 and 2) against the project's test server on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "RawServer.h"
#include "base/UniqueHandle.h"
#include "ToolTestUtil.h"
#include "support/server/TestServer.h"
#include "tool/http/WinHttp.h"
#include "tool/http/WininetHttp.h"

namespace {

using zk::test::Faults;
using zk::test::RawConn;
using zk::test::RawServer;
using zk::test::RecordingCallback;
using zk::test::TempDir;
using zk::test::TestServer;

// Loopback address for the fixture's server on a free port; tests that need the fixed ports 80 and
// 443 or a certificate bind their own 127.0.3.x address instead.
constexpr const char* kAddr = "127.0.3.1";

// One client of the family, released through its interface.
struct Client {
  // Builds the client of the given type through the factory and registers cb as its download
  // callback before any call, so every progress report a test checks ends up in cb.calls.
  explicit Client(int32_t type) {
    IHttpBase* base = nullptr;
    CreateHttpInstance(&base, type);
    http = dynamic_cast<IWininetHttp*>(base);
    http->SetDownloadCallback(&cb, 3);
  }
  // The instance came from CreateHttpInstance, so it is released through FreeInstance when the
  // Client leaves scope, which ends each loop iteration below.
  ~Client() { http->FreeInstance(); }
  IWininetHttp* operator->() { return http; }
  IWininetHttp* http = nullptr;
  RecordingCallback cb;
};

// The DownloadFile and DownloadToMem calls take wide strings, so URLs and paths built as UTF-8
// pass through here.
std::wstring W(const std::string& s) { return zk::Utf8ToWide(s); }

// Canned reply for AddHandler callbacks: only status and body are set, every other response field
// keeps its default.
zk::test::Response Reply(int status, std::string body) {
  zk::test::Response r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

class CurlClientsTestOnLinux : public ::testing::Test {
 protected:
  // The proxy variables are cleared in both spellings so that no proxy from the environment
  // carries these requests; the last fixture test sets http_proxy itself. Port 0 lets the server
  // take a free port.
  void SetUp() override {
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      ::unsetenv(v);
    }
    ASSERT_TRUE(srv.Start(kAddr, 0));
  }
  // Example: Url("/404") gives the server's base URL followed by "/404".
  std::string Url(const std::string& path) { return srv.BaseUrl() + path; }
  TestServer srv;
};

// Each client type sends one POST over TLS and one GET in plain text; observations are cleared per
// type, so each server must hold exactly one request afterwards.
TEST_F(CurlClientsTestOnLinux, PostOverTlsOn443ThenPlainOn80WithOurHeaders) {
  zk::test::TestTrust trust;
  ASSERT_TRUE(trust.Make("127.0.3.10"));
  TestServer tls, plain;
  // The URLs below name no port, so the clients reach these servers on the default ports 443 and
  // 80, with the certificate made for 127.0.3.10.
  ASSERT_TRUE(tls.Start("127.0.3.10", 443, trust.cert().certPath, trust.cert().keyPath));
  ASSERT_TRUE(plain.Start("127.0.3.10", 80));
  for (TestServer* s : {&tls, &plain}) {
    s->AddHandler("/mp/collect", [](const zk::test::Request& r) {
      return Reply(200, "got " + r.method + " " + r.body);
    });
  }
  for (int32_t type : {WinInet, WinHttp}) {
    SCOPED_TRACE(type);
    tls.ClearObservations();
    plain.ClearObservations();
    Client c(type);
    c->AddHeader("Accept", "application/json");
    // The char* overload with 1 sends a POST carrying the body; the handler echoes method and
    // body, giving "got POST {\"a\":1}".
    EXPECT_EQ(c->Request("https://127.0.3.10/mp/collect?measurement_id=G-1&api_secret=s", 1, "{\"a\":1}", nullptr),
              "got POST {\"a\":1}");
    EXPECT_EQ(c->GetHttpCode(), 200);
    // With 0 and no body the wide overload sends a GET; the last argument adds a raw header line,
    // checked on the plain server below.
    EXPECT_EQ(c->Request(L"http://127.0.3.10/mp/collect", 0, nullptr, L"X-Extra: yes\r\n"), "got GET ");
    ASSERT_EQ(tls.Requests().size(), 1u);
    ASSERT_EQ(plain.Requests().size(), 1u);
    // The recorded POST shows the default header set, and that neither Content-Type nor Expect is
    // sent even though the request carries a body.
    const zk::test::Request post = tls.Requests()[0];
    EXPECT_EQ(post.target, "/mp/collect?measurement_id=G-1&api_secret=s");
    EXPECT_EQ(post.Header("User-Agent"), CHttpHeader::kDefaultUserAgent);
    EXPECT_EQ(post.Header("Accept"), "application/json");
    EXPECT_EQ(post.Header("Accept-Language"), "zh-CN,zh;q=0.9");
    EXPECT_EQ(post.Header("Connection"), "Keep-Alive");
    EXPECT_FALSE(post.HasHeader("Content-Type"));
    EXPECT_FALSE(post.HasHeader("Expect"));
    EXPECT_EQ(plain.Requests()[0].Header("X-Extra"), "yes");
    EXPECT_EQ(c->GetErrorCode(), 0);
  }
}

// A redirect from https to plain HTTP is refused by both clients, for requests and downloads alike,
// before anything reaches the plain server.
TEST_F(CurlClientsTestOnLinux, RedirectFromHttpsToPlainHttpIsRefused) {
  const std::string addr = "127.0.3.22";
  zk::test::TestTrust trust;
  ASSERT_TRUE(trust.Make(addr));
  TestServer tls, plain;
  ASSERT_TRUE(tls.Start(addr, 443, trust.cert().certPath, trust.cert().keyPath));
  ASSERT_TRUE(plain.Start(addr, 80));
  plain.AddBytes("/setup.exe", "attacker's bytes");
  tls.AddBytes("/setup.exe", "maker's bytes");
  // /down leaves https for http, /stay stays on https, and /up-then-down starts in plain text and
  // goes to https /down, so its second hop is the refused one.
  tls.AddRedirect("/down", "http://" + addr + "/setup.exe", 302);
  tls.AddRedirect("/stay", "https://" + addr + "/setup.exe", 302);
  plain.AddRedirect("/up-then-down", "https://" + addr + "/down", 302);
  TempDir dir;
  for (int32_t type : {WinInet, WinHttp}) {
    SCOPED_TRACE(type);
    Client c(type);
    EXPECT_EQ(c->Request(("https://" + addr + "/down").c_str(), 0, nullptr, nullptr), "");
    EXPECT_EQ(c->Request(("http://" + addr + "/up-then-down").c_str(), 0, nullptr, nullptr), "");
    EXPECT_FALSE(c->DownloadFile(W("https://" + addr + "/down").c_str(), dir.WFile("setup.exe").c_str()));
    // A redirect that keeps the https scheme is still followed and serves the TLS server's bytes.
    EXPECT_EQ(c->Request(("https://" + addr + "/stay").c_str(), 0, nullptr, nullptr), "maker's bytes");
  }
  // Two fetches of /setup.exe on the TLS server, one per client type through /stay; none through
  // the refused redirects.
  EXPECT_EQ(plain.RequestCount("/setup.exe"), 0);
  EXPECT_EQ(tls.RequestCount("/setup.exe"), 2);
}

TEST_F(CurlClientsTestOnLinux, StatusHandlingOfRequest) {
  srv.AddHandler("/404", [](const zk::test::Request&) { return Reply(404, "not here"); });
  srv.AddHandler("/204", [](const zk::test::Request&) { return Reply(204, ""); });
  srv.AddHandler("/500", [](const zk::test::Request&) { return Reply(500, "oops"); });
  srv.AddBytes("/file", "final body");
  srv.AddRedirect("/old", "/file", 302);
  for (int32_t type : {WinInet, WinHttp}) {
    SCOPED_TRACE(type);
    Client c(type);
    // A 404 yields an empty body and sets NotFound while the status stays readable.
    EXPECT_EQ(c->Request(Url("/404").c_str(), 0, nullptr, nullptr), "");
    EXPECT_EQ(c->GetErrorCode(), NotFound);
    EXPECT_EQ(c->GetHttpCode(), 404);
    EXPECT_EQ(c->Request(Url("/204").c_str(), 0, nullptr, nullptr), "");
    EXPECT_EQ(c->GetErrorCode(), NotFound);  // success never clears the code
    EXPECT_EQ(c->GetHttpCode(), 204);
    // A 500 is not handled like a 404: its body comes back as it is.
    EXPECT_EQ(c->Request(Url("/500").c_str(), 0, nullptr, nullptr), "oops");
    EXPECT_EQ(c->GetHttpCode(), 500);
    // Redirects are followed inside the library: status and body are the final response's.
    EXPECT_EQ(c->Request(W(Url("/old")).c_str(), 0, nullptr, nullptr), "final body");
    EXPECT_EQ(c->GetHttpCode(), 200);
  }
}

TEST_F(CurlClientsTestOnLinux, MissingContentLength) {
  srv.AddBytes("/nolen", std::string(3000, 'n'));
  Faults f;
  f.omitContentLength = true;
  srv.SetRouteFaults("/nolen", f);
  TempDir dir;
  for (int32_t type : {WinInet, WinHttp}) {
    SCOPED_TRACE(type);
    Client c(type);
    // Request returns the whole body without a length, while DownloadFile below needs one and
    // fails with QueryFailed for both types.
    EXPECT_EQ(c->Request(Url("/nolen").c_str(), 0, nullptr, nullptr), std::string(3000, 'n'));
    EXPECT_FALSE(c->DownloadFile(W(Url("/nolen")).c_str(), dir.WFile("out").c_str()));
    EXPECT_EQ(c->GetErrorCode(), QueryFailed);
    char* buf = nullptr;
    int32_t len = 0;
    bool ok = c->DownloadToMem(W(Url("/nolen")).c_str(), &buf, &len);
    // DownloadToMem differs by type: the WinHttp client refuses as its file download does, the
    // other returns the bytes in a buffer the caller releases with free.
    if (type == WinHttp) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(c->GetErrorCode(), QueryFailed);
    } else {
      // Whatever arrives is returned, up to the in-memory limit.
      ASSERT_TRUE(ok);
      EXPECT_EQ(std::string(buf, static_cast<size_t>(len)), std::string(3000, 'n'));
      free(buf);
    }
  }
}

TEST_F(CurlClientsTestOnLinux, InMemoryLimit) {
  // One byte over the in-memory limit; /limit below serves exactly the limit, which is accepted.
  std::string big(static_cast<size_t>(kHttpMaxMemBody) + 1, 'b');
  srv.AddBytes("/big", big);
  srv.AddBytes("/liar", "0123456789");
  Faults liar;
  liar.contentLengthDelta = kHttpMaxMemBody + 1 - 10;  // announces 8388609, sends 10
  srv.SetRouteFaults("/liar", liar);
  srv.AddBytes("/big-nolen", big);
  Faults nolen;
  nolen.omitContentLength = true;
  srv.SetRouteFaults("/big-nolen", nolen);
  srv.AddBytes("/limit", big.substr(1));
  for (int32_t type : {WinInet, WinHttp}) {
    SCOPED_TRACE(type);
    Client c(type);
    for (const char* path : {"/big", "/liar"}) {
      // Sentinels: a refused download must leave both output arguments untouched, as checked after
      // the call.
      char* buf = reinterpret_cast<char*>(0x1);
      int32_t len = 5;
      auto start = std::chrono::steady_clock::now();
      EXPECT_FALSE(c->DownloadToMem(W(Url(path)).c_str(), &buf, &len)) << path;
      EXPECT_EQ(c->GetErrorCode(), TooLarge) << path;
      // Only 10 bytes ever arrive for /liar, so finishing within 3 s shows the refusal follows
      // from the announced length alone, not from waiting for the body.
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << path;
      EXPECT_EQ(buf, reinterpret_cast<char*>(0x1));
      EXPECT_EQ(len, 5);
    }
    char* buf = nullptr;
    int32_t len = 0;
    ASSERT_TRUE(c->DownloadToMem(W(Url("/limit")).c_str(), &buf, &len));
    EXPECT_EQ(len, kHttpMaxMemBody);
    free(buf);
  }
  // A body above the limit without a length is checked on the WinInet type only; it ends with
  // TooLarge as well.
  Client inet(WinInet);
  char* buf = nullptr;
  int32_t len = 0;
  EXPECT_FALSE(inet->DownloadToMem(W(Url("/big-nolen")).c_str(), &buf, &len));
  EXPECT_EQ(inet->GetErrorCode(), TooLarge);
}

TEST_F(CurlClientsTestOnLinux, WinHttpTimeOutsCutOffDeadServers) {
  // A listener whose queue is full: connecting never completes.
  RawServer full;
  ASSERT_TRUE(full.Start(kAddr, 0, nullptr, 0));
  std::vector<zk::UniqueFd> fillers;
  // Four non-blocking connects that are never accepted fill the listener's queue; the pause lets
  // them settle before the client tries.
  for (int i = 0; i < 4; ++i) {
    zk::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(full.Port());
    ::inet_pton(AF_INET, kAddr, &a.sin_addr);
    ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a));
    // The sockets are kept open for the whole test so the queue stays full; UniqueFd closes them
    // at the end.
    fillers.push_back(std::move(fd));
  }
  ::usleep(100000);
  // An accepted connection that is never answered.
  srv.AddBytes("/silent", "x");
  Faults silent;
  silent.silent = true;
  srv.SetRouteFaults("/silent", silent);

  struct Case {
    std::string url;
    int32_t code;
  } cases[] = {{full.Url("/x"), ConnectFailed}, {Url("/silent"), OpenFailed}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.url);
    Client c(WinHttp);
    dynamic_cast<IWinHttp*>(c.http)->SetTimeOut(1000, 1000, 1000);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(c->Request(k.url.c_str(), 0, nullptr, nullptr), "");
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(c->GetErrorCode(), k.code);
    // Between 900 and 2500 ms: a single timeout of 1000 ended the call, rather than returning at
    // once or waiting on a longer default.
    EXPECT_GE(elapsed, std::chrono::milliseconds(900));
    EXPECT_LT(elapsed, std::chrono::milliseconds(2500));
  }
}

TEST_F(CurlClientsTestOnLinux, WininetFileDownloadCreatesFoldersAndKeepsPartialFile) {
  srv.AddBytes("/hundred", std::string(100, 'h'));
  TempDir dir;
  // Three folders that do not exist yet; the WinInet-type client creates them.
  std::string target = dir.File("one/two/three/file.bin");
  Client c(WinInet);
  ASSERT_TRUE(c->DownloadFile(W(Url("/hundred")).c_str(), W(target).c_str()));
  EXPECT_EQ(zk::test::ReadFileBytes(target), std::string(100, 'h'));
  // Exactly two reports: the first with all 100 of 100 bytes and state 0, then one with state 2.
  ASSERT_EQ(c.cb.calls.size(), 2u);
  EXPECT_EQ(c.cb.calls[0].state, 0);
  EXPECT_EQ(c.cb.calls[0].downloaded, 100);
  EXPECT_EQ(c.cb.calls[0].total, 100);
  EXPECT_EQ(c.cb.calls[1].state, 2);

  // The connection ends after half of the announced body.
  RawServer half;
  ASSERT_TRUE(half.Start(kAddr, 0, [](RawConn& conn) {
    conn.ReadHead();
    conn.Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(50, 'p'));
  }));
  Client broken(WinInet);
  // A body that breaks off gives ReadFailed and one report with state 1, and the 50 bytes that
  // came stay in the file.
  EXPECT_FALSE(broken->DownloadFile(half.WUrl("/x").c_str(), W(dir.File("partial")).c_str()));
  EXPECT_EQ(broken->GetErrorCode(), ReadFailed);
  EXPECT_EQ(broken.cb.Count(1), 1);
  EXPECT_EQ(zk::test::ReadFileBytes(dir.File("partial")), std::string(50, 'p'));

  Client empty(WinInet);
  // An empty or null URL is refused before any connection: EmptyUrl for downloads, EmptyRequestUrl
  // for Request, whose char overload the cast selects.
  EXPECT_FALSE(empty->DownloadFile(L"", W(dir.File("e")).c_str()));
  EXPECT_EQ(empty->GetErrorCode(), EmptyUrl);
  char* buf = nullptr;
  int32_t len = 0;
  EXPECT_FALSE(empty->DownloadToMem(nullptr, &buf, &len));
  EXPECT_EQ(empty->GetErrorCode(), EmptyUrl);
  EXPECT_EQ(empty->Request(static_cast<const char*>(nullptr), 0, nullptr, nullptr), "");
  EXPECT_EQ(empty->GetErrorCode(), EmptyRequestUrl);
}

TEST_F(CurlClientsTestOnLinux, WinHttpFileDownloadReportsProgressAndDeletesFailures) {
  std::string body(20000, 'w');
  srv.AddBytes("/file", body);
  srv.AddBytes("/short", body);
  Faults shortBody;
  shortBody.contentLengthDelta = 100;  // announces more than it sends, then closes
  shortBody.keepAlive = false;
  srv.SetRouteFaults("/short", shortBody);
  TempDir dir;
  Client c(WinHttp);
  ASSERT_TRUE(c->DownloadFile(W(Url("/file")).c_str(), W(dir.File("ok")).c_str()));
  EXPECT_EQ(zk::test::ReadFileBytes(dir.File("ok")), body);
  // Every progress report of the WinHttp client has state 0; the last one covers the whole
  // 20000-byte body.
  ASSERT_FALSE(c.cb.calls.empty());
  EXPECT_EQ(c.cb.Count(0), static_cast<int>(c.cb.calls.size()));
  EXPECT_EQ(c.cb.calls.back().downloaded, 20000);
  EXPECT_EQ(c.cb.calls.back().total, 20000);

  EXPECT_FALSE(c->DownloadFile(W(Url("/short")).c_str(), W(dir.File("short")).c_str()));
  // Unlike the WinInet type, the WinHttp client deletes the file of a broken download.
  EXPECT_FALSE(zk::test::FileExists(dir.File("short")));
  // The WinHttp client creates no folders, so a target inside a missing folder gives
  // FileOpenFailed.
  EXPECT_FALSE(c->DownloadFile(W(Url("/file")).c_str(), W(dir.File("no/such/folder")).c_str()));
  EXPECT_EQ(c->GetErrorCode(), FileOpenFailed);

  char* buf = nullptr;
  int32_t len = 0;
  EXPECT_FALSE(c->DownloadToMem(W(Url("/short")).c_str(), &buf, &len));
  EXPECT_EQ(c->GetErrorCode(), ReadFailed);
}

TEST_F(CurlClientsTestOnLinux, ConnectFailureAndEnvironmentProxy) {
  RawServer probe;
  // Starting and then stopping a listener leaves a port nobody listens on, so connecting to it is
  // refused.
  ASSERT_TRUE(probe.Start(kAddr, 0, nullptr));
  std::string refused = probe.Url("/x");
  probe.Stop();
  for (int32_t type : {WinInet, WinHttp}) {
    Client c(type);
    EXPECT_EQ(c->Request(refused.c_str(), 0, nullptr, nullptr), "");
    EXPECT_EQ(c->GetErrorCode(), ConnectFailed) << type;
  }
  Client mem(WinHttp);
  char* buf = nullptr;
  int32_t len = 0;
  EXPECT_FALSE(mem->DownloadToMem(W(refused).c_str(), &buf, &len));
  // The same refused connection is reported as OpenFailed by the WinHttp client's DownloadToMem,
  // not as ConnectFailed as by Request.
  EXPECT_EQ(mem->GetErrorCode(), OpenFailed);

  // The proxy of the environment carries the request, in absolute form.
  srv.SetFallbackHandler([](const zk::test::Request& r) { return Reply(200, "via " + r.target); });
  ::setenv("http_proxy", srv.BaseUrl().c_str(), 1);
  Client c(WinHttp);
  EXPECT_EQ(c->Request("http://127.0.3.3:81/through", 0, nullptr, nullptr), "via http://127.0.3.3:81/through");
  ::unsetenv("http_proxy");
}

}  // namespace

namespace {

TEST(CurlClientsBodyTestOnLinux, BrokenBodyOfRequest) {
  RawServer half;
  // The head is read, 40 of the announced 100 bytes are sent, and the connection ends when the
  // script returns.
  ASSERT_TRUE(half.Start(kAddr, 0, [](RawConn& conn) {
    conn.ReadHead();
    conn.Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(40, 'q'));
  }));
  // The WinINet-style client returns the part that came; the WinHTTP-style one never returns a part.
  // Neither records a code for it.
  struct Case {
    int32_t type;
    std::string body;
  } cases[] = {{WinInet, std::string(40, 'q')}, {WinHttp, ""}};
  for (const auto& k : cases) {
    Client c(k.type);
    EXPECT_EQ(c->Request(half.Url("/x").c_str(), 0, nullptr, nullptr), k.body) << k.type;
    EXPECT_EQ(c->GetErrorCode(), 0) << k.type;
    // The status of the broken reply is still recorded as 200.
    EXPECT_EQ(c->GetHttpCode(), 200) << k.type;
  }
}

}  // namespace
