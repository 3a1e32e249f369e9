// The HTTP/1.1 client stream against the test server: request bytes, bodies and end of stream,
// keep-alive re-requests, redirects, HTTP errors, close, time-outs and TLS verification.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <string>

#include "download/http_stream.h"
#include "download/http_stream_proxy.h"
#include "download/multi_download.h"
#include "support/RemoteHost.h"
#include "support/server/TestCerts.h"
#include "support/server/TestServer.h"

namespace {

using boost::system::error_code;
using zk::test::Faults;
using zk::test::TestServer;

// Parses text into a ParsedUrl and records a non-fatal failure naming the text when it does not
// parse; the struct is returned either way, so the calling test goes on and fails later.
ParsedUrl Url(const std::string& text) {
  ParsedUrl u;
  EXPECT_TRUE(ParseUrl(text, u)) << text;
  return u;
}

// Reads the body to its end with reads of at most `chunk` bytes; the final error in `end`.
std::string ReadAll(boost::asio::io_context& io, http_stream& s, error_code& end, std::size_t chunk = 1000) {
  // chunk must not exceed sizeof buf (4096), or a read would overrun the buffer.
  std::string out;
  char buf[4096];
  bool done = false;
  // Each read is issued from the completion handler of the one before it, so only one read is
  // outstanding at a time.
  std::function<void()> next = [&] {
    s.AsyncReadSome(buf, chunk, [&](error_code ec, std::size_t n) {
      // Bytes are kept even when ec is set, since the last read may carry data together with its
      // end-of-stream error.
      out.append(buf, n);
      if (ec) {
        end = ec;
        done = true;
        return;
      }
      next();
    });
  };
  next();
  // Drives handlers one at a time until a read reports an error; run_one returning 0 means no work
  // is left, which also ends the loop.
  while (!done && io.run_one() > 0) {
  }
  io.restart();  // the context stops once it runs out of work
  return out;
}

// The value of "Basic <base64>" decoded; "?" when it is not one.
std::string DecodeBasic(const std::string& value) {
  static const std::string kDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Anything without the "Basic " prefix, or whose remainder is not a whole number of 4-character
  // groups, is rejected; "Basic YWxpY2U6czNjcmV0" leaves 16 characters, which is 4 groups.
  if (value.rfind("Basic ", 0) != 0 || (value.size() - 6) % 4 != 0) return "?";
  const std::string b64 = value.substr(6);
  std::string out;
  for (std::size_t i = 0; i < b64.size(); i += 4) {
    uint32_t group = 0;
    int pads = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = b64[i + k];
      const std::size_t digit = kDigits.find(c);
      // '=' is accepted only in the third or fourth place of the final group; elsewhere find()
      // gives npos and the next branch rejects it.
      if (c == '=' && i + 4 == b64.size() && k >= 2) {
        ++pads;
      } else if (digit == std::string::npos || pads > 0) {
        return "?";
      }
      // Padding adds zero bits, so every group holds 24 bits: "YQ==" gives 24<<18 | 16<<12, whose
      // top byte is 97, 'a'.
      group = group << 6 | static_cast<uint32_t>(c == '=' ? 0 : digit);
    }
    // One '=' drops the third byte of the group and two drop the last two, so "YWxp" yields three
    // bytes and "YQ==" only one.
    out += static_cast<char>(group >> 16);
    if (pads < 2) out += static_cast<char>(group >> 8 & 0xff);
    if (pads < 1) out += static_cast<char>(group & 0xff);
  }
  return out;
}

