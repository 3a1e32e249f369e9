/*
 * Runs a private nginx for one test. Start writes a configuration into a fresh temporary prefix,
 * forks, and execs nginx in the foreground with that prefix. It then polls the port until nginx
 * accepts connections or the child exits. Stop sends SIGTERM, reaps the child, sends SIGKILL if
 * about two seconds pass, and deletes the prefix. The destructor and Start both call Stop, so one
 * object can be restarted. BaseUrl and ErrorLog read the options_, port_ and prefix_ that the last
 * Start set.
 */
#include "support/NginxFixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/Ports.h"
#include "support/server/TestCerts.h"

namespace zk::test {

namespace {

// One fixed path serves both the availability check and the exec in Start.
const char* const kNginx = "/usr/sbin/nginx";

}  // namespace

bool NginxAvailable() { return ::access(kNginx, X_OK) == 0; }

NginxFixture::~NginxFixture() { Stop(); }

bool NginxFixture::Start(const Options& options) {
  // Stopping first means a repeated Start leaves no earlier nginx running and no earlier prefix on
  // disk.
  Stop();
  options_ = options;
  prefix_ = MakeTempFolder("zk-nginx");
  if (prefix_.empty()) return false;
  // With port 0 in the options, FreePort binds and releases a system-chosen port on the same
  // address. A zero result means none was found.
  port_ = options.port ? options.port : FreePort(options.address);
  if (port_ == 0) return false;
  ::mkdir((prefix_ + "/logs").c_str(), 0755);
  ::mkdir((prefix_ + "/tmp").c_str(), 0755);

  // TLS is decided by the certificate alone, and keyPem is written exactly as given.
  const bool tls = !options.certPem.empty();
  std::ostringstream conf;
  conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
       << "pid " << prefix_ << "/nginx.pid;\n"
       << "error_log " << prefix_ << "/logs/error.log warn;\n"
       << "events { worker_connections 512; }\n"
       << "http {\n"
       << "  access_log off;\n"
       << "  client_body_temp_path " << prefix_ << "/tmp/body;\n"
       << "  proxy_temp_path " << prefix_ << "/tmp/proxy;\n"
       << "  fastcgi_temp_path " << prefix_ << "/tmp/fastcgi;\n"
       << "  uwsgi_temp_path " << prefix_ << "/tmp/uwsgi;\n"
       << "  scgi_temp_path " << prefix_ << "/tmp/scgi;\n"
       << "  default_type application/octet-stream;\n"
       << "  sendfile on;\n"
       << "  keepalive_requests 100000;\n"
       << "  keepalive_timeout " << (options.keepAlive ? "60s" : "0") << ";\n"
       << "  server {\n"
       << "    listen " << options.address << ":" << port_ << (tls ? " ssl" : "")
       << (options.sndbuf.empty() ? "" : " sndbuf=" + options.sndbuf) << ";\n";
  if (tls)
    conf << "    ssl_certificate " << options.certPem << ";\n"
         << "    ssl_certificate_key " << options.keyPem << ";\n";
  if (!options.limitRate.empty()) conf << "    limit_rate " << options.limitRate << ";\n";
  conf << "    root " << options.root << ";\n"
       << "    location / { }\n"
       << "  }\n"
       << "}\n";
  const std::string confPath = prefix_ + "/nginx.conf";
  {
    std::ofstream out(confPath);
    out << conf.str();
    // Checking the stream after the write catches an unwritable prefix before nginx is started on
    // a partial file.
    if (!out) return false;
  }

  const std::string errorLog = prefix_ + "/logs/error.log";
  pid_t pid = ::fork();
  if (pid < 0) return false;
  // In the child, execl returns only on failure. _exit(127) then ends the copied process without
  // running the parent's atexit handlers or flushing its streams.
  if (pid == 0) {
    ::execl(kNginx, kNginx, "-c", confPath.c_str(), "-p", prefix_.c_str(), "-e", errorLog.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  pid_ = pid;
  // Waits at most 10 s and probes every 20 ms. A connect that succeeds is taken as nginx
  // listening.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    if (CanConnect(options.address, port_)) return true;
    int status = 0;
    // WNOHANG reaps a child that has already exited, without blocking while nginx is still
    // starting.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;  // nginx gave up (bad configuration, port in use): the error log says why
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // On timeout pid_ still names the child, so a later Stop or the destructor ends it.
  return false;
}

void NginxFixture::Stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    // 200 polls of 10 ms give nginx about two seconds to exit after SIGTERM.
    for (int i = 0; i < 200; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Still running after the grace period: SIGKILL, then a blocking waitpid so the child is
    // reaped.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }
  // The prefix holds the configuration, pid file, logs and temp folders, so removing it clears
  // everything Start wrote.
  if (!prefix_.empty()) RemoveTree(prefix_);
  prefix_.clear();
}

std::string NginxFixture::BaseUrl() const {
  return std::string(options_.certPem.empty() ? "http://" : "https://") + options_.address + ":" +
         std::to_string(port_);
}

std::string NginxFixture::ErrorLog() const {
  // Reads the whole file in one go. It gives an empty string once Stop has removed the prefix.
  std::ifstream in(prefix_ + "/logs/error.log");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace zk::test
