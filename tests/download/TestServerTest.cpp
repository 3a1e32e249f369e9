// The fault-injecting test server itself: the behaviours the engine tests rely on, checked with raw
// requests so that no client under test stands between the test and the wire.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/server/TestServer.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using zk::test::Faults;
using zk::test::TestServer;

// Sends raw bytes and reads until the server closes or `until` bytes arrived.
std::string Exchange(const TestServer& srv, const std::string& request, size_t until = SIZE_MAX) {
  // A fresh io_context and blocking socket for each call make every exchange its own TCP
  // connection; the loop ends only when the server closes, reports an error, or `until` bytes have
  // arrived.
  asio::io_context ioc;
  tcp::socket s(ioc);
  s.connect(tcp::endpoint(asio::ip::make_address(srv.Address()), srv.Port()));
  asio::write(s, asio::buffer(request));
  std::string out;
  char buf[4096];
  boost::system::error_code ec;
  while (out.size() < until) {
    // read_some can return bytes together with an error such as end of file, so they are appended
    // before the error is checked.
    size_t n = s.read_some(asio::buffer(buf), ec);
    out.append(buf, n);
    if (ec) break;
  }
  return out;
}

// Every request built here asks the server to close, which is what lets Exchange read to the end;
// each header in extra must end with CRLF.
std::string Get(const std::string& target, const std::string& extra = {}) {
  return "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + extra + "\r\n";
}

// Raw requests cover whole, ranged, suffix, unsatisfiable, HEAD, redirect, handler, unknown and
// malformed cases, and the server's counters are then checked against them.
TEST(TestServer, StaticRangesHeadRedirectsAndHandlers) {
  TestServer srv;
  ASSERT_TRUE(srv.Start("127.0.1.1", 0));
  srv.AddBytes("/f", "0123456789");
  srv.AddRedirect("/r", "/f", 301);
  // The handler echoes the x-in header and the body under status 201 with the reason "Made", so a
  // handler sets the whole status line itself.
  srv.AddHandler("/h", [](const zk::test::Request& r) {
    return zk::test::Response{201, {{"X-Echo", r.Header("x-in")}}, r.body, "Made"};
  });

  struct Case {
    std::string request, expectStart, expectTail;
  } cases[] = {
      {Get("/f"), "HTTP/1.1 200 OK\r\n", "\r\n\r\n0123456789"},
      {Get("/f", "Range: bytes=2-4\r\n"), "HTTP/1.1 206 Partial Content\r\n", "\r\n\r\n234"},
      {Get("/f", "Range: bytes=7-\r\n"), "HTTP/1.1 206", "\r\n\r\n789"},
      {Get("/f", "Range: bytes=-2\r\n"), "HTTP/1.1 206", "\r\n\r\n89"},
      {Get("/f", "Range: bytes=10-\r\n"), "HTTP/1.1 416", "Content-Range: bytes */10\r\nContent-Length: 0\r\n"
                                                          "Connection: close\r\n\r\n"},
      {"HEAD /f HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 200", "Content-Length: 10\r\nConnection: close\r\n\r\n"},
      {Get("/r"), "HTTP/1.1 301 Moved Permanently\r\nLocation: /f\r\n", "\r\n\r\n"},
      {"POST /h?q=1 HTTP/1.1\r\nX-In: v\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc", "HTTP/1.1 201 Made\r\n",
       "X-Echo: v\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc"},
      {Get("/missing"), "HTTP/1.1 404", "404\n"},
      {"NONSENSE\r\n\r\n", "HTTP/1.1 400", "400\n"},
  };
  for (const auto& c : cases) {
    std::string got = Exchange(srv, c.request);
    // Only the start and the tail are compared, which leaves the headers in between free.
    EXPECT_EQ(got.compare(0, c.expectStart.size(), c.expectStart), 0) << c.request << "\n--\n" << got;
    ASSERT_GE(got.size(), c.expectTail.size()) << got;
    EXPECT_EQ(got.substr(got.size() - c.expectTail.size()), c.expectTail) << c.request << "\n--\n" << got;
  }
  // Worked: five GETs and one HEAD go to /f, giving six; the redirect is counted under /r.
  EXPECT_EQ(srv.RequestCount("/f"), 6);
  // The 416 answer to bytes=10- is not listed, nor are the unranged requests, so only the three
  // satisfied ranges appear.
  EXPECT_EQ((srv.RangesServed("/f")), (std::vector<std::string>{"bytes=2-4", "bytes=7-", "bytes=-2"}));
  // Worked: bodies of 10, 3 ("234"), 3 ("789") and 2 ("89") bytes; the 416 and the HEAD send none.
  EXPECT_EQ(srv.BodyBytesSent("/f"), 10 + 3 + 3 + 2);
  auto reqs = srv.Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].rawHead, Get("/f"));
  // Requests are kept in arrival order: 0 to 5 are /f, 6 is /r and 7 is the POST, whose recorded
  // path has no query string.
  EXPECT_EQ(reqs[7].body, "abc");
  EXPECT_EQ(reqs[7].path, "/h");
}

