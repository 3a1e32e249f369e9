// nginx as a real third-party peer for tests: started in the foreground with a temporary
// configuration and prefix ("nginx -c <conf> -p <prefix>", master_process off, its own pid and
// logs), never the system service. Serves a folder of static files with byte ranges and
// keep-alive, optionally over TLS, optionally with limit_rate and a small send buffer.
//
//   zk::test::NginxFixture nginx;
//   zk::test::NginxFixture::Options o;
//   o.address = "127.0.1.20"; o.port = 8443; o.root = dir; o.certPem = c.certPath; o.keyPem = c.keyPath;
//   ASSERT_TRUE(nginx.Start(o)) << nginx.ErrorLog();
//   url = nginx.BaseUrl() + "/big.bin";
//
// Start() waits until the port accepts connections (at most 10 s). The destructor stops nginx
// (SIGTERM, then SIGKILL) and removes the temporary prefix.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace zk::test {

class NginxFixture {
 public:
  struct Options {
    std::string address = "127.0.0.1";
    uint16_t port = 0;      // 0: a free port is picked
    std::string root;       // folder served at "/"
    std::string certPem;    // with keyPem: TLS
    std::string keyPem;
    bool keepAlive = true;  // false: keepalive_timeout 0
    std::string limitRate;  // e.g. "2m" (per request); empty: none
    std::string sndbuf;     // e.g. "32k" on the listen socket; empty: system default
  };

  NginxFixture() = default;
  ~NginxFixture();
  NginxFixture(const NginxFixture&) = delete;
  NginxFixture& operator=(const NginxFixture&) = delete;

  bool Start(const Options& options);
  void Stop();
  uint16_t Port() const { return port_; }
  std::string BaseUrl() const;
  std::string ErrorLog() const;  // the error log's contents (for failure messages)

 private:
  Options options_;
  std::string prefix_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// Whether an nginx binary is installed (tests skip without it).
bool NginxAvailable();

}  // namespace zk::test
