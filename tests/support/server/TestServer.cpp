/*
 * Implements TestServer: MakePlan turns each parsed request into a Plan (response head, body
 * source, offset and length, stall, reset and endless settings) for the session code in Impl to
 * send. Under Impl::mu it records the request and picks a route by target or path. It then applies
 * Faults, taken from the route when the route has its own and from the server otherwise, together
 * with the per-route or server-wide counters that go with them. Start builds the io_context, an
 * optional TLS context and the acceptor, then runs everything on one thread; Stop posts shutdown
 * to that thread and joins it. Route setters, fault setters and observers all lock the same mutex.
 */
#include "support/server/TestServer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "support/server/TestServerImpl.h"

namespace zk::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace detail;

namespace {

// "Tue, 15 Dec 2026 06:00:00 GMT"
std::string HttpDate(time_t t) {
  struct tm tm {};
  gmtime_r(&t, &tm);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return text;
}

}  // namespace

// Everything read from shared state is copied into locals inside the block below, so the response
// is built without holding mu. The full target is looked up before the path, so a route registered
// with a query string wins over one for the bare path.
Plan TestServer::Impl::MakePlan(Request& req) {
  Plan plan;
  plan.path = req.path;
  Route route;
  bool found = false;
  Handler handler;
  Faults f;
  int n = 0;
  bool stall = false, reset = false;
  bool ignoreRange = false, otherRange = false;
  // Range handling and its fault counters apply only to GET; a HEAD with a Range header is served
  // whole.
  const bool ranged = req.method == "GET" && req.HasHeader("Range");
  {
    std::lock_guard<std::mutex> lk(mu);
    requests.push_back(req);
    // n is the 1-based count of requests to this path since the last ClearObservations, and
    // failFromRequest compares against it.
    n = ++counts[req.path];
    auto it = routes.find(req.target);
    if (it == routes.end()) it = routes.find(req.path);
    Route* r = it == routes.end() ? nullptr : &it->second;
    if (r) {
      found = true;
      route = *r;
    } else {
      handler = fallback;
    }
    f = r && r->faults ? *r->faults : faults;
    int& stalls = r && r->faults ? r->stallsUsed : stallsUsed;
    int& resets = r && r->faults ? r->resetsUsed : resetsUsed;
    // A negative times value means unlimited. A stall and a reset never apply to the same request:
    // when the stall is taken, the reset is neither chosen nor counted.
    if (f.stallAfterBytes >= 0 && (f.stallTimes < 0 || stalls < f.stallTimes)) {
      stall = true;
      ++stalls;
    }
    if (!stall && f.resetAfterBytes >= 0 && (f.resetTimes < 0 || resets < f.resetTimes)) {
      reset = true;
      ++resets;
    }
    if (ranged) {
      const int k = ++(r && r->faults ? r->rangedSeen : rangedSeen);
      // With first 2 and every 3, the ranged requests numbered 1, 2, 3, 6, 9 and so on are hit. A
      // request that ignores the range is never also given another range.
      auto hits = [k](int first, int every) { return k <= first || (every > 0 && k % every == 0); };
      ignoreRange = f.ignoreRange || hits(f.ignoreRangeFirst, f.ignoreRangeEvery);
      otherRange = !ignoreRange && hits(f.otherRangeFirst, f.otherRangeEvery);
    }
    // With changeEvery 3, the 3rd, 6th, ... requests to the route replace its bytes. The local
    // copy `route` still holds the old buffer, while CurrentBytes and later requests see the new
    // one.
    if (r && r->kind == RouteKind::kBytes && f.changeEvery > 0 && ++r->changeSeen % f.changeEvery == 0) {
      // The next version: same size, a few bytes changed. This response keeps the old bytes.
      auto next = std::make_shared<std::string>(*r->bytes);
      r->version = ++versions;
      for (size_t i = 0; i < next->size(); i += 4096) (*next)[i] = static_cast<char>((*next)[i] + 1 + r->version % 250);
      r->bytes = std::move(next);
    }
  }
  // A silent plan returns with an empty head, so no status line is ever written.
  plan.silent = f.silent;
  plan.latencyMs = f.latencyMs;
  plan.rate = f.rateBytesPerSecond;
  if (plan.silent) return plan;

  // With failFromRequest 2 and failCount 3, requests 2, 3 and 4 to the path fail. A negative
  // failCount fails every request from 2 on.
  bool failNow = f.failFromRequest > 0 && n >= f.failFromRequest && (f.failCount < 0 || n < f.failFromRequest + f.failCount);
  bool head = req.method == "HEAD";
  std::string rangeServed;
  std::string customReason;
  int status = 200;
  HeaderList headers;
  int64_t total = 0;
  std::string etag;
  time_t modified = 0;
  if (failNow) {
    status = f.failStatus;
    plan.memory = std::make_shared<std::string>(std::to_string(status) + "\n");
    plan.length = static_cast<int64_t>(plan.memory->size());
  } else if (head && f.headErrorStatus > 0) {
    // The error page a server sends for a method it does not allow: its own length, nothing about the file.
    status = f.headErrorStatus;
    const std::string title = std::to_string(status) + " " + Reason(status);
    plan.memory = std::make_shared<std::string>("<html>\r\n<head><title>" + title + "</title></head>\r\n<body>\r\n<center><h1>" +
                                                title + "</h1></center>\r\n</body>\r\n</html>\r\n");
    plan.length = static_cast<int64_t>(plan.memory->size());
    headers.emplace_back("Content-Type", "text/html");
  } else if (found && (route.kind == RouteKind::kBytes || route.kind == RouteKind::kFile)) {
    if (route.kind == RouteKind::kBytes) {
      plan.memory = route.bytes;
      total = static_cast<int64_t>(route.bytes->size());
    } else {
      // The file is opened anew for each request. The shared_ptr deleter closes the descriptor
      // when the last copy of the plan goes away. An open failure leaves status 404, handled
      // below.
      int fd = ::open(route.filePath.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        status = 404;
      } else {
        plan.fd = std::shared_ptr<int>(new int(fd), [](int* p) {
          ::close(*p);
          delete p;
        });
        total = ::lseek(fd, 0, SEEK_END);
        struct stat st {};
        if (::fstat(fd, &st) == 0) modified = st.st_mtime;
        char tag[64];
        // The file ETag is the modification time and size in hex, for example "\"5f5e100-400\""
        // for a 1024-byte file.
        std::snprintf(tag, sizeof tag, "\"%llx-%llx\"", static_cast<unsigned long long>(st.st_mtime),
                      static_cast<unsigned long long>(total));
        etag = tag;
      }
    }
    if (route.kind == RouteKind::kBytes) {
      char tag[64];
      // The byte-route ETag changes with every AddBytes and every changeEvery rewrite: version 3
      // with 4096 bytes gives "\"v3-1000\"".
      std::snprintf(tag, sizeof tag, "\"v%llu-%llx\"", static_cast<unsigned long long>(route.version),
                    static_cast<unsigned long long>(total));
      etag = tag;
      // A second later for every change, unless the date stays.
      modified = 1796716800 + static_cast<time_t>(f.steadyLastModified ? 0 : route.version);
    }
    if (f.weakETag) etag = "W/" + etag;
    const std::string lastModified = HttpDate(modified);
    if (status == 200) {
      headers.emplace_back("Content-Type", route.contentType);
      headers.emplace_back("Accept-Ranges", "bytes");
      if (f.sendValidators) {
        if (f.sendETag) headers.emplace_back("ETag", etag);
        if (f.sendLastModified) headers.emplace_back("Last-Modified", lastModified);
      }
      plan.length = total;
      std::string range = req.Header("Range");
      // If-Range: the range only while the file is still the one the client names, by a strong
      // ETag or the date.
      const std::string ifRange = req.Header("If-Range");
      // A weak ETag never matches for If-Range, and matching is exact string equality. On a
      // mismatch the range is dropped and the whole body is sent with 200.
      const bool sameFile =
          (f.sendETag && !f.weakETag && ifRange == etag) || (f.sendLastModified && ifRange == lastModified);
      if (f.sendValidators && !ifRange.empty() && !sameFile) range.clear();
      if (!range.empty() && !ignoreRange) {
        int64_t first = 0, last = 0;
        // When the header is accepted, first and last are the inclusive byte positions. Otherwise
        // the answer is 416 with no body.
        if (ParseSingleRange(range, total, first, last)) {
          status = 206;
          // With a total of 1000: a request for 500-599 gets 0-99; 0-99 gets 100-199; 0-999 gets
          // 500-999, cut at the end of the file.
          if (otherRange && total > 1) {
            const int64_t len = last - first + 1;
            first = first > 0 ? 0 : (last + 1 < total ? last + 1 : total / 2);
            last = std::min(first + len - 1, total - 1);
          }
          // laterTotalDelta and laterOffsetDelta apply only to ranges that do not start at 0. With
          // a total of 1000, 500-599 and laterOffsetDelta 10, the answer is 510-599 with length
          // 90. The shift is capped so first stays at most total-1, and last is raised so the
          // length is at least 1.
          int64_t announced = f.announcedTotal >= 0 ? f.announcedTotal : total;
          if (first > 0) {
            announced += f.laterTotalDelta;
            const int64_t moved = std::min(f.laterOffsetDelta, total - 1 - first);
            first += moved;
            last = std::max(last, first);
          }
          plan.offset = first;
          plan.length = last - first + 1;
          headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) +
                                                    "/" + std::to_string(announced));
          rangeServed = range;
        } else {
          status = 416;
          headers.emplace_back("Content-Range", "bytes */" + std::to_string(total));
          plan.memory.reset();
          plan.fd.reset();
          plan.length = 0;
        }
      }
    } else {
      // Reached only when the file could not be opened.
      plan.memory = std::make_shared<std::string>("404\n");
      plan.length = 4;
    }
  } else if (found && route.kind == RouteKind::kRedirect) {
    status = route.status;
    headers.emplace_back("Location", route.location);
    // A redirect has an empty body, so it announces Content-Length 0.
    plan.memory = std::make_shared<std::string>();
  } else {
    // A route without content uses the handler the route holds; an unmatched path uses the
    // fallback. A thrown exception becomes a 500 with its message. The server writes
    // Content-Length and Connection itself, so the handler's own values for those are dropped.
    Handler h = found ? route.handler : handler;
    Response resp;
    if (h) {
      try {
        resp = h(req);
      } catch (const std::exception& e) {
        resp = Response{500, {}, std::string("handler failed: ") + e.what() + "\n", {}};
      }
    } else {
      resp.status = 404;
      resp.body = "404\n";
    }
    status = resp.status;
    for (auto& kv : resp.headers) {
      if (IEquals(kv.first, "Content-Length") || IEquals(kv.first, "Connection")) continue;
      headers.push_back(kv);
    }
    plan.memory = std::make_shared<std::string>(std::move(resp.body));
    plan.length = static_cast<int64_t>(plan.memory->size());
    customReason = resp.reason;
  }

  std::string reason = customReason.empty() ? Reason(status) : customReason;
  std::string conn = req.Header("Connection");
  // 204 and 304 never carry a body, a Content-Length or chunking.
  const bool bodyless = status == 204 || status == 304;
  plan.chunked = f.chunked && !bodyless;
  const bool endless = f.endlessBody && !bodyless && !head && plan.length > 0;
  const bool noLength = f.omitContentLength || plan.chunked || endless;
  // The connection is kept only when the client can find the end of the body. An HTTP/1.0 request
  // without "Connection: keep-alive" closes, as does an unchunked response with no length or a
  // length shifted by contentLengthDelta.
  bool keep = f.keepAlive && !IEquals(conn, "close") &&
              (req.version == "HTTP/1.1" || IEquals(conn, "keep-alive")) &&
              (!noLength || plan.chunked) && !endless && f.contentLengthDelta == 0;
  plan.closeAfter = !keep;

  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  for (const auto& kv : headers) out += kv.first + ": " + kv.second + "\r\n";
  if (plan.chunked) out += "Transfer-Encoding: chunked\r\n";
  if (!noLength && !bodyless)
    out += "Content-Length: " + std::to_string(plan.length + f.contentLengthDelta) + "\r\n";
  if (f.sendConnectionHeader) out += keep ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
  out += "\r\n";
  plan.head = std::move(out);
  // HEAD keeps the body's Content-Length in the head but sends no body bytes.
  if (head || bodyless) plan.length = 0;
  if (stall) plan.stopAfter = f.stallAfterBytes;
  if (reset) {
    plan.stopAfter = f.resetAfterBytes;
    plan.resetAtStop = true;
  }
  if (endless) {
    // Never ends for the client; the ceiling makes it stop sending (and hold the connection) anyway.
    plan.endless = true;
    // With endlessCeiling 1000, length becomes 1001, so the body never completes, and sending
    // stops at byte 1000. An earlier stall or reset point below the ceiling is kept.
    plan.sourceSize = plan.memory ? static_cast<int64_t>(plan.memory->size()) : total;
    plan.length = std::max<int64_t>(f.endlessCeiling, 0) + 1;
    if (plan.stopAfter < 0 || plan.stopAfter > f.endlessCeiling) plan.stopAfter = std::max<int64_t>(f.endlessCeiling, 0);
  }
  // Only ranges that were actually answered with 206 are recorded.
  if (!rangeServed.empty()) {
    std::lock_guard<std::mutex> lk(mu);
    ranges[req.path].push_back(rangeServed);
  }
  return plan;
}

