// The request classes against canned replies on ports 80 and 443 of a loopback address, on both
// platforms (libcurl on Linux, WinHTTP on Windows): the fallback from TLS to plain HTTP for an http://
// address, the size probe and the bounded readers.
#include <gtest/gtest.h>

#include <string>

#include "RawServer.h"
#include "ToolTestUtil.h"
#include "tool/BaseRequest.h"

namespace {

using zk::test::HttpResponse;
using zk::test::RawConn;
using zk::test::RawServer;
using zk::test::TempDir;

constexpr const char* kAddr = "127.0.3.41";

// Answers one request by its path and closes: a connection the library keeps for later would hold
// the one-at-a-time server from the next request.
RawServer::Script Serve(const std::string& body) {
  return [body](RawConn& c) {
    const std::string head = c.ReadHead();
    const std::string close = "Connection: close\r\n";
    if (head.rfind("HEAD ", 0) == 0) {
      c.Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + close + "\r\n");
    } else if (head.rfind("GET /missing ", 0) == 0) {
      c.Send(HttpResponse(404, "not here", close));
    } else if (!head.empty()) {
      c.Send(HttpResponse(200, body, close));
    }
  };
}

TEST(RequestClassTest, HttpAddressFallsBackFromTlsToPort80) {
  // Port 443 answers a TLS hello with plain text, so the first attempt fails and port 80 is asked.
  RawServer notTls, plain;
  ASSERT_TRUE(notTls.Start(kAddr, 443, [](RawConn& c) {
    char hello[512];
    zk::test::raw::ReceiveSome(c.fd(), hello, sizeof(hello));
    c.Send(HttpResponse(400, "no TLS here"));
  }));
  const std::string body(5000, 'b');
  ASSERT_TRUE(plain.Start(kAddr, 80, Serve(body)));

  CWinHttpRequest size;
  size.SetVerb(L"HEAD");
  ASSERT_TRUE(size.RequestUrl(L"http://" + zk::Utf8ToWide(kAddr) + L"/setup.exe"));
  uint64_t announced = 0;
  ASSERT_TRUE(size.GetUrlFileSize(announced));
  EXPECT_EQ(announced, body.size());
  EXPECT_EQ(size.StatusCode(), 200);

  CWinHttpRequest all;
  ASSERT_TRUE(all.RequestUrl(L"http://" + zk::Utf8ToWide(kAddr) + L"/feed.json"));
  EXPECT_EQ(all.ReadAll(), body);

  // A 404 page reads like any other body; its status says what it is.
  CWinHttpRequest missing;
  ASSERT_TRUE(missing.RequestUrl(L"http://" + zk::Utf8ToWide(kAddr) + L"/missing"));
  EXPECT_EQ(missing.StatusCode(), 404);
  EXPECT_EQ(missing.ReadAll(), "not here");

  // Bounded readers: past the bound, nothing (ReadAll) or a failure (ReadToFile), and the flag.
  TempDir dir;
  struct Case {
    uint64_t bound;
    bool ok;
  } cases[] = {{0, true}, {5000, true}, {4999, false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.bound);
    CWinHttpRequest toFile;
    ASSERT_TRUE(toFile.RequestUrl(L"http://" + zk::Utf8ToWide(kAddr) + L"/picture.png"));
    bool tooLarge = true;
    EXPECT_EQ(toFile.ReadToFile(dir.WFile("picture.png"), k.bound, &tooLarge), k.ok);
    EXPECT_EQ(tooLarge, !k.ok);
    if (k.ok) {
      EXPECT_EQ(zk::test::ReadFileBytes(dir.File("picture.png")), body);
    }
    CWinHttpRequest toMemory;
    ASSERT_TRUE(toMemory.RequestUrl(L"http://" + zk::Utf8ToWide(kAddr) + L"/feed.json"));
    tooLarge = true;
    EXPECT_EQ(toMemory.ReadAll(static_cast<size_t>(k.bound), &tooLarge), k.ok ? body : "");
    EXPECT_EQ(tooLarge, !k.ok);
  }
}

// An https address is never asked over plain HTTP, whatever port 80 would answer.
TEST(RequestClassTest, HttpsAddressNeverFallsBack) {
  const char* addr = "127.0.3.42";  // tests run side by side: a port 80 of its own
  RawServer plain;
  ASSERT_TRUE(plain.Start(addr, 80, Serve("plain")));
  CWinHttpRequest req;
  EXPECT_FALSE(req.RequestUrl(L"https://" + zk::Utf8ToWide(addr) + L"/setup.exe"));
  EXPECT_EQ(plain.Connections(), 0);
}

}  // namespace
