/*
 * Runs a private tinyproxy process for proxy tests. Start writes a configuration and an empty log
 * into a fresh temporary folder, then forks and execs the binary in the foreground, and polls
 * until the chosen port accepts connections. pid_ and dir_ are the state that Stop undoes: it ends
 * the process and removes the folder. Start calls Stop first, so one fixture can be restarted. Log
 * and Requests only read the log file in that folder.
 */
#include "support/TinyproxyFixture.h"

#include <signal.h>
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
const char* const kTinyproxy = "/usr/bin/tinyproxy";
}  // namespace

bool TinyproxyAvailable() { return ::access(kTinyproxy, X_OK) == 0; }

TinyproxyFixture::~TinyproxyFixture() { Stop(); }

bool TinyproxyFixture::Start(const std::string& address, const std::string& user, const std::string& password) {
  Stop();
  address_ = address;
  dir_ = MakeTempFolder("zk-tinyproxy");
  if (dir_.empty()) return false;
  port_ = FreePort(address);
  if (port_ == 0) return false;
  const std::string confPath = dir_ + "/tinyproxy.conf";
  {
    std::ofstream conf(confPath);
    conf << "Port " << port_ << "\n"
         << "Listen " << address << "\n"
         << "Timeout 30\n"
         << "LogFile \"" << dir_ << "/tinyproxy.log\"\n"
         << "LogLevel Connect\n"
         << "MaxClients 64\n"
         << "Allow 127.0.0.0/8\n";
    if (!user.empty()) conf << "BasicAuth " << user << " " << password << "\n";
    if (!conf) return false;
  }
  // Present from the start, so that Log() reads an empty text before the proxy's first line.
  std::ofstream(dir_ + "/tinyproxy.log").close();
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::execl(kTinyproxy, kTinyproxy, "-d", "-c", confPath.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  pid_ = pid;
  // Polls every 20 ms for up to 10 s. A child that exits first, such as one whose exec failed with
  // status 127, makes Start return false. A timeout leaves pid_ set, so Stop still kills the
  // process.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    if (CanConnect(address, port_)) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;  // it gave up (bad configuration, port taken): the log says why
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void TinyproxyFixture::Stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    // Allows up to 200 checks 10 ms apart, about 2 s in all, for SIGTERM to work before falling
    // back to SIGKILL.
    for (int i = 0; i < 200 && pid_ > 0; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) pid_ = -1;
      else std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }
  if (!dir_.empty()) RemoveTree(dir_);
  dir_.clear();
}

std::string TinyproxyFixture::Url(const std::string& user, const std::string& password) const {
  return "http://" + (user.empty() ? std::string() : user + ":" + password + "@") + address_ + ":" +
         std::to_string(port_);
}

std::string TinyproxyFixture::Log() const {
  std::ifstream in(dir_ + "/tinyproxy.log");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string TinyproxyFixture::Requests() const {
  std::istringstream in(Log());
  std::string line;
  std::string out;
  const std::string mark = "]: Request (file descriptor ";
  while (std::getline(in, line)) {
    size_t at = line.find(mark);
    if (at == std::string::npos) continue;
    size_t colon = line.find("): ", at);
    if (colon != std::string::npos) out += line.substr(colon + 3) + "\n";
  }
  return out;
}

}  // namespace zk::test