TEST(TestServer, AnswersExpectContinueBeforeTheBody) {
  TestServer srv;
  ASSERT_TRUE(srv.Start("127.0.1.1", 0));
  srv.AddHandler("/p", [](const zk::test::Request& r) { return zk::test::Response{200, {}, r.body, {}}; });
  asio::io_context ioc;
  tcp::socket s(ioc);
  s.connect(tcp::endpoint(asio::ip::make_address(srv.Address()), srv.Port()));
  asio::write(s, asio::buffer(std::string("POST /p HTTP/1.1\r\nContent-Length: 4\r\nExpect: 100-continue\r\n"
                                          "Connection: close\r\n\r\n")));
  // Only the interim answer may come before the body is sent, so reading stops at its blank line,
  // and exact equality shows that nothing else arrived.
  std::string got;
  char buf[512];
  while (got.find("\r\n\r\n") == std::string::npos) got.append(buf, s.read_some(asio::buffer(buf)));
  EXPECT_EQ(got, "HTTP/1.1 100 Continue\r\n\r\n");
  // The body goes only after 100 Continue; the handler's echo of it then ends the final response.
  asio::write(s, asio::buffer(std::string("body")));
  boost::system::error_code ec;
  for (;;) {
    size_t n = s.read_some(asio::buffer(buf), ec);
    got.append(buf, n);
    if (ec) break;
  }
  EXPECT_EQ(got.substr(got.size() - 4), "body");
}

TEST(TestServer, KeepAliveServesSeveralRequestsOnOneConnection) {
  TestServer srv;
  ASSERT_TRUE(srv.Start("127.0.1.1", 0));
  srv.AddBytes("/f", "abcdef");
  // Both requests are written at once; the first has no Connection header and is answered
  // keep-alive, the second asks to close, which ends Exchange.
  std::string two = "GET /f HTTP/1.1\r\nRange: bytes=0-1\r\n\r\nGET /f HTTP/1.1\r\nRange: bytes=4-5\r\nConnection: close\r\n\r\n";
  std::string got = Exchange(srv, two);
  EXPECT_NE(got.find("Connection: keep-alive\r\n\r\nab"), std::string::npos) << got;
  EXPECT_NE(got.find("Connection: close\r\n\r\nef"), std::string::npos) << got;
  // A single connection for both answers shows the second request was read from the same socket.
  EXPECT_EQ(srv.ConnectionCount(), 1);
}

