// Internals shared by the test server's files: routes, the plan of one response, the server state
// and the connection (Session). Not for use outside tests/support/server.
#pragma once

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <cctype>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/server/TestServer.h"
#include "support/server/TestServerText.h"

namespace zk::test {
namespace detail {

enum class RouteKind { kBytes, kFile, kRedirect, kHandler };


struct Route {
  RouteKind kind = RouteKind::kBytes;
  std::shared_ptr<const std::string> bytes;
  std::string filePath;
  std::string contentType;
  std::string location;
  int status = 302;
  Handler handler;
  std::optional<Faults> faults;
  int stallsUsed = 0;
  int resetsUsed = 0;
  int rangedSeen = 0;    // ranged GETs counted for the range faults
  int changeSeen = 0;    // requests counted for changeEvery
  uint64_t version = 0;  // bytes: the n-th content given for the path (its validators)
};

// What one response sends: the head, then body bytes from memory or a file.
struct Plan {
  std::string head;
  bool silent = false;
  bool closeAfter = false;
  int latencyMs = 0;
  int64_t rate = 0;
  std::shared_ptr<const std::string> memory;  // body source when not a file
  std::shared_ptr<int> fd;                    // body source when a file (owned, closed at the end)
  int64_t offset = 0;                         // first body byte in the source
  int64_t length = 0;                         // body bytes to send without faults
  int64_t stopAfter = -1;                     // stall or reset after this many body bytes
  bool resetAtStop = false;
  bool chunked = false;                       // chunked framing, the last chunk after the body
  bool endless = false;                       // the source repeats: byte k is source[(offset + k) % sourceSize]
  int64_t sourceSize = 0;
  std::string path;
};

}  // namespace detail

using detail::Plan;
using detail::Route;
using detail::RouteKind;

class Session;

struct TestServer::Impl {
  mutable std::mutex mu;
  std::map<std::string, Route> routes;
  uint64_t versions = 0;  // contents given so far, for the validators of bytes routes
  Handler fallback;
  Faults faults;
  int stallsUsed = 0;
  int resetsUsed = 0;
  int rangedSeen = 0;
  std::map<std::string, int> counts;
  std::map<std::string, int64_t> bytesSent;
  std::map<std::string, std::vector<std::string>> ranges;
  std::vector<Request> requests;
  int64_t totalBytes = 0;
  std::atomic<int> connections{0};

  std::unique_ptr<boost::asio::io_context> ioc;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor;
  std::unique_ptr<boost::asio::ssl::context> ssl;
  std::thread thread;
  std::string address;
  uint16_t port = 0;
  bool running = false;
  std::list<std::weak_ptr<Session>> sessions;  // touched on the server thread only

  void Accept();
  // Closes the listener and every connection (server thread).
  void CloseAll();
  Plan MakePlan(Request& req);
  void Record(const std::string& path, int64_t n) {
    std::lock_guard<std::mutex> lk(mu);
    bytesSent[path] += n;
    totalBytes += n;
  }
};

}  // namespace zk::test
