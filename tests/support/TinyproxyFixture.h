// tinyproxy as a real third-party HTTP proxy for tests: started in the foreground ("tinyproxy -d
// -c <conf>") with a temporary configuration on a loopback address, its own log file, optionally
// with basic authentication; never the system service.
//
//   zk::test::TinyproxyFixture proxy;
//   ASSERT_TRUE(proxy.Start("127.0.5.9", "alice", "s3cret")) << proxy.Log();
//   setenv("http_proxy", proxy.Url("alice", "s3cret").c_str(), 1);
//   ... EXPECT_NE(proxy.Log().find("CONNECT 127.0.5.1:443"), std::string::npos);
//
// Start() waits until the port accepts connections (at most 10 s). Stop() and the destructor end
// the proxy by its pid (SIGTERM, then SIGKILL) and remove the temporary folder.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace zk::test {

class TinyproxyFixture {
 public:
  TinyproxyFixture() = default;
  ~TinyproxyFixture();
  TinyproxyFixture(const TinyproxyFixture&) = delete;
  TinyproxyFixture& operator=(const TinyproxyFixture&) = delete;

  // user empty: no authentication.
  bool Start(const std::string& address, const std::string& user = "", const std::string& password = "");
  void Stop();
  uint16_t Port() const { return port_; }
  // "http://[user:password@]address:port"
  std::string Url(const std::string& user = "", const std::string& password = "") const;
  // The request lines the proxy logged ("GET http://... HTTP/1.1", "CONNECT host:443 HTTP/1.1"), one a line.
  std::string Requests() const;
  std::string Log() const;  // the whole log (for failure messages)

 private:
  std::string address_;
  std::string dir_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// Whether a tinyproxy binary is installed (tests skip without it).
bool TinyproxyAvailable();

}  // namespace zk::test
