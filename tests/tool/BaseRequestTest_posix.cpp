// The request classes' proxy on Linux: the desktop's settings come from the environment here
// (http_proxy, https_proxy, all_proxy), and a handler of the test program plays the proxy.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "ToolTestUtil.h"
#include "support/server/TestServer.h"
#include "tool/BaseRequest.h"

namespace {

using zk::test::TestServer;

class BaseRequestTestOnLinux : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      ::unsetenv(v);
    }
    zk::test::LogCapture::Path();
  }
};

TEST_F(BaseRequestTestOnLinux, ProxyDecisionFollowsTheEnvironment) {
  EXPECT_FALSE(CBaseRequest::IsUseProxyConnect());
  ::setenv("https_proxy", "", 1);
  EXPECT_FALSE(CBaseRequest::IsUseProxyConnect());
  ::setenv("HTTPS_PROXY", "http://127.0.3.1:3128", 1);
  EXPECT_TRUE(CBaseRequest::IsUseProxyConnect());
  ::unsetenv("HTTPS_PROXY");
  ::unsetenv("https_proxy");

  // With a proxy configured the request goes through it.
  TestServer proxy;
  ASSERT_TRUE(proxy.Start("127.0.3.1", 0));
  proxy.SetFallbackHandler([](const zk::test::Request& r) {
    zk::test::Response resp;
    resp.body = "proxied " + r.target;
    return resp;
  });
  ::setenv("http_proxy", proxy.BaseUrl().c_str(), 1);
  ::setenv("https_proxy", "http://127.0.3.1:1", 1);  // the TLS attempt fails at the proxy
  CWinHttpRequest req;
  ASSERT_TRUE(req.RequestUrl(L"http://127.0.3.19/x?y"));
  EXPECT_EQ(req.ReadAll(), "proxied http://127.0.3.19/x?y");
  ::unsetenv("http_proxy");
  ::unsetenv("https_proxy");
}

}  // namespace
