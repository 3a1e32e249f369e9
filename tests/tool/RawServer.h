// A tiny loopback server that answers with exact bytes, for tests where the wire format is the
// point (split headers, missing lengths, silence, several requests on one connection).
//
// Connections are served one at a time on the server's thread by the test's script. The script
// reads request heads and sends whatever bytes it wants; the connection closes when it returns.
//
// The same on Linux and Windows: the few socket calls differ by name only (shimmed below).
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zk::test {

namespace raw {
#ifdef _WIN32
using Socket = SOCKET;
constexpr Socket kNoSocket = INVALID_SOCKET;
inline void CloseSocket(Socket s) { ::closesocket(s); }
inline int Poll(pollfd* p, int n, int ms) { return ::WSAPoll(p, static_cast<ULONG>(n), ms); }
inline long SendSome(Socket s, const char* data, size_t size) { return ::send(s, data, static_cast<int>(size), 0); }
inline long ReceiveSome(Socket s, char* data, size_t size) { return ::recv(s, data, static_cast<int>(size), 0); }
inline Socket NewSocket() {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started ? ::socket(AF_INET, SOCK_STREAM, 0) : kNoSocket;
}
inline Socket Accept(Socket s) { return ::accept(s, nullptr, nullptr); }
#else
using Socket = int;
constexpr Socket kNoSocket = -1;
inline void CloseSocket(Socket s) { ::close(s); }
inline int Poll(pollfd* p, int n, int ms) { return ::poll(p, static_cast<nfds_t>(n), ms); }
inline long SendSome(Socket s, const char* data, size_t size) { return ::send(s, data, size, MSG_NOSIGNAL); }
inline long ReceiveSome(Socket s, char* data, size_t size) { return ::recv(s, data, size, 0); }
inline Socket NewSocket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }
inline Socket Accept(Socket s) { return ::accept4(s, nullptr, nullptr, SOCK_CLOEXEC); }
#endif
}  // namespace raw

class RawServer;

class RawConn {
 public:
  RawConn(raw::Socket fd, RawServer* server) : fd_(fd), server_(server) {}
  // Reads up to and including the blank line that ends a request head; "" when the peer closed.
  inline std::string ReadHead();
  void Send(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      long n = raw::SendSome(fd_, bytes.data() + off, bytes.size() - off);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }
  // Reads `size` bytes after the head (a request body); fewer when the peer closes first.
  inline std::string ReadBody(size_t size);
  // Holds the connection open without answering until ms pass or the server stops.
  inline void Hold(int ms);
  raw::Socket fd() const { return fd_; }

 private:
  raw::Socket fd_;
  RawServer* server_;
  std::string extra_;
};

class RawServer {
 public:
  using Script = std::function<void(RawConn&)>;

  ~RawServer() { Stop(); }

  // Binds address:port (0 = ephemeral) and serves every connection with script.
  bool Start(const std::string& address, uint16_t port, Script script, int backlog = 16) {
    script_ = std::move(script);
    listen_ = raw::NewSocket();
    if (listen_ == raw::kNoSocket) return false;
#ifndef _WIN32
    // (On Windows the same option would let another program bind the port too.)
    int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
#endif
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(listen_, backlog) != 0) {
      raw::CloseSocket(listen_);
      listen_ = raw::kNoSocket;
      return false;
    }
    socklen_t len = sizeof(a);
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    address_ = address;
    if (script_) thread_ = std::thread([this] { Loop(); });
    return true;
  }

  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    if (listen_ != raw::kNoSocket) raw::CloseSocket(listen_);
    listen_ = raw::kNoSocket;
  }

  uint16_t Port() const { return port_; }
  std::string Url(const std::string& path) const {
    return "http://" + address_ + ":" + std::to_string(port_) + path;
  }
  std::wstring WUrl(const std::string& path) const {
    std::string u = Url(path);
    return std::wstring(u.begin(), u.end());
  }
  std::vector<std::string> Heads() const {
    std::lock_guard<std::mutex> lock(mu_);
    return heads_;
  }
  int Connections() const { return connections_; }

 private:
  friend class RawConn;

  void Loop() {
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopping_) return;
      }
      pollfd p{listen_, POLLIN, 0};
      if (raw::Poll(&p, 1, 50) <= 0) continue;
      raw::Socket fd = raw::Accept(listen_);
      if (fd == raw::kNoSocket) continue;
      ++connections_;
      RawConn conn(fd, this);
      script_(conn);
      raw::CloseSocket(fd);
    }
  }

  Script script_;
  raw::Socket listen_ = raw::kNoSocket;
  uint16_t port_ = 0;
  std::string address_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<std::string> heads_;
  std::atomic<int> connections_{0};
};

std::string RawConn::ReadHead() {
  std::string head = extra_;
  extra_.clear();
  for (;;) {
    size_t end = head.find("\r\n\r\n");
    if (end != std::string::npos) {
      extra_ = head.substr(end + 4);
      head.erase(end + 4);
      std::lock_guard<std::mutex> lock(server_->mu_);
      server_->heads_.push_back(head);
      return head;
    }
    pollfd p{fd_, POLLIN, 0};
    if (raw::Poll(&p, 1, 5000) <= 0) return {};
    char buf[4096];
    long n = raw::ReceiveSome(fd_, buf, sizeof(buf));
    if (n <= 0) return {};
    head.append(buf, static_cast<size_t>(n));
  }
}

std::string RawConn::ReadBody(size_t size) {
  std::string body = extra_.substr(0, size);
  extra_.erase(0, body.size());
  while (body.size() < size) {
    pollfd p{fd_, POLLIN, 0};
    if (raw::Poll(&p, 1, 5000) <= 0) break;
    char buf[4096];
    long n = raw::ReceiveSome(fd_, buf, std::min(sizeof(buf), size - body.size()));
    if (n <= 0) break;
    body.append(buf, static_cast<size_t>(n));
  }
  return body;
}

void RawConn::Hold(int ms) {
  std::unique_lock<std::mutex> lock(server_->mu_);
  server_->cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return server_->stopping_; });
}

}  // namespace zk::test
