// Lookups through the desktop's resolver with the environment's settings (the variables every
// backend reads when the desktop has none).
#include <gtest/gtest.h>

#include <cstdlib>

#include "system/ProxyResolver.h"

namespace {

// Per scheme, the environment's proxy for that scheme; no_proxy hosts go directly.
TEST(ProxyResolverOnLinux, EnvironmentSettingsPerSchemeAndBypass) {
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
