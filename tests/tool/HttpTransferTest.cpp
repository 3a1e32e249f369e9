// The transfer layer's own text handling, the same on every platform.
#include "tool/http/HttpTransfer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(HttpTransferTest, HeaderLinesAndRequestUrls) {
  EXPECT_EQ(zk::http::MergeHeaderLines("Accept: */*\r\nUser-Agent: a\r\n", "accept: text/html\r\nbogus\r\nX: 1"),
            (std::vector<std::string>{"User-Agent: a", "accept: text/html", "X: 1"}));
  std::string url;
  // The scheme is the caller's, whatever the port says.
  const struct {
    bool tls;
    uint16_t port;
    const char* url;
  } cases[] = {
      {true, 443, "https://h.test:443/p?q"},
      {true, 8443, "https://h.test:8443/p?q"},
      {false, 8443, "http://h.test:8443/p?q"},
      {false, 443, "http://h.test:443/p?q"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(zk::http::MakeRequestUrl(c.tls, "h.test", c.port, "/p?q", url));
    EXPECT_EQ(url, c.url);
  }
  for (const char* bad : {"", "user@h.test", "h.test/x", "h test", "[::1]"}) {
    EXPECT_FALSE(zk::http::MakeRequestUrl(false, bad, 80, "/", url)) << bad;
  }
}

}  // namespace
