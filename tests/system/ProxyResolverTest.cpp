// Proxy addresses as the desktop's settings give them, and the proxy lists of the Windows settings.
#include "system/ProxyResolver.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ProxyAddressTest, ParsesTheSettingsForms) {
  struct Case {
    const char* address;
    bool ok;
    const char* described;  // Describe() of the route
    const char* password;
  };
  const Case cases[] = {
      {"direct://", true, "direct", ""},
      {"http://127.0.0.9:3128", true, "http://127.0.0.9:3128", ""},
      {"http://proxy.example", true, "http://proxy.example:80", ""},
      {"HTTP://alice:s%40cret@proxy.example:8080/", true, "http://alice@proxy.example:8080", "s@cret"},
      {"http://[::1]:3128", true, "http://[::1]:3128", ""},
      {"socks://10.0.0.1", true, "socks5://10.0.0.1:1080", ""},
      {"socks5://u:p@10.0.0.1:9050", true, "socks5://u@10.0.0.1:9050", "p"},
      {"ftp://10.0.0.1:21", false, "", ""},
      {"http://", false, "", ""},
      {"not a proxy", false, "", ""},
      {"", false, "", ""},
  };
  for (const Case& c : cases) {
    zk::ProxyRoute r;
    r.host = "untouched";
    EXPECT_EQ(zk::ParseProxyAddress(c.address, r), c.ok) << c.address;
    if (!c.ok) {
      EXPECT_EQ(r.host, "untouched") << c.address;
      continue;
    }
    EXPECT_EQ(r.Describe(), c.described) << c.address;
    EXPECT_EQ(r.password, c.password) << c.address;
    EXPECT_EQ(r.Describe().find(c.password[0] ? c.password : "\x01"), std::string::npos) << c.address;
  }
}

// The Windows settings' proxy and bypass lists, as the Internet settings and WinHTTP give them.
TEST(ProxyListTest, PicksTheEntryForTheSchemeUnlessBypassed) {
  struct Case {
    const char* proxies;
    const char* bypass;
    const char* url;
    const char* described;
  } const cases[] = {
      {"127.0.0.9:3128", "", "https://example.test/x", "http://127.0.0.9:3128"},
      {"proxy.test", "", "http://example.test/", "http://proxy.test:80"},
      {"http=127.0.0.9:3128;https=127.0.0.9:3129", "", "https://example.test/", "http://127.0.0.9:3129"},
      {"http=127.0.0.9:3128; https=127.0.0.9:3129", "", "http://example.test/", "http://127.0.0.9:3128"},
      {"ftp=127.0.0.9:21", "", "http://example.test/", "direct"},
      {"socks=127.0.0.9:1080", "", "https://example.test/", "socks4://127.0.0.9:1080"},
      {"socks=127.0.0.9:1080;127.0.0.9:3128", "", "https://example.test/", "http://127.0.0.9:3128"},
      {"https://u:p@127.0.0.9:3129", "", "https://example.test/", "https://u@127.0.0.9:3129"},
      {"127.0.0.9:3128", "<local>", "http://intranet/", "direct"},
      {"127.0.0.9:3128", "<local>", "http://example.test/", "http://127.0.0.9:3128"},
      {"127.0.0.9:3128", "*.Example.TEST;10.*", "http://www.example.test/", "direct"},
      {"127.0.0.9:3128", "*.example.test;10.*", "http://10.1.2.3:8080/", "direct"},
      {"127.0.0.9:3128", "*.example.test", "http://example.test/", "http://127.0.0.9:3128"},
      {"127.0.0.9:3128", "example.test:8080", "http://example.test:8080/", "direct"},
      {"", "", "http://example.test/", "direct"},
      {"bad:port:here", "", "http://example.test/", "direct"},
      {"127.0.0.9:3128", "", "not a url", "direct"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(zk::RouteFromProxyList(c.proxies, c.bypass, c.url).Describe(), c.described)
        << c.proxies << " | " << c.bypass << " | " << c.url;
}

}  // namespace
