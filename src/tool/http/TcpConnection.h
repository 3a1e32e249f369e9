// One blocking IPv4 TCP connection for the socket client: POSIX sockets on Linux, Winsock on Windows.
// One thread at a time; the destructor closes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zk::http {

class TcpConnection {
 public:
  enum class Result { kOk, kResolveFailed, kSocketFailed, kConnectFailed };

  TcpConnection() = default;
  ~TcpConnection() { Close(); }
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;

  // Resolves host to its first IPv4 address (written to `dotted` as "a.b.c.d" once known), closes
  // what was open and connects, with `receiveTimeoutMs` as the limit of every later receive.
  Result Connect(const std::string& host, uint16_t port, int receiveTimeoutMs, std::string& dotted);
  // Sends all bytes; false when the connection fails (a broken pipe never raises a signal).
  bool SendAll(const char* data, size_t size);
  // One receive of at most `size` bytes: the count, 0 when the peer closed, -1 on failure (the
  // receive time-out included).
  long Receive(char* data, size_t size);
  void Close();
  bool IsOpen() const { return handle_ != kNone; }

 private:
  static constexpr std::intptr_t kNone = -1;
  std::intptr_t handle_ = kNone;  // a file descriptor or a SOCKET
  // Winsock: the receive time-out that Receive waits for itself (Wine ignores SO_RCVTIMEO on a
  // blocking receive); the POSIX side sets it on the socket instead.
  [[maybe_unused]] int receiveTimeoutMs_ = 0;
};

}  // namespace zk::http
