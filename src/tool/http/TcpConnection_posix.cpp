/*
 * Linux side of TcpConnection: Connect resolves first, then replaces any open socket and sets the
 * receive time-out on it; SendAll and Receive retry calls that a signal cut short, and Close can
 * run any number of times.
 */
#include "tool/http/TcpConnection.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace zk::http {

TcpConnection::Result TcpConnection::Connect(const std::string& host, uint16_t port, int receiveTimeoutMs,
                                             std::string& dotted) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  if (host.empty() || ::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) {
    if (found) ::freeaddrinfo(found);
    return Result::kResolveFailed;
  }
  sockaddr_in addr{};
  std::memcpy(&addr, found->ai_addr, sizeof(addr));
  ::freeaddrinfo(found);
  addr.sin_port = htons(port);
  const auto* b = reinterpret_cast<const unsigned char*>(&addr.sin_addr.s_addr);
  char text[16];
  std::snprintf(text, sizeof(text), "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
  dotted = text;

  // Closing only after the address has resolved leaves an earlier connection open when resolving
  // fails.
  Close();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return Result::kSocketFailed;
  handle_ = fd;
  timeval tv{};
  // 2500 ms becomes 2 s and 500000 µs; a time-out of 0 leaves receives unbounded.
  tv.tv_sec = receiveTimeoutMs / 1000;
  tv.tv_usec = (receiveTimeoutMs % 1000) * 1000;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? Result::kOk : Result::kConnectFailed;
}

bool TcpConnection::SendAll(const char* p, size_t left) {
  while (left > 0) {
    // MSG_NOSIGNAL turns a broken pipe into an error return instead of SIGPIPE.
    ssize_t n = ::send(static_cast<int>(handle_), p, left, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A send of 0 bytes also counts as failure, so the loop cannot spin without making progress.
    if (n <= 0) return false;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

long TcpConnection::Receive(char* data, size_t size) {
  for (;;) {
    ssize_t n = ::recv(static_cast<int>(handle_), data, size, 0);
    if (n < 0 && errno == EINTR) continue;
    // A receive that outlasts SO_RCVTIMEO ends here as -1.
    return n < 0 ? -1 : static_cast<long>(n);
  }
}

void TcpConnection::Close() {
  if (handle_ != kNone) ::close(static_cast<int>(handle_));
  handle_ = kNone;
}

}  // namespace zk::http
