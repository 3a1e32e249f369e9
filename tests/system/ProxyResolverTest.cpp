// Proxy addresses as the desktop's settings give them, and lookups through the desktop's resolver
// with the environment's settings (the variables every backend reads when the desktop has none).
#include "system/ProxyResolver.h"

#include <gtest/gtest.h>

#include <cstdlib>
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

// Per scheme, the environment's proxy for that scheme; no_proxy hosts go directly.
TEST(ProxyResolverTest, EnvironmentSettingsPerSchemeAndBypass) {
  ::setenv("http_proxy", "http://u:pw@127.0.0.9:3128", 1);
  ::setenv("https_proxy", "http://127.0.0.9:3129", 1);
  ::setenv("no_proxy", "127.0.0.21,bypass.example", 1);
  struct Case {
    const char* url;
    const char* described;
  } const cases[] = {
      {"http://127.0.0.20/file", "http://u@127.0.0.9:3128"},
      {"https://127.0.0.20/file", "http://127.0.0.9:3129"},
      {"http://127.0.0.21/file", "direct"},
      {"https://bypass.example/x", "direct"},
  };
  for (const Case& c : cases) EXPECT_EQ(zk::LookupProxy(c.url).Describe(), c.described) << c.url;
  EXPECT_EQ(zk::LookupProxy("http://127.0.0.20/").password, "pw");
  EXPECT_TRUE(zk::DesktopUsesProxy());
  for (const char* v : {"http_proxy", "https_proxy", "no_proxy"}) ::unsetenv(v);
  EXPECT_TRUE(zk::LookupProxy("http://127.0.0.20/file").direct);
  EXPECT_FALSE(zk::DesktopUsesProxy());
}

}  // namespace