TestServer::TestServer() : impl_(std::make_shared<Impl>()) {}

TestServer::~TestServer() { Stop(); }

// Returns false if the server is already running or cannot listen. Port 0 picks a free port, read
// back from the acceptor. A non-empty certPem switches to TLS and needs keyPem too. The first
// accept is queued before the thread starts.
bool TestServer::Start(const std::string& address, uint16_t port, const std::string& certPem,
                       const std::string& keyPem) {
  Impl& d = *impl_;
  if (d.running) return false;
  try {
    d.ioc = std::make_unique<asio::io_context>(1);
    if (!certPem.empty()) {
      d.ssl = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
      d.ssl->use_certificate_chain_file(certPem);
      d.ssl->use_private_key_file(keyPem, asio::ssl::context::pem);
    } else {
      d.ssl.reset();
    }
    tcp::endpoint ep(asio::ip::make_address(address), port);
    d.acceptor = std::make_unique<tcp::acceptor>(*d.ioc);
    d.acceptor->open(ep.protocol());
    d.acceptor->set_option(asio::socket_base::reuse_address(true));
    d.acceptor->bind(ep);
    d.acceptor->listen(asio::socket_base::max_listen_connections);
    d.port = d.acceptor->local_endpoint().port();
    d.address = address;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "TestServer: cannot listen on %s:%u: %s\n", address.c_str(), port, e.what());
    d.acceptor.reset();
    d.ioc.reset();
    return false;
  }
  d.Accept();
  d.running = true;
  // The thread holds a reference into Impl, which impl_ keeps alive until Stop joins the thread.
  d.thread = std::thread([&d] { d.ioc->run(); });
  return true;
}

