#include "tool/http/TcpConnection.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdio>
#include <cstring>

namespace zk::http {
namespace {

// Winsock is started once for the process and left running (other users of the process may need it).
bool WinsockReady() {
  static bool ready = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

}  // namespace

TcpConnection::Result TcpConnection::Connect(const std::string& host, uint16_t port, int receiveTimeoutMs,
                                             std::string& dotted) {
  if (!WinsockReady()) return Result::kSocketFailed;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  if (host.empty() || getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) {
    if (found) freeaddrinfo(found);
    return Result::kResolveFailed;
  }
  sockaddr_in addr{};
  std::memcpy(&addr, found->ai_addr, sizeof(addr));
  freeaddrinfo(found);
  addr.sin_port = htons(port);
  const auto* b = reinterpret_cast<const unsigned char*>(&addr.sin_addr.s_addr);
  char text[16];
  std::snprintf(text, sizeof(text), "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
  dotted = text;

  Close();
  // Not inherited by the processes we start (the installer must not hold our connection).
  SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);  // before Windows 7 SP1
  if (s == INVALID_SOCKET) return Result::kSocketFailed;
  handle_ = static_cast<std::intptr_t>(s);
  receiveTimeoutMs_ = receiveTimeoutMs;
  if (connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) return Result::kConnectFailed;
  return Result::kOk;
}

bool TcpConnection::SendAll(const char* p, size_t left) {
  while (left > 0) {
    int chunk = static_cast<int>(left < (1u << 30) ? left : (1u << 30));
    int n = send(static_cast<SOCKET>(handle_), p, chunk, 0);
    if (n <= 0) return false;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

long TcpConnection::Receive(char* data, size_t size) {
  // The time-out is waited for here: SO_RCVTIMEO is not honoured everywhere (Wine ignores it for a
  // blocking receive), and a socket whose receive timed out that way is unusable afterwards anyway.
  WSAPOLLFD p{static_cast<SOCKET>(handle_), POLLRDNORM, 0};
  if (WSAPoll(&p, 1, receiveTimeoutMs_ > 0 ? receiveTimeoutMs_ : -1) <= 0) return -1;
  int n = recv(static_cast<SOCKET>(handle_), data, static_cast<int>(size), 0);
  return n < 0 ? -1 : static_cast<long>(n);
}

void TcpConnection::Close() {
  if (handle_ != kNone) closesocket(static_cast<SOCKET>(handle_));
  handle_ = kNone;
}

}  // namespace zk::http