// The proxy's Basic credentials for every length of user and password: base64 works on groups of
// three bytes, so each remainder (and the buffer it needs) is met. Run under AddressSanitizer, an
// encoding buffer sized short is seen even where the value still comes out right.
TEST(HttpStreamProxy, BasicCredentialsOfEveryLength) {
  zk::ProxyRoute route;
  route.direct = false;
  route.scheme = "http";
  route.host = "127.0.0.1";
  route.port = 3128;
  route.user = "alice";
  route.password = "s3cret";
  // A fixed value checks the encoding itself; the loop below checks only that the value decodes
  // back.
  EXPECT_EQ(ProxyAuthorization(route), "Basic YWxpY2U6czNjcmV0");
  // The alphabet mixes multi-byte UTF-8, ':', '%', '@', a space and a control byte, so the encoder
  // must treat both fields as raw bytes.
  const std::string chars = "a\xC3\xA9:%@ 0\x01~";
  // userLen starts at 1 because an empty user yields no header at all.
  for (std::size_t userLen = 1; userLen <= 8; ++userLen) {
    for (std::size_t passwordLen = 0; passwordLen <= 8; ++passwordLen) {
      route.user.clear();
      route.password.clear();
      // Offsetting each index by the other field's length gives every pair of lengths different
      // contents.
      for (std::size_t i = 0; i < userLen; ++i) route.user += chars[(i * 3 + passwordLen) % chars.size()];
      for (std::size_t i = 0; i < passwordLen; ++i) route.password += chars[(i * 5 + userLen) % chars.size()];
      SCOPED_TRACE(std::to_string(userLen) + " + " + std::to_string(passwordLen));
      const std::string value = ProxyAuthorization(route);
      // 6 counts "Basic " and 4 counts each started group of three bytes of "user:password": 1 and
      // 0 give 2 bytes, so 10 characters; 8 and 8 give 17 bytes, so 30.
      EXPECT_EQ(value.size(), 6 + 4 * ((userLen + 1 + passwordLen + 2) / 3));
      EXPECT_EQ(DecodeBasic(value), route.user + ":" + route.password);
    }
  }
  route.user.clear();
  route.password = "s3cret";
  EXPECT_EQ(ProxyAuthorization(route), "") << "no user, no credentials";
  route.user = "alice";
  route.direct = true;
  EXPECT_EQ(ProxyAuthorization(route), "") << "no proxy, no credentials";
}

