// The raw-socket client against canned replies on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "RawServer.h"
#include "ToolTestUtil.h"
#include "tool/http/HttpSocket.h"

namespace {

using zk::test::HttpResponse;
using zk::test::RawConn;
using zk::test::RawServer;
using zk::test::RecordingCallback;
using zk::test::TempDir;

// Two loopback addresses let an absolute redirect reach a different host, which shows up in
// GetIpAddr and in the Host header.
constexpr const char* kAddr = "127.0.3.1";
constexpr const char* kOtherAddr = "127.0.3.2";

// Registers user parameter 7 so tests can check that it comes back in each report. The destructor
// body frees http before cb is destroyed, so the callback outlives the client.
struct SocketClient {
  SocketClient() { http->SetDownloadCallback(&cb, 7); }
  ~SocketClient() { http->FreeInstance(); }
  CHttpSocket* http = new CHttpSocket();
  RecordingCallback cb;
};

// Answers every request on a connection with the same bytes.
RawServer::Script Always(const std::string& reply) {
  // Loops until ReadHead returns "" (peer closed, or 5 s of silence), so one connection answers
  // any number of keep-alive requests.
  return [reply](RawConn& c) {
    while (!c.ReadHead().empty()) c.Send(reply);
  };
}

// The https URL is refused before any connection is made. The old file keeps its bytes, buf and
// len keep their sentinel values, the error code stays 0, no progress is reported and the server
// counts no connection.
TEST(HttpSocketTest, HttpsIsRefusedWithoutTouchingAnything) {
  RawServer srv;
  ASSERT_TRUE(srv.Start(kAddr, 0, Always(HttpResponse(200, "x"))));
  TempDir dir;
  zk::test::WriteFileBytes(dir.File("keep"), "old");
  SocketClient c;
  std::string url = "https://" + std::string(kAddr) + "/x";
  EXPECT_FALSE(c.http->DownloadFile(zk::Utf8ToWide(url).c_str(), dir.WFile("keep").c_str()));
  char* buf = reinterpret_cast<char*>(0x1);
  int32_t len = 99;
  EXPECT_FALSE(c.http->DownloadToMem(zk::Utf8ToWide(url).c_str(), &buf, &len));
  EXPECT_EQ(buf, reinterpret_cast<char*>(0x1));
  EXPECT_EQ(len, 99);
  EXPECT_EQ(c.http->GetErrorCode(), 0);
  EXPECT_EQ(zk::test::ReadFileBytes(dir.File("keep")), "old");
  EXPECT_TRUE(c.cb.calls.empty());
  EXPECT_EQ(srv.Connections(), 0);
}

// The caller's Accept replaces the default, Host is taken from the URL's address, and the path and
// query go out verbatim.
TEST(HttpSocketTest, OneBlockReplySendsExactRequestAndReportsOnce) {
  RawServer srv;
  ASSERT_TRUE(srv.Start(kAddr, 0, Always(HttpResponse(200, "hello"))));
  TempDir dir;
  SocketClient c;
  c.http->AddHeader("Accept", "text/html");
  ASSERT_TRUE(c.http->DownloadFile(srv.WUrl("/a/b?c=1").c_str(), dir.WFile("out").c_str()));
  EXPECT_EQ(zk::test::ReadFileBytes(dir.File("out")), "hello");
  EXPECT_EQ(c.http->GetHttpCode(), 200);
  EXPECT_EQ(c.http->GetIpAddr(), L"127.0.3.1");
  ASSERT_EQ(srv.Heads().size(), 1u);
  EXPECT_EQ(srv.Heads()[0],
            "GET /a/b?c=1 HTTP/1.1\r\n"
            "Accept: text/html\r\n"
            "Accept-Language: zh-CN,zh;q=0.9\r\n"
            "Connection: Keep-Alive\r\n"
            "Host: 127.0.3.1\r\n"
            "User-Agent: " +
                std::string(CHttpHeader::kDefaultUserAgent) + "\r\n\r\n");
  // The whole body arrived in one receive: one progress report (state 0, 5 bytes, user parameter
  // 7), then completion (state 2, total 5).
  ASSERT_EQ(c.cb.calls.size(), 2u);
  EXPECT_EQ(c.cb.calls[0].state, 0);
  EXPECT_EQ(c.cb.calls[0].userParam, 7);
  EXPECT_EQ(c.cb.calls[0].downloaded, 5);
  EXPECT_EQ(c.cb.calls[1].state, 2);
  EXPECT_EQ(c.cb.calls[1].total, 5);
}

// The reply is split inside a header name and after four body bytes, with 50 ms pauses so the
// pieces tend to arrive in separate receives. Two progress reports follow the two body pieces,
// "0123" then "456789".
TEST(HttpSocketTest, HeaderAndBodySplitAcrossReceivesAreJoined) {
  RawServer srv;
  ASSERT_TRUE(srv.Start(kAddr, 0, [](RawConn& c) {
    c.ReadHead();
    c.Send("HTTP/1.1 200 OK\r\nContent-Le");
    c.Hold(50);
    c.Send("ngth: 10\r\n\r\n0123");
    c.Hold(50);
    c.Send("456789");
  }));
  TempDir dir;
  SocketClient c;
  ASSERT_TRUE(c.http->DownloadFile(srv.WUrl("/f").c_str(), dir.WFile("out").c_str()));
  EXPECT_EQ(zk::test::ReadFileBytes(dir.File("out")), "0123456789");
  EXPECT_EQ(c.cb.Count(0), 2);
  EXPECT_EQ(c.cb.Count(2), 1);

  // The script returns after one request and the connection closes, so this download has to open a
  // new connection.
  char* buf = nullptr;
  int32_t len = 0;
  ASSERT_TRUE(c.http->DownloadToMem(srv.WUrl("/f").c_str(), &buf, &len));
  EXPECT_EQ(std::string(buf, static_cast<size_t>(len)), "0123456789");
  free(buf);
}

struct ReplyCase {
  const char* name;
  std::string reply;
  bool closeAfter;
  bool fileOk;
  int32_t fileCode;  // error code after DownloadFile (0: unchanged)
  std::string fileBody;
  bool memOk;
  int32_t memCode;
};

// 400 maps to NotFound, while 404 is read as an ordinary body. With no length, the file download
// takes what arrives, but the memory download refuses with TooLarge. 8388609 is one byte past 8
// MiB (8388608). A truncated body fails both paths without setting a code.
TEST(HttpSocketTest, ReplyOutcomes) {
  const ReplyCase cases[] = {
      {"400 is NotFound", HttpResponse(400, "bad"), false, false, NotFound, "", false, NotFound},
      {"404 is a body like any other", HttpResponse(404, "missing"), false, true, 0, "missing", true, 0},
      {"no length, header only", "HTTP/1.1 200 OK\r\n\r\n", false, true, 0, "", false, TooLarge},
      {"no length, body until close", "HTTP/1.1 200 OK\r\n\r\nabcdef", true, true, 0, "abcdef", false, TooLarge},
      {"length past what came", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true, false, 0, "", false, 0},
      {"length too large for memory", "HTTP/1.1 200 OK\r\nContent-Length: 8388609\r\n\r\nabc", true, false, 0, "",
       false, TooLarge},
      {"bytes past the length are dropped", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcXYZ", false, true, 0,
       "abc", true, 0},
  };
  for (const auto& rc : cases) {
    SCOPED_TRACE(rc.name);
    RawServer srv;
    std::string reply = rc.reply;
    bool closeAfter = rc.closeAfter;
    // Without a close the connection stays open until the client goes away.
    ASSERT_TRUE(srv.Start(kAddr, 0, [reply, closeAfter](RawConn& c) {
      while (!c.ReadHead().empty()) {
        c.Send(reply);
        if (closeAfter) return;
      }
    }));
    TempDir dir;
    // The seeded content lets a success prove the file was overwritten and a failure prove it was
    // deleted.
    zk::test::WriteFileBytes(dir.File("out"), "previous");
    {
      SocketClient c;
      EXPECT_EQ(c.http->DownloadFile(srv.WUrl("/r").c_str(), dir.WFile("out").c_str()), rc.fileOk);
      EXPECT_EQ(c.http->GetErrorCode(), rc.fileCode);
      if (rc.fileOk) {
        EXPECT_EQ(zk::test::ReadFileBytes(dir.File("out")), rc.fileBody);
        EXPECT_EQ(c.cb.Count(2), 1);
      } else {
        // Every failure deletes the file, also one that was there before.
        EXPECT_FALSE(zk::test::FileExists(dir.File("out")));
        // A failure report (state 1) comes only when an error code was set. The truncated body,
        // with code 0, reports none.
        EXPECT_EQ(c.cb.Count(1), rc.fileCode ? 1 : 0);
      }
    }

    SocketClient m;
    // On failure both outputs are reset to nullptr and 0, overwriting the sentinels. On success
    // the buffer is released with free.
    char* buf = reinterpret_cast<char*>(0x1);
    int32_t len = -1;
    EXPECT_EQ(m.http->DownloadToMem(srv.WUrl("/r").c_str(), &buf, &len), rc.memOk);
    EXPECT_EQ(m.http->GetErrorCode(), rc.memCode);
    if (rc.memOk) {
      EXPECT_EQ(std::string(buf, static_cast<size_t>(len)), rc.fileBody);
      free(buf);
    } else {
      EXPECT_EQ(buf, nullptr);
      EXPECT_EQ(len, 0);
    }
    EXPECT_TRUE(m.cb.calls.empty());  // the in-memory download reports no progress
  }
}

// /start answers 302 with the relative Location /next, which goes out on the same connection: one
// connection, second head GET /next. /next answers 301 with an absolute URL, which opens a new
// connection to the other server. The "moved body" of the 302 never reaches the file.
TEST(HttpSocketTest, RelativeRedirectReusesConnectionAbsoluteOneReconnects) {
  RawServer other;
  ASSERT_TRUE(other.Start(kOtherAddr, 0, Always(HttpResponse(200, "from other"))));
  std::string absolute = other.Url("/there");
  RawServer srv;
  ASSERT_TRUE(srv.Start(kAddr, 0, [absolute](RawConn& c) {
    for (std::string head; !(head = c.ReadHead()).empty();) {
      if (head.rfind("GET /start ", 0) == 0) {
        c.Send(HttpResponse(302, "moved body", "Location: /next\r\n"));
      } else if (head.rfind("GET /next ", 0) == 0) {
        c.Send(HttpResponse(301, "", "Location: " + absolute + "\r\n"));
      }
    }
  }));
  TempDir dir;
  SocketClient c;
  ASSERT_TRUE(c.http->DownloadFile(srv.WUrl("/start").c_str(), dir.WFile("out").c_str()));
  EXPECT_EQ(zk::test::ReadFileBytes(dir.File("out")), "from other");
  EXPECT_EQ(srv.Connections(), 1);
  ASSERT_EQ(srv.Heads().size(), 2u);
  EXPECT_EQ(srv.Heads()[1].rfind("GET /next HTTP/1.1\r\n", 0), 0u);
  ASSERT_EQ(other.Heads().size(), 1u);
  EXPECT_NE(other.Heads()[0].find("\r\nHost: 127.0.3.2\r\n"), std::string::npos) << other.Heads()[0];
  EXPECT_EQ(c.http->GetIpAddr(), L"127.0.3.2");

  char* buf = nullptr;
  int32_t len = 0;
  ASSERT_TRUE(c.http->DownloadToMem(srv.WUrl("/start").c_str(), &buf, &len));
  EXPECT_EQ(std::string(buf, static_cast<size_t>(len)), "from other");
  free(buf);
}

// /loop redirects to itself. The first request plus kMaxRedirects follow-ups are sent before the
// download gives up and removes the file.
TEST(HttpSocketTest, RedirectLoopAndHttpsTargetFailCleanly) {
  RawServer srv;
  ASSERT_TRUE(srv.Start(kAddr, 0, [](RawConn& c) {
    for (std::string head; !(head = c.ReadHead()).empty();) {
      if (head.rfind("GET /loop ", 0) == 0) c.Send(HttpResponse(302, "", "Location: /loop\r\n"));
      if (head.rfind("GET /secure ", 0) == 0) c.Send(HttpResponse(302, "", "Location: https://127.0.3.1/x\r\n"));
    }
  }));
  TempDir dir;
  SocketClient c;
  EXPECT_FALSE(c.http->DownloadFile(srv.WUrl("/loop").c_str(), dir.WFile("out").c_str()));
  EXPECT_EQ(srv.Heads().size(), static_cast<size_t>(CHttpSocket::kMaxRedirects + 1));
  EXPECT_FALSE(zk::test::FileExists(dir.File("out")));
  char* buf = nullptr;
  int32_t len = 0;
  EXPECT_FALSE(c.http->DownloadToMem(srv.WUrl("/loop").c_str(), &buf, &len));
  EXPECT_EQ(buf, nullptr);
  // An https target is refused by the next call: the partial file of this one stays closed.
  EXPECT_FALSE(c.http->DownloadFile(srv.WUrl("/secure").c_str(), dir.WFile("out").c_str()));
}

// The probe has no script, so no serving thread. It only binds an ephemeral port, reads it, then
// closes it, leaving a port that refuses connections.
TEST(HttpSocketTest, ConnectFailuresKeepTheirCodes) {
  // A port that nothing listens on.
  RawServer probe;
  ASSERT_TRUE(probe.Start(kAddr, 0, nullptr));
  uint16_t port = probe.Port();
  probe.Stop();
  std::wstring refused = L"http://127.0.3.1:" + std::to_wstring(port) + L"/x";
  TempDir dir;
  SocketClient c;
  EXPECT_FALSE(c.http->DownloadFile(refused.c_str(), dir.WFile("out").c_str()));
  // The refused connect gives no report, yet GetIpAddr already holds the address it tried.
  EXPECT_EQ(c.http->GetErrorCode(), ConnectFailed);
  EXPECT_TRUE(c.cb.calls.empty());
  EXPECT_EQ(c.http->GetIpAddr(), L"127.0.3.1");
  char* buf = nullptr;
  int32_t len = 0;
  EXPECT_FALSE(c.http->DownloadToMem(refused.c_str(), &buf, &len));
  // The in-memory path reports the same refusal as OpenFailed.
  EXPECT_EQ(c.http->GetErrorCode(), OpenFailed);
  // No host at all does not resolve (and asks no name server).
  EXPECT_FALSE(c.http->DownloadFile(L"http:///x", dir.WFile("out").c_str()));
  EXPECT_EQ(c.http->GetErrorCode(), ResolveFailed);
}

// With stop set, the only recorded report is a failure with zero total and zero downloaded. The
// code is Cancelled and the file is removed.
TEST(HttpSocketTest, StopBeforeFirstReceiveCancels) {
  RawServer srv;
  ASSERT_TRUE(srv.Start(kAddr, 0, Always(HttpResponse(200, "never read"))));
  TempDir dir;
  SocketClient c;
  c.cb.stop = true;
  EXPECT_FALSE(c.http->DownloadFile(srv.WUrl("/x").c_str(), dir.WFile("out").c_str()));
  EXPECT_EQ(c.http->GetErrorCode(), Cancelled);
  ASSERT_EQ(c.cb.calls.size(), 1u);
  EXPECT_EQ(c.cb.calls[0].state, 1);
  EXPECT_EQ(c.cb.calls[0].total, 0);
  EXPECT_EQ(c.cb.calls[0].downloaded, 0);
  EXPECT_FALSE(zk::test::FileExists(dir.File("out")));
}

// The server sends 10 of the 100 promised bytes, then goes silent. The client gives up after
// roughly 10 s with SocketFailed. Hold ends when srv stops at scope exit, so the test does not
// wait the full 15 s.
TEST(HttpSocketTest, SilentServerDuringBodyTimesOutAfterTenSeconds) {
  RawServer srv;
  ASSERT_TRUE(srv.Start(kAddr, 0, [](RawConn& c) {
    c.ReadHead();
    c.Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfirst part");
    c.Hold(15000);
  }));
  TempDir dir;
  SocketClient c;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(c.http->DownloadFile(srv.WUrl("/x").c_str(), dir.WFile("out").c_str()));
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(c.http->GetErrorCode(), SocketFailed);
  EXPECT_GE(elapsed, std::chrono::milliseconds(9500));
  EXPECT_LT(elapsed, std::chrono::milliseconds(14000));
  EXPECT_EQ(c.cb.Count(1), 1);
  EXPECT_FALSE(zk::test::FileExists(dir.File("out")));
}

}  // namespace
