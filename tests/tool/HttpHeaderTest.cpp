// The header set, the URL split and the factory of the HTTP client family.
#include <gtest/gtest.h>

#include <string>

#include "tool/http/HttpHeader.h"
#include "tool/http/IHttpBase.h"

namespace {

struct UrlCase {
  std::string url;
  std::string host;
  std::string path;
  uint16_t port;
};

// Each row runs through both the narrow and the wide ParseUrl overload. The wide input is made by
// widening every char, which gives the same text only because all rows are ASCII.
TEST(ParseUrlTest, SplitsHostPathAndPortInBothWidths) {
  const UrlCase cases[] = {
      {"https://cdn.example.test/a/b.exe", "cdn.example.test", "/a/b.exe", 443},
      {"http://host.test:8080", "host.test", "/", 8080},
      {"host.test/file", "host.test", "/file", 80},
      // The port alone decides on TLS later: https with 8443 is plain, http with 443 is TLS.
      {"https://host.test:8443/x", "host.test", "/x", 8443},
      {"http://host.test:443/x", "host.test", "/x", 443},
      {"http://host.test/p?q=1&r=2", "host.test", "/p?q=1&r=2", 80},
      {"http://host.test:abc/x", "host.test", "/x", 0},
      // Everything up to the first scheme marker is dropped.
      {"see http://h.test/x", "h.test", "/x", 80},
      // The earliest marker counts: an http URL inside the query of an https one is not the host.
      {"https://h.test/r?u=http://o.test/x", "h.test", "/r?u=http://o.test/x", 443},
      {"", "", "/", 80},
  };
  for (const auto& c : cases) {
    std::string host, path;
    // The port starts at 1, so the "host.test:abc" row expecting 0 proves ParseUrl wrote a 0
    // rather than leaving the port alone. The empty URL shows the fallbacks: no host, path "/",
    // port 80.
    uint16_t port = 1;
    ParseUrl(c.url, host, path, port);
    EXPECT_EQ(host, c.host) << c.url;
    EXPECT_EQ(path, c.path) << c.url;
    EXPECT_EQ(port, c.port) << c.url;

    std::wstring whost, wpath;
    uint16_t wport = 1;
    ParseUrl(std::wstring(c.url.begin(), c.url.end()), whost, wpath, wport);
    EXPECT_EQ(whost, std::wstring(c.host.begin(), c.host.end())) << c.url;
    EXPECT_EQ(wpath, std::wstring(c.path.begin(), c.path.end())) << c.url;
    EXPECT_EQ(wport, c.port) << c.url;
  }
}

// Lines come out sorted by name, not in the order they were set: Host was set first yet lands
// between Connection and User-Agent. The request line carries the path, query included, as given.
TEST(HttpHeaderTest, BuildRequestWritesDefaultsInNameOrder) {
  CHttpHeader h;
  h.SetHeader("Host", "dl.test");
  h.SetPath("/setup.exe?x=1");
  EXPECT_EQ(h.BuildRequest(),
            "GET /setup.exe?x=1 HTTP/1.1\r\n"
            "Accept: */*\r\n"
            "Accept-Language: zh-CN,zh;q=0.9\r\n"
            "Connection: Keep-Alive\r\n"
            "Host: dl.test\r\n"
            "User-Agent: Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
            "Chrome/80.0.4044.92 Safari/537.36\r\n"
            "\r\n");
  // An object that never parsed a response still reports HTTP/1.1.
  EXPECT_EQ(h.Version(), "HTTP/1.1");
}

// AddHeader keeps the first value stored under a name. So the defaults that building inserts never
// replace a caller's Accept, and a later add with the same name changes nothing.
TEST(HttpHeaderTest, EarlierValuesWinOverDefaultsAndLaterAdds) {
  CHttpHeader h;
  h.AddHeader("Accept", "text/html");
  h.AddHeader("Accept", "image/png");  // name present: unchanged
  h.AddHeader("X-Empty", "");          // empty value: ignored
  h.AddHeader("", "v");                // empty name: ignored
  std::string lines = h.BuildHeaderLines();
  EXPECT_NE(lines.find("Accept: text/html\r\n"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("*/*"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("X-Empty"), std::string::npos) << lines;
  // The caller's Accept plus the Accept-Language, Connection and User-Agent defaults make four.
  // Host is not among the defaults, since none was set here.
  EXPECT_EQ(h.Headers().size(), 4u);
  // No request line and no closing blank line.
  EXPECT_EQ(lines.rfind("Accept: ", 0), 0u);
  // The last four bytes are not a blank line, so only a request build adds the terminator.
  EXPECT_NE(lines.substr(lines.size() - 4), "\r\n\r\n");
  // The defaults stay in the object once inserted.
  EXPECT_EQ(h.GetHeader("Connection"), "Keep-Alive");
}

// Names are stored as sent, case included. A repeated name keeps its first value. The split is at
// the first ": ", so "a: b" survives whole. A line without a separator is skipped, and the parse
// still succeeds.
TEST(HttpHeaderTest, ParseResponseReadsStatusLineAndFirstOfRepeatedNames) {
  CHttpHeader h;
  EXPECT_TRUE(h.ParseResponse(
      "HTTP/1.1 302 Found\r\nLocation: http://b.test/x\r\ncontent-length: 5\r\nX-Twice: one\r\nX-Twice: two\r\n"
      "X-Colon: a: b\r\nNoSeparator"));
  EXPECT_EQ(h.Version(), "HTTP/1.1");
  EXPECT_EQ(h.StatusCode(), 302);
  EXPECT_EQ(h.Reason(), "Found");
  EXPECT_EQ(h.GetHeader("Location"), "http://b.test/x");
  EXPECT_EQ(h.GetHeader("Content-Length"), "");  // lookups are case-sensitive
  EXPECT_EQ(h.GetHeader("content-length"), "5");
  EXPECT_EQ(h.GetHeader("X-Twice"), "one");
  EXPECT_EQ(h.GetHeader("X-Colon"), "a: b");
  EXPECT_FALSE(h.HasHeader("NoSeparator"));

  // The reason is everything after the code, spaces included.
  CHttpHeader reason;
  reason.ParseResponse("HTTP/1.0 404 Not Found");
  EXPECT_EQ(reason.StatusCode(), 404);
  EXPECT_EQ(reason.Reason(), "Not Found");
  EXPECT_EQ(reason.Version(), "HTTP/1.0");
}

// The raw numbers 0 to 2 each give a fresh client with zero error and HTTP codes. 3 is refused,
// and the 0x1 start value shows the out pointer is reset to null. The Socket and WinHttp
// enumerators produce objects of the matching interface.
TEST(HttpFactoryTest, CreatesEachTypeAndRefusesOthers) {
  for (int32_t type : {0, 1, 2}) {
    IHttpBase* http = nullptr;
    ASSERT_TRUE(CreateHttpInstance(&http, type)) << type;
    ASSERT_NE(http, nullptr);
    EXPECT_EQ(http->GetErrorCode(), 0);
    EXPECT_EQ(http->GetHttpCode(), 0);
    http->FreeInstance();
  }
  IHttpBase* http = reinterpret_cast<IHttpBase*>(0x1);
  EXPECT_FALSE(CreateHttpInstance(&http, 3));
  EXPECT_EQ(http, nullptr);
  IHttpBase* sock = nullptr;
  ASSERT_TRUE(CreateHttpInstance(&sock, Socket));
  EXPECT_NE(dynamic_cast<ISocketHttp*>(sock), nullptr);
  sock->FreeInstance();
  IHttpBase* winhttp = nullptr;
  ASSERT_TRUE(CreateHttpInstance(&winhttp, WinHttp));
  EXPECT_NE(dynamic_cast<IWinHttp*>(winhttp), nullptr);
  winhttp->FreeInstance();
}

}  // namespace