TEST(TestServer, FaultsShapeTheResponse) {
  TestServer srv;
  ASSERT_TRUE(srv.Start("127.0.1.1", 0));
  std::string body(100000, 'x');
  srv.AddBytes("/f", body);

  Faults f;
  f.ignoreRange = true;
  f.omitContentLength = true;
  srv.SetRouteFaults("/f", f);
  // With the range ignored and no Content-Length, only the close marks the end of the body, which
  // is the full 100000 bytes.
  std::string got = Exchange(srv, Get("/f", "Range: bytes=5-9\r\n"));
  EXPECT_EQ(got.compare(0, 15, "HTTP/1.1 200 OK"), 0);
  EXPECT_EQ(got.find("Content-Length"), std::string::npos);
  EXPECT_EQ(got.size() - got.find("\r\n\r\n") - 4, body.size());

  f = Faults();
  f.resetAfterBytes = 1000;
  // resetTimes limits the reset to one response, as the two exchanges below trace.
  f.resetTimes = 1;
  srv.SetRouteFaults("/f", f);
  got = Exchange(srv, Get("/f"));
  EXPECT_EQ(got.size() - got.find("\r\n\r\n") - 4, 1000u);
  got = Exchange(srv, Get("/f"));  // only the first response is cut
  EXPECT_EQ(got.size() - got.find("\r\n\r\n") - 4, body.size());

  f = Faults();
  // Worked: if three requests were counted so far, the value is 5; request 4 gets 200, request 5
  // gets 404, and request 6 is again 200.
  f.failFromRequest = srv.RequestCount("/f") + 2;  // the next but one
  srv.SetRouteFaults("/f", f);
  EXPECT_EQ(Exchange(srv, Get("/f")).compare(0, 12, "HTTP/1.1 200"), 0);
  EXPECT_EQ(Exchange(srv, Get("/f")).compare(0, 12, "HTTP/1.1 404"), 0);
  EXPECT_EQ(Exchange(srv, Get("/f")).compare(0, 12, "HTTP/1.1 200"), 0);

  f = Faults();
  f.contentLengthDelta = 5;
  srv.SetRouteFaults("/f", f);
  // The header claims 5 bytes more than are sent; Exchange still returns because the server closes
  // after the 100000 real bytes.
  got = Exchange(srv, Get("/f"));
  EXPECT_NE(got.find("Content-Length: 100005\r\n"), std::string::npos);
  EXPECT_EQ(got.size() - got.find("\r\n\r\n") - 4, body.size());

  // A stalled response keeps the socket open: the head and N bytes arrive, then nothing.
  f = Faults();
  f.stallAfterBytes = 10;
  srv.SetRouteFaults("/f", f);
  asio::io_context ioc;
  tcp::socket s(ioc);
  s.connect(tcp::endpoint(asio::ip::make_address(srv.Address()), srv.Port()));
  asio::write(s, asio::buffer(Get("/f")));
  std::string part;
  char buf[4096];
  while (part.find("\r\n\r\n") == std::string::npos || part.size() - part.find("\r\n\r\n") - 4 < 10)
    part.append(buf, s.read_some(asio::buffer(buf)));
  // The loop may read past ten bytes if more were available, so equality shows the body stopped at
  // exactly ten.
  EXPECT_EQ(part.size() - part.find("\r\n\r\n") - 4, 10u);
  // A non-blocking read after a pause: would_block means the socket is open yet silent, whereas a
  // close would give end of file.
  s.non_blocking(true);
  boost::system::error_code ec;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  s.read_some(asio::buffer(buf), ec);
  EXPECT_EQ(ec, asio::error::would_block);
}

