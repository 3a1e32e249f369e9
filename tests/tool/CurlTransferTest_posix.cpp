// The libcurl transfer under the library clients: the body is held in a bounded buffer however
// fast the server sends and however slowly the caller reads.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/server/TestServer.h"
#include "tool/http/CurlTransfer.h"

namespace {

TEST(CurlTransferTestOnLinux, SlowReaderKeepsTheBufferBounded) {
  zk::test::TestServer srv;
  ASSERT_TRUE(srv.Start("127.0.3.1", 0));
  std::string body;
  for (int i = 0; body.size() < (4u << 20); ++i) body += std::to_string(i) + ";";
  srv.AddBytes("/big", body);

  zk::http::TransferOptions o;
  o.url = srv.BaseUrl() + "/big";
  o.proxy = zk::http::ProxyMode::kNone;
  zk::http::CurlTransfer t;
  ASSERT_TRUE(t.Start(o));
  EXPECT_EQ(t.Status(), 200);
  std::string length;
  ASSERT_TRUE(t.Header("content-length", length));
  EXPECT_EQ(length, std::to_string(body.size()));

  std::string got;
  size_t largest = 0;
  char chunk[1000];
  for (;;) {
    long long ready = t.Available();
    ASSERT_GE(ready, 0);
    if (ready == 0) break;
    largest = std::max(largest, static_cast<size_t>(ready));
    long long n = t.Read(chunk, sizeof(chunk));
    ASSERT_GT(n, 0);
    got.append(chunk, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, body);
  EXPECT_LE(largest, zk::http::CurlTransfer::kMaxBuffered + CURL_MAX_WRITE_SIZE);
  EXPECT_EQ(t.Read(chunk, sizeof(chunk)), 0);  // the end stays the end
  EXPECT_EQ(t.Result(), CURLE_OK);
}

// Found by fuzzing: a bare CR inside a header line ("Location: /b\rimage/png") was kept in the value,
// so a redirect target could carry a line break. Such headers are dropped; the others stay.
TEST(CurlTransferTestOnLinux, HeadersWithALineBreakInsideAreDropped) {
  zk::http::CurlTransfer t;
  for (std::string line : std::vector<std::string>{"HTTP/1.1 302 Found\r\n", "Location: /b\rimage/png\r\n",
                                                   "X-A: one\r\n", std::string("X-B: t\0wo\r\n", 11),
                                                   "X-C:  three \r\n", "\r\n"}) {
    EXPECT_EQ(zk::http::CurlTransfer::OnHeader(&line[0], 1, line.size(), &t), line.size());
  }
  EXPECT_EQ(t.Status(), 302);
  EXPECT_EQ(t.Headers(), (std::vector<std::pair<std::string, std::string>>{{"X-A", "one"}, {"X-C", "three"}}));
}

}  // namespace