// CloseAll and stop run on the server's own thread, so they do not interleave with a handler in
// progress. Calling Stop again, or from the destructor, does nothing.
void TestServer::Stop() {
  Impl& d = *impl_;
  if (!d.running) return;
  asio::post(*d.ioc, [&d] {
    d.CloseAll();
    d.ioc->stop();
  });
  d.thread.join();
  d.acceptor.reset();
  d.ioc.reset();  // destroys handlers still queued, and with them their sessions
  d.running = false;
}

uint16_t TestServer::Port() const { return impl_->port; }
std::string TestServer::Address() const { return impl_->address; }
std::string TestServer::BaseUrl() const {
  return std::string(impl_->ssl ? "https://" : "http://") + impl_->address + ":" + std::to_string(impl_->port);
}

// Each Add* replaces whatever the route held and resets its fault counters, but keeps the route's
// own Faults. Every AddBytes takes a new server-wide version, so the ETag changes even for
// identical bytes.
void TestServer::AddBytes(const std::string& path, std::string bytes, const std::string& contentType) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  Route& r = impl_->routes[path];
  std::optional<Faults> keep = r.faults;
  r = Route();
  r.faults = keep;
  r.kind = RouteKind::kBytes;
  r.bytes = std::make_shared<const std::string>(std::move(bytes));
  r.version = ++impl_->versions;
  r.contentType = contentType;
}