TEST(HttpStream, SendsTheDefaultHeadersAndReadsToEndOfStream) {
  TestServer srv;
  // Port 0 lets the server pick a free port; BaseUrl() and Port() report the one it chose.
  ASSERT_TRUE(srv.Start("127.0.1.10", 0));
  const std::string body(10000, 'b');
  srv.AddBytes("/a", body);
  boost::asio::io_context io;
  auto s = std::make_shared<http_stream>(io);
  // These headers must follow Accept and User-Agent in the order given, which the check below
  // compares exactly.
  s->SetRequestHeaders({{"Range", "bytes=0-"}, {"Connection", "keep-alive"}});
  ASSERT_FALSE(s->Open(Url(srv.BaseUrl() + "/a?x=1")));
  // The Range header makes the server answer 206 with a Content-Range.
  EXPECT_EQ(s->StatusText(), "206");
  // Lowercase here and mixed case below: header names are looked up without regard to case.
  EXPECT_EQ(s->ResponseHeader("content-range"), "bytes 0-9999/10000");
  EXPECT_EQ(s->ContentLength(), 10000);
  EXPECT_FALSE(s->Redirected());

  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The request line, Host, and the other headers in this order and nothing else (WinHTTP writes Host
  // last, Beast first).
  EXPECT_EQ(reqs[0].rawHead.substr(0, reqs[0].rawHead.find("\r\n")), "GET /a?x=1 HTTP/1.1");
  EXPECT_EQ(reqs[0].Header("Host"), "127.0.1.10:" + std::to_string(srv.Port()));
  zk::test::HeaderList others;
  for (const auto& h : reqs[0].headers)
    if (h.first != "Host") others.push_back(h);
  const zk::test::HeaderList expected = {
      {"Accept", "text/html, application/xhtml+xml, */*"},
      {"User-Agent", "Mozilla/5.0 (Windows NT 6.1; Trident/7.0; rv:11.0) like Gecko"},
      {"Range", "bytes=0-"},
      {"Connection", "keep-alive"}};
  EXPECT_EQ(others, expected) << reqs[0].rawHead;

  error_code end;
  // EXPECT_TRUE on == keeps a failure from printing both 10000-byte strings.
  EXPECT_TRUE(ReadAll(io, *s, end) == body);
  EXPECT_EQ(end, boost::asio::error::eof);

  // A new request on the same connection, with new headers and a fresh parser.
  s->SetRequestHeaders({{"Range", "bytes=5-9"}, {"Connection", "keep-alive"}});
  // would_block marks "not completed yet"; the handler overwrites it with the real result.
  error_code sent = boost::asio::error::would_block;
  s->AsyncRequest([&](error_code ec) { sent = ec; });
  while (sent == boost::asio::error::would_block && io.run_one() > 0) {
  }
  io.restart();
  ASSERT_FALSE(sent) << sent.message();
  EXPECT_EQ(s->ResponseHeader("Content-Range"), "bytes 5-9/10000");
  // bytes=5-9 is inclusive, so 5 bytes.
  EXPECT_EQ(ReadAll(io, *s, end), "bbbbb");
  // One connection for both requests shows the keep-alive connection was reused.
  EXPECT_EQ(srv.ConnectionCount(), 1);
}

TEST(HttpStream, CloseDelimitedBodyEndsAtConnectionClose) {
  TestServer srv;
  ASSERT_TRUE(srv.Start("127.0.1.10", 0));
  srv.AddBytes("/a", std::string(50000, 'c'));
  Faults f;
  // Without Content-Length the body ends only when the server closes the connection, which the
  // reader must take as eof.
  f.omitContentLength = true;
  srv.SetFaults(f);
  boost::asio::io_context io;
  http_stream s(io);
  ASSERT_FALSE(s.Open(Url(srv.BaseUrl() + "/a")));
  EXPECT_FALSE(s.HasContentLength());
  error_code end;
  EXPECT_EQ(ReadAll(io, s, end, 2048).size(), 50000u);
  EXPECT_EQ(end, boost::asio::error::eof);
}

TEST(HttpStream, RedirectsAndStatusErrors) {
  TestServer srv;
  ASSERT_TRUE(srv.Start("127.0.1.11", 0));
  srv.AddBytes("/file", "x");
  // /r5 -> /r4 -> ... -> /r1 -> /file; hops alternate absolute and relative locations.
  srv.AddRedirect("/r1", "file", 302);
  // Odd i gets a relative location and even i an absolute one, so each chain mixes both; "file"
  // from /r1 resolves to /file.
  for (int i = 2; i <= 6; ++i)
    srv.AddRedirect("/r" + std::to_string(i),
                    i % 2 ? "/r" + std::to_string(i - 1) : srv.BaseUrl() + "/r" + std::to_string(i - 1), 301);
  // An empty Location cannot be followed and must give bad_redirect.
  srv.AddRedirect("/nowhere", "", 302);
  srv.AddBytes("/denied", "no");
  Faults denied;
  denied.failFromRequest = 1;
  denied.failCount = -1;
  denied.failStatus = 403;
  srv.SetRouteFaults("/denied", denied);

  struct Case {
    std::string path;
    int limit;
    int status;  // HTTP status error expected, 0: none
    error_code other;
    std::string finalPath;
  } cases[] = {
      {"/r5", 5, 0, {}, "/file"},
      {"/r6", 5, 0, make_error_code(http_stream_errc::too_many_redirects), ""},
      {"/r1", 0, 302, {}, ""},
      {"/nowhere", 5, 0, make_error_code(http_stream_errc::bad_redirect), ""},
      {"/missing", 5, 404, {}, ""},
      {"/denied", 5, 403, {}, ""},
  };
  // Each case gets its own io_context and stream, so no connection or redirect state carries over.
  for (const auto& c : cases) {
    boost::asio::io_context io;
    http_stream s(io);
    s.SetRedirectLimit(c.limit);
    error_code ec = s.Open(Url(srv.BaseUrl() + c.path));
    // HttpStatusOf gives 0 for errors that are not HTTP statuses, as the redirect cases expect.
    EXPECT_EQ(HttpStatusOf(ec), c.status) << c.path << ": " << ec.message();
    if (!c.status) {
      EXPECT_EQ(ec, c.other) << c.path << ": " << ec.message();
    }
    if (!c.finalPath.empty()) {
      ASSERT_TRUE(s.Redirected());
      EXPECT_EQ(s.RedirectLocation().ToString(), srv.BaseUrl() + c.finalPath);
    }
  }
}

TEST(HttpStream, CloseCompletesPendingOperationsAndOpenTimesOut) {
  TestServer srv;
  ASSERT_TRUE(srv.Start("127.0.1.12", 0));
  srv.AddBytes("/stall", std::string(100000, 's'));
  srv.AddBytes("/silent", "x");
  Faults stall;
  // The server sends 100 body bytes and then nothing more, leaving a read pending.
  stall.stallAfterBytes = 100;
  srv.SetRouteFaults("/stall", stall);
  Faults silent;
  silent.silent = true;
  srv.SetRouteFaults("/silent", silent);

  boost::asio::io_context io;
  http_stream s(io);
  ASSERT_FALSE(s.Open(Url(srv.BaseUrl() + "/stall")));
  char buf[2048];
  std::size_t got = 0;
  error_code readEc;
  int calls = 0;
  std::function<void()> next = [&] {
    s.AsyncReadSome(buf, sizeof buf, [&](error_code ec, std::size_t n) {
      ++calls;
      got += n;
      readEc = ec;
      // A read is re-armed only on success, so the error from Close ends the chain.
      if (!ec) next();
    });
  };
  next();
  boost::asio::steady_timer later(io, std::chrono::milliseconds(200));
  later.async_wait([&](error_code) { s.Close(); });
  // run() returns only when no work is left, so it finishes only if Close completes the pending
  // read.
  io.run();
  EXPECT_EQ(got, 100u);
  EXPECT_TRUE(readEc);
  EXPECT_FALSE(s.IsOpen());

  // The earlier run() left the context stopped; without restart the next Open could not run its
  // handlers.
  io.restart();
  http_stream quiet(io);
  quiet.SetOpenTimeout(1);
  EXPECT_EQ(quiet.Open(Url(srv.BaseUrl() + "/silent")), make_error_code(http_stream_errc::timed_out));
}

class HttpStreamTls : public ::testing::Test {
 protected:
  // One CA for the whole suite; its bundle is written and trusted, so certificates it issues pass
  // verification.
  static void SetUpTestSuite() {
    dir_ = zk::test::MakeTempFolder("zk-tls");
    ASSERT_TRUE(ca_.Create(dir_ + "/ca"));
    ASSERT_TRUE(zk::test::WriteCaBundle(dir_ + "/bundle.pem", {ca_.CertPath()}));
    ASSERT_TRUE(zk::test::TrustCaBundle(dir_ + "/bundle.pem"));
  }
  static void TearDownTestSuite() { zk::test::RemoveTree(dir_); }

  static std::string dir_;
  static zk::test::TestCa ca_;
};
// Out-of-class definitions of the static members the fixture uses.
std::string HttpStreamTls::dir_;
zk::test::TestCa HttpStreamTls::ca_;

TEST_F(HttpStreamTls, VerifiesChainValidityAndIpAddress) {
  zk::test::TestCa stranger;
  ASSERT_TRUE(stranger.Create(dir_ + "/stranger"));
  zk::test::CertFiles good, wrongHost, expired, unknownCa;
  ASSERT_TRUE(ca_.Issue(dir_ + "/good", {"127.0.1.13"}, good));
  // Neither name matches the address the server listens on.
  ASSERT_TRUE(ca_.Issue(dir_ + "/wrong", {"127.0.1.99", "zorkan.test"}, wrongHost));
  ASSERT_TRUE(ca_.Issue(dir_ + "/expired", {"127.0.1.13"}, expired, -30, -1));
  ASSERT_TRUE(stranger.Issue(dir_ + "/unknown", {"127.0.1.13"}, unknownCa));

  struct {
    const char* name;
    zk::test::CertFiles cert;
    bool ok;
  } cases[] = {{"good", good, true}, {"wrong host", wrongHost, false}, {"expired", expired, false},
               {"unknown CA", unknownCa, false}};
  for (const auto& c : cases) {
    TestServer srv;
    ASSERT_TRUE(srv.Start("127.0.1.13", 0, c.cert.certPath, c.cert.keyPath));
    srv.AddBytes("/a", "secret");
    boost::asio::io_context io;
    http_stream s(io);
    s.SetVerifyCertificate(false);  // has no effect: verification stays on
    error_code ec = s.Open(Url(srv.BaseUrl() + "/a"));
    EXPECT_EQ(!ec, c.ok) << c.name << ": " << ec.message();
    if (c.ok) {
      error_code end;
      EXPECT_EQ(ReadAll(io, s, end), "secret");
    } else {
      // A rejected handshake means the request is never sent, so the server counts none.
      EXPECT_EQ(srv.RequestCount("/a"), 0) << c.name;
    }
  }
}

}  // namespace