// The field's servers and middleboxes: which ranged requests get a whole 200 or another range, a HEAD
// error page, chunked and endless bodies, and a file replaced between requests.
TEST(TestServer, FieldModesMisanswerTheRequestsTheyName) {
  TestServer srv;
  ASSERT_TRUE(srv.Start("127.0.1.1", 0));
  srv.AddBytes("/f", "0123456789");
  // r24 asks for three bytes from the middle, r02 for the first three.
  const std::string r24 = "Range: bytes=2-4\r\n", r02 = "Range: bytes=0-2\r\n";

  struct Case {
    const char* what;
    Faults faults;
    // The expected string is the status line up to the bar and the body after it.
    std::vector<std::pair<std::string, std::string>> exchanges;  // request header, expected start + body
  };
  Faults first2, every3, otherFirst, otherEvery2;
  // Only ranged GETs count: the unranged second exchange gets 200 as any GET would, and the third,
  // the second ranged one, is still answered whole.
  first2.ignoreRangeFirst = 2;
  every3.ignoreRangeEvery = 3;
  otherFirst.otherRangeFirst = 2;
  // otherFirst answers a range that does not start at 0 with one from 0, and a range from 0 with
  // the bytes after it of the same length: 2-4 gives 012, and 0-2 gives 345.
  otherEvery2.otherRangeEvery = 2;
  const std::string whole = "HTTP/1.1 200 OK|0123456789", part = "HTTP/1.1 206 Partial Content|234";
  Case cases[] = {
      {"first two ranged GETs get 200", first2, {{r24, whole}, {"", whole}, {r24, whole}, {r24, part}, {r24, part}}},
      {"every third ranged GET gets 200", every3, {{r24, part}, {r24, part}, {r24, whole}, {r24, part}, {r24, part}, {r24, whole}}},
      {"another range, from 0 or after the one asked", otherFirst,
       {{r24, "HTTP/1.1 206 Partial Content|012"}, {r02, "HTTP/1.1 206 Partial Content|345"}, {r24, part}}},
      {"every second ranged GET gets another range", otherEvery2, {{r24, part}, {r24, "HTTP/1.1 206 Partial Content|012"}, {r24, part}}},
  };
  for (const auto& c : cases) {
    srv.SetRouteFaults("/f", c.faults);
    for (const auto& [header, expect] : c.exchanges) {
      const std::string got = Exchange(srv, Get("/f", header));
      const size_t bar = expect.find('|');
      EXPECT_EQ(got.substr(0, bar), expect.substr(0, bar)) << c.what << "\n" << got;
      EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), expect.substr(bar + 1)) << c.what << "\n" << got;
    }
  }
  // Another range says which one in its Content-Range.
  srv.SetRouteFaults("/f", otherFirst);
  // Setting otherFirst again restarts its count: its two wrong answers were used above, yet this
  // ranged GET gets 0-2 once more.
  EXPECT_NE(Exchange(srv, Get("/f", r24)).find("Content-Range: bytes 0-2/10\r\n"), std::string::npos);

  // HEAD gets an error page's length; GET still gets the file.
  Faults head;
  head.headErrorStatus = 405;
  srv.SetRouteFaults("/f", head);
  std::string got = Exchange(srv, "HEAD /f HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(got.rfind("HTTP/1.1 405 Method Not Allowed\r\n", 0), 0u) << got;
  EXPECT_EQ(got.find("Accept-Ranges"), std::string::npos) << got;
  EXPECT_EQ(got.find("ETag"), std::string::npos) << got;
  EXPECT_NE(got.find("Content-Length: "), std::string::npos) << got;
  // A Content-Length is sent but not the file's 10, so a client that sized the file from HEAD
  // would get the wrong size.
  EXPECT_EQ(got.find("Content-Length: 10\r\n"), std::string::npos) << got;
  EXPECT_EQ(got.substr(got.size() - 4), "\r\n\r\n") << "no body after a HEAD";
  EXPECT_EQ(Exchange(srv, Get("/f")).substr(0, 15), "HTTP/1.1 200 OK");

  // Chunked: framed body, no Content-Length, last chunk; keep-alive still possible.
  Faults chunked;
  chunked.chunked = true;
  srv.SetRouteFaults("/f", chunked);
  got = Exchange(srv, Get("/f", r24));
  EXPECT_EQ(got.find("Content-Length"), std::string::npos) << got;
  // Worked: the three-byte range becomes one chunk of size 3, then the zero-size last chunk and an
  // empty trailer.
  EXPECT_EQ(got.substr(got.find("\r\n\r\n")), "\r\n\r\n3\r\n234\r\n0\r\n\r\n") << got;

  // Endless: the content repeats past its end, up to the ceiling, then the connection is held open.
  for (bool framed : {false, true}) {
    Faults endless;
    endless.endlessBody = true;
    endless.chunked = framed;
    // Worked: 25 bytes are two copies of the ten-byte content and five bytes more; framed, they
    // are chunks of hex a (10), a and 5.
    endless.endlessCeiling = 25;
    srv.SetRouteFaults("/f", endless);
    asio::io_context ioc;
    tcp::socket s(ioc);
    s.connect(tcp::endpoint(asio::ip::make_address(srv.Address()), srv.Port()));
    asio::write(s, asio::buffer(Get("/f")));
    std::string in;
    char buf[4096];
    const std::string want = framed ? "a\r\n0123456789\r\na\r\n0123456789\r\n5\r\n01234\r\n" : "0123456789012345678901234";
    while (in.find("\r\n\r\n") == std::string::npos || in.size() - in.find("\r\n\r\n") - 4 < want.size())
      in.append(buf, s.read_some(asio::buffer(buf)));
    EXPECT_EQ(in.find("Content-Length"), std::string::npos) << in;
    EXPECT_EQ(in.substr(in.find("\r\n\r\n") + 4), want);
    // As with the stall above, would_block shows the connection held open with no last chunk and
    // no close.
    s.non_blocking(true);
    boost::system::error_code ec;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    s.read_some(asio::buffer(buf), ec);
    EXPECT_EQ(ec, asio::error::would_block) << "held open after the ceiling, no last chunk";
  }

  // A file replaced every second request: same size, other bytes, new validators.
  Faults change;
  change.changeEvery = 2;
  srv.SetRouteFaults("/f", change);
  const std::string v1 = srv.CurrentBytes("/f");
  // a and b are served before the replacement, and c gets the new bytes; b's body is read in full
  // even though the file changes during or after it.
  std::string a = Exchange(srv, Get("/f")), b = Exchange(srv, Get("/f")), c = Exchange(srv, Get("/f"));
  const std::string v2 = srv.CurrentBytes("/f");
  EXPECT_EQ(v2.size(), v1.size());
  EXPECT_NE(v2, v1);
  EXPECT_EQ(b.substr(b.find("\r\n\r\n") + 4), v1) << "a response that began keeps its bytes";
  EXPECT_EQ(c.substr(c.find("\r\n\r\n") + 4), v2);
  // Cuts from "ETag: " to the end of that header line, so the comparison covers the tag's value.
  auto etag = [](const std::string& r) { return r.substr(r.find("ETag: "), r.find("\r\n", r.find("ETag: ")) - r.find("ETag: ")); };
  EXPECT_EQ(etag(a), etag(b));
  EXPECT_NE(etag(b), etag(c));
}

TEST(TestServer, RateLimitPacesTheBody) {
  TestServer srv;
  ASSERT_TRUE(srv.Start("127.0.1.1", 0));
  srv.AddBytes("/f", std::string(40000, 'r'));
  Faults f;
  // Worked: 40000 bytes at 100000 per second take 0.4 s; with 100 ms of latency that is 500 ms,
  // and the check asks for at least 450.
  f.rateBytesPerSecond = 100000;
  f.latencyMs = 100;
  srv.SetFaults(f);
  auto t0 = std::chrono::steady_clock::now();
  std::string got = Exchange(srv, Get("/f"));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(got.size() - got.find("\r\n\r\n") - 4, 40000u);
  EXPECT_GE(ms, 100 + 350);  // 0.4 s of body at 100 kB/s after the latency
}

}  // namespace
