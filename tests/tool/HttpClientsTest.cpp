// The WinHTTP and WinINet clients against canned replies on loopback, on both platforms (libcurl on
// Linux, the system's own interfaces on Windows): what each makes of statuses, lengths, redirects,
// bodies that break off, and what it sends.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "RawServer.h"
#include "ToolTestUtil.h"
#include "tool/http/IHttpBase.h"
#include "tool/http/WinHttp.h"
#include "tool/http/WininetHttp.h"

namespace {

using zk::test::HttpResponse;
using zk::test::RawConn;
using zk::test::RawServer;
using zk::test::TempDir;

constexpr const char* kAddr = "127.0.3.21";

struct Client {
  explicit Client(int32_t type) { CreateHttpInstance(&http, type); }
  ~Client() {
    if (http) http->FreeInstance();
  }
  IWininetHttp* operator->() const { return static_cast<IWininetHttp*>(http); }
  IHttpBase* http = nullptr;
};

// Answers each request on a connection with the reply its path maps to, then closes when asked.
RawServer::Script Replies(std::vector<std::pair<std::string, std::string>> routes) {
  return [routes](RawConn& c) {
    for (;;) {
      std::string head = c.ReadHead();
      if (head.empty()) return;
      const std::size_t start = head.find(' ') + 1;
      const std::string path = head.substr(start, head.find(' ', start) - start);
      std::string reply = HttpResponse(404, "no route");
      for (const auto& [p, r] : routes)
        if (p == path) reply = r;
      // A body sent with the request is read before answering.
      const std::size_t lengthAt = head.find("Content-Length: ");
      if (lengthAt != std::string::npos) c.ReadBody(std::strtoul(head.c_str() + lengthAt + 16, nullptr, 10));
      c.Send(reply);
      if (reply.find("Connection: close") != std::string::npos) return;
    }
  };
}

std::wstring W(const std::string& s) { return std::wstring(s.begin(), s.end()); }

TEST(HttpClientsTest, RequestOfCannedReplies) {
  RawServer srv;
  ASSERT_TRUE(srv.Start(kAddr, 0, Replies({
      {"/ok", HttpResponse(200, "hello")},
      {"/404", HttpResponse(404, "not here")},
      {"/500", HttpResponse(500, "oops")},
      {"/moved", HttpResponse(302, "", "Location: /ok\r\n")},
      {"/cut", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\nhalf"},
  })));
  struct Case {
    const char* path;
    int32_t status;
    const char* inet;    // the WinINet-style client: a body that broke off as far as it came
    const char* winhttp; // the WinHTTP client: never a part
    int32_t code;        // the code after the call (0: none yet)
  } cases[] = {
      {"/ok", 200, "hello", "hello", 0},
      {"/500", 500, "oops", "oops", 0},
      {"/moved", 200, "hello", "hello", 0},
      {"/404", 404, "", "", NotFound},
      {"/cut", 200, "half", "", 0},
  };
  for (int32_t type : {WinInet, WinHttp}) {
    for (const Case& k : cases) {
      SCOPED_TRACE(std::to_string(type) + " " + k.path);
      Client c(type);
      const std::string url = srv.Url(k.path);
      EXPECT_EQ(c->Request(url.c_str(), 0, nullptr, nullptr), type == WinInet ? k.inet : k.winhttp);
      EXPECT_EQ(c->GetHttpCode(), k.status);
      EXPECT_EQ(c->GetErrorCode(), k.code);
    }
  }
}

// A POST carries its body and the caller's headers (the extra lines replace the client's own of the
// same name).
TEST(HttpClientsTest, PostSendsBodyAgentAndHeaders) {
  RawServer srv;
  // Closed after each answer: a connection the library keeps for later would hold the one-at-a-time
  // server from the next client.
  ASSERT_TRUE(srv.Start(kAddr, 0, Replies({{"/post", HttpResponse(200, "done", "Connection: close\r\n")}})));
  for (int32_t type : {WinInet, WinHttp}) {
    SCOPED_TRACE(type);
    Client c(type);
    c.http->AddHeader("X-Ours", "1");
    c.http->AddHeader("X-Replaced", "old");
    const std::string url = srv.Url("/post");
    EXPECT_EQ(c->Request(url.c_str(), 1, "a=b&c", "X-Replaced: new\r\n"), "done");
    std::vector<std::string> heads = srv.Heads();
    ASSERT_FALSE(heads.empty());
    const std::string& head = heads.back();
    EXPECT_EQ(head.rfind("POST /post HTTP/1.1\r\n", 0), 0u) << head;
    // The header set's own User-Agent replaces the client's agent text: one line of it.
    const std::size_t agent = head.find("User-Agent: ");
    ASSERT_NE(agent, std::string::npos) << head;
    EXPECT_EQ(head.find("User-Agent: ", agent + 1), std::string::npos) << head;
    EXPECT_NE(head.find("X-Ours: 1\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("X-Replaced: new\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.find("X-Replaced: old"), std::string::npos) << head;
    EXPECT_NE(head.find("Content-Length: 5\r\n"), std::string::npos) << head;
  }
}

TEST(HttpClientsTest, DownloadsToMemoryAndFile) {
  RawServer srv;
  const std::string body(10000, 'z');
  ASSERT_TRUE(srv.Start(kAddr, 0, Replies({
      {"/body", HttpResponse(200, body)},
      {"/404", HttpResponse(404, "x")},
      {"/nolen", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body},
      {"/big", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kHttpMaxMemBody + 1) + "\r\nConnection: close\r\n\r\n"},
      {"/cut", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\nhalf"},
  })));
  TempDir dir;
  for (int32_t type : {WinInet, WinHttp}) {
    SCOPED_TRACE(type);
    Client c(type);
    char* buf = nullptr;
    int32_t len = 0;
    ASSERT_TRUE(c->DownloadToMem(W(srv.Url("/body")).c_str(), &buf, &len));
    EXPECT_EQ(std::string(buf, static_cast<size_t>(len)), body);
    std::free(buf);
    struct Refusal {
      const char* path;
      int32_t code;
    } refusals[] = {{"/404", NotFound}, {"/big", TooLarge}, {"/cut", ReadFailed}};
    for (const Refusal& r : refusals) {
      buf = reinterpret_cast<char*>(0x1);
      EXPECT_FALSE(c->DownloadToMem(W(srv.Url(r.path)).c_str(), &buf, &len)) << r.path;
      EXPECT_EQ(c->GetErrorCode(), r.code) << r.path;
      EXPECT_EQ(buf, reinterpret_cast<char*>(0x1)) << r.path;
    }
    // Without a length the WinINet-style client takes what comes; the WinHTTP client refuses.
    buf = nullptr;
    bool ok = c->DownloadToMem(W(srv.Url("/nolen")).c_str(), &buf, &len);
    EXPECT_EQ(ok, type == WinInet);
    if (ok) {
      EXPECT_EQ(std::string(buf, static_cast<size_t>(len)), body);
      std::free(buf);
    } else {
      EXPECT_EQ(c->GetErrorCode(), QueryFailed);
    }

    // The WinINet-style client makes the missing folders on the way.
    const std::string target = type == WinInet ? dir.File("sub/inet.bin") : dir.File("winhttp.bin");
    ASSERT_TRUE(c->DownloadFile(W(srv.Url("/body")).c_str(), zk::Utf8ToWide(target).c_str()));
    EXPECT_EQ(zk::test::ReadFileBytes(target), body);
    // A body that breaks off: the WinINet-style client keeps the part, the WinHTTP client deletes it.
    EXPECT_FALSE(c->DownloadFile(W(srv.Url("/cut")).c_str(), zk::Utf8ToWide(target).c_str()));
    EXPECT_EQ(zk::test::FileExists(target), type == WinInet);
  }
}

TEST(HttpClientsTest, ConnectFailureAndDeadServer) {
  // A port nobody listens on: the connection is refused.
  RawServer closed;
  ASSERT_TRUE(closed.Start(kAddr, 0, nullptr));
  const std::string refused = closed.Url("/x");
  closed.Stop();
  // A server that accepts and never answers.
  RawServer silent;
  ASSERT_TRUE(silent.Start(kAddr, 0, [](RawConn& c) {
    c.ReadHead();
    c.Hold(10000);
  }));
  // A server that answers a TLS hello with plain text: the handshake fails, a connection failure.
  RawServer plain;
  ASSERT_TRUE(plain.Start(kAddr, 0, [](RawConn& c) {
    char hello[512];
    zk::test::raw::ReceiveSome(c.fd(), hello, sizeof(hello));
    c.Send(HttpResponse(400, "this is no TLS"));
  }));
  const std::string noTls = "https://" + std::string(kAddr) + ":" + std::to_string(plain.Port()) + "/x";
  for (int32_t type : {WinInet, WinHttp}) {
    for (const std::string& url : {refused, noTls}) {
      SCOPED_TRACE(std::to_string(type) + " " + url);
      Client c(type);
      EXPECT_EQ(c->Request(url.c_str(), 0, nullptr, nullptr), "");
      EXPECT_EQ(c->GetErrorCode(), ConnectFailed);
    }
  }
  Client c(WinHttp);
  static_cast<IWinHttp*>(c.http)->SetTimeOut(1000, 1000, 1000);
  const std::string url = silent.Url("/x");
  EXPECT_EQ(c->Request(url.c_str(), 0, nullptr, nullptr), "");
  EXPECT_EQ(c->GetErrorCode(), OpenFailed);
}

// The WinHTTP client's whole-request deadline holds however steadily a slow server keeps sending,
// in the header (one line at a time) or in the body (one byte at a time).
TEST(HttpClientsTest, TrickleIsCutOffByTheTotalDeadline) {
  for (bool inHeader : {true, false}) {
    SCOPED_TRACE(inHeader ? "header" : "body");
    // Wine's WinHTTP does not bound the header's reception (WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT),
    // which Windows does; a header sent line by line then takes as long as the server likes.
    if (inHeader && zk::test::UnderWine()) continue;
    RawServer srv;
    ASSERT_TRUE(srv.Start(kAddr, 0, [inHeader](RawConn& c) {
      c.ReadHead();
      c.Send(inHeader ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
      for (int i = 0; i < 100; ++i) {
        c.Send(inHeader ? "X-Wait: " + std::to_string(i) + "\r\n" : std::string("x"));
        c.Hold(200);
      }
    }));
    Client c(WinHttp);
    static_cast<CWinHttp*>(static_cast<IWinHttp*>(c.http))->SetTotalTimeOut(1500);
    const std::string url = srv.Url("/slow");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(c->Request(url.c_str(), 0, nullptr, nullptr), "");
    // Far below the 20 s the trickle would take (a loaded machine may add some seconds).
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    srv.Stop();
  }
}

}  // namespace