void TestServer::AddFile(const std::string& path, const std::string& filePath, const std::string& contentType) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  Route& r = impl_->routes[path];
  std::optional<Faults> keep = r.faults;
  r = Route();
  r.faults = keep;
  r.kind = RouteKind::kFile;
  r.filePath = filePath;
  r.contentType = contentType;
}

void TestServer::AddRedirect(const std::string& path, const std::string& location, int status) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  Route& r = impl_->routes[path];
  std::optional<Faults> keep = r.faults;
  r = Route();
  r.faults = keep;
  r.kind = RouteKind::kRedirect;
  r.location = location;
  r.status = status;
}

void TestServer::AddHandler(const std::string& path, Handler handler) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  Route& r = impl_->routes[path];
  std::optional<Faults> keep = r.faults;
  r = Route();
  r.faults = keep;
  r.kind = RouteKind::kHandler;
  r.handler = std::move(handler);
}

void TestServer::SetFallbackHandler(Handler handler) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->fallback = std::move(handler);
}

void TestServer::SetFaults(const Faults& faults) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->faults = faults;
  impl_->stallsUsed = impl_->resetsUsed = impl_->rangedSeen = 0;
}

void TestServer::SetRouteFaults(const std::string& path, const Faults& faults) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  Route& r = impl_->routes[path];
  // The fallback is copied into the route now; a later SetFallbackHandler does not change a route
  // made this way.
  if (!r.faults && !r.bytes && r.filePath.empty() && r.location.empty() && !r.handler) {
    // Faults for a path without content: the fallback handler answers it.
    r.kind = RouteKind::kHandler;
    r.handler = impl_->fallback;
  }
  r.faults = faults;
  r.stallsUsed = r.resetsUsed = r.rangedSeen = r.changeSeen = 0;
}