namespace {

// A redirect may move a download onto TLS, never off it: a plain request would go to whoever
// answers on the path, so none is ever sent, even in a chain that started on plain HTTP.
TEST_F(HttpStreamTls, RefusesARedirectFromHttpsToAnotherScheme) {
  zk::test::CertFiles cert;
  ASSERT_TRUE(ca_.Issue(dir_ + "/redirect", {"127.0.1.14"}, cert));
  // Both servers share one address on different ports, so only scheme and port differ between
  // them.
  TestServer plain, tls;
  ASSERT_TRUE(plain.Start("127.0.1.14", 0));
  ASSERT_TRUE(tls.Start("127.0.1.14", 0, cert.certPath, cert.keyPath));
  plain.AddBytes("/file", "plain bytes");
  tls.AddBytes("/file", "tls bytes");
  tls.AddRedirect("/down", plain.BaseUrl() + "/file", 302);
  tls.AddRedirect("/down-301", plain.BaseUrl() + "/file", 301);
  tls.AddRedirect("/other-scheme", "ftp://127.0.1.14/file", 302);
  // A relative location on the TLS server stays on TLS and is allowed.
  tls.AddRedirect("/relative", "/file", 302);
  plain.AddRedirect("/up", tls.BaseUrl() + "/file", 302);
  // This chain starts on plain HTTP, goes up to TLS and then is sent back down, which must still
  // be refused.
  plain.AddRedirect("/up-then-down", tls.BaseUrl() + "/down", 302);

  struct Case {
    std::string url;
    bool ok;
  } cases[] = {
      {tls.BaseUrl() + "/down", false},
      {tls.BaseUrl() + "/down-301", false},
      {tls.BaseUrl() + "/other-scheme", false},
      {plain.BaseUrl() + "/up-then-down", false},
      {tls.BaseUrl() + "/relative", true},
      {plain.BaseUrl() + "/up", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    boost::asio::io_context io;
    http_stream s(io);
    error_code ec = s.Open(Url(c.url));
    if (c.ok) {
      ASSERT_FALSE(ec) << ec.message();
      error_code end;
      EXPECT_EQ(ReadAll(io, s, end), "tls bytes");
    } else {
      EXPECT_EQ(ec, make_error_code(http_stream_errc::insecure_redirect)) << ec.message();
    }
  }
  // Across all cases no request for the plain server's /file was ever made.
  EXPECT_EQ(plain.RequestCount("/file"), 0);
}

}  // namespace