void TestServer::ClearRouteFaults(const std::string& path) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  auto it = impl_->routes.find(path);
  // The route falls back to the server-wide Faults and counters; its content, or a handler copied
  // in by SetRouteFaults, stays.
  if (it != impl_->routes.end()) it->second.faults.reset();
}

std::vector<Request> TestServer::Requests() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->requests;
}

// Counts cover the time since the last ClearObservations; an unknown path gives 0.
int TestServer::RequestCount(const std::string& path) const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  auto it = impl_->counts.find(path);
  return it == impl_->counts.end() ? 0 : it->second;
}

int64_t TestServer::BodyBytesSent(const std::string& path) const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  auto it = impl_->bytesSent.find(path);
  return it == impl_->bytesSent.end() ? 0 : it->second;
}

int64_t TestServer::TotalBodyBytesSent() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->totalBytes;
}

std::string TestServer::CurrentBytes(const std::string& path) const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  auto it = impl_->routes.find(path);
  return it == impl_->routes.end() || !it->second.bytes ? std::string() : *it->second.bytes;
}

std::vector<std::string> TestServer::RangesServed(const std::string& path) const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  auto it = impl_->ranges.find(path);
  return it == impl_->ranges.end() ? std::vector<std::string>() : it->second;
}

// An atomic read, so it takes no lock.
int TestServer::ConnectionCount() const { return impl_->connections.load(); }

// Routes, Faults and fault counters are left unchanged, so stall, reset and range counts carry on.
void TestServer::ClearObservations() {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->counts.clear();
  impl_->bytesSent.clear();
  impl_->ranges.clear();
  impl_->requests.clear();
  impl_->totalBytes = 0;
}

}  // namespace zk::test

