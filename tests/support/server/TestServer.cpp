#include "support/server/TestServer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <list>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

namespace zk::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

bool IEquals(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 411: return "Length Required";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

bool ParseInt64(const std::string& s, int64_t& out) {
  if (s.empty() || s.size() > 18) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

const char* HeaderValue(const HeaderList& h, const std::string& name) {
  for (const auto& kv : h)
    if (IEquals(kv.first, name)) return kv.second.c_str();
  return nullptr;
}

}  // namespace

std::string Request::Header(const std::string& name) const {
  const char* v = HeaderValue(headers, name);
  return v ? v : std::string();
}

bool Request::HasHeader(const std::string& name) const { return HeaderValue(headers, name) != nullptr; }

bool ParseSingleRange(const std::string& value, int64_t size, int64_t& first, int64_t& last) {
  std::string v = Trim(value);
  if (v.compare(0, 6, "bytes=") != 0) return false;
  v = v.substr(6);
  if (v.find(',') != std::string::npos) return false;
  size_t dash = v.find('-');
  if (dash == std::string::npos) return false;
  std::string a = Trim(v.substr(0, dash)), b = Trim(v.substr(dash + 1));
  int64_t x = 0, y = 0;
  if (a.empty()) {  // suffix: the last n bytes
    if (!ParseInt64(b, y) || y == 0 || size == 0) return false;
    first = y >= size ? 0 : size - y;
    last = size - 1;
    return true;
  }
  if (!ParseInt64(a, x) || x >= size) return false;
  if (b.empty()) {
    y = size - 1;
  } else {
    if (!ParseInt64(b, y) || y < x) return false;
    y = std::min(y, size - 1);
  }
  first = x;
  last = y;
  return true;
}

namespace {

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
  std::string path;
};

}  // namespace

class Session;

struct TestServer::Impl {
  mutable std::mutex mu;
  std::map<std::string, Route> routes;
  Handler fallback;
  Faults faults;
  int stallsUsed = 0;
  int resetsUsed = 0;
  std::map<std::string, int> counts;
  std::map<std::string, int64_t> bytesSent;
  std::map<std::string, std::vector<std::string>> ranges;
  std::vector<Request> requests;
  int64_t totalBytes = 0;
  std::atomic<int> connections{0};

  std::unique_ptr<asio::io_context> ioc;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<asio::ssl::context> ssl;
  std::thread thread;
  std::string address;
  uint16_t port = 0;
  bool running = false;
  std::list<std::weak_ptr<Session>> sessions;  // touched on the server thread only

  void Accept();
  Plan MakePlan(Request& req);
  void Record(const std::string& path, int64_t n) {
    std::lock_guard<std::mutex> lk(mu);
    bytesSent[path] += n;
    totalBytes += n;
  }
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(TestServer::Impl* srv, tcp::socket sock, int number)
      : srv_(srv), sock_(std::move(sock)), timer_(sock_.get_executor()), number_(number) {
    if (srv_->ssl) tls_ = std::make_unique<asio::ssl::stream<tcp::socket&>>(sock_, *srv_->ssl);
  }

  void Begin() {
    if (!tls_) return ReadHead();
    auto self = shared_from_this();
    tls_->async_handshake(asio::ssl::stream_base::server, [self](error_code ec) {
      if (!ec) self->ReadHead();
    });
  }

  void Close() {
    error_code ec;
    timer_.cancel();
    sock_.close(ec);
  }

 private:
  template <class Buffers, class H>
  void Write(const Buffers& b, H&& h) {
    if (tls_)
      asio::async_write(*tls_, b, std::forward<H>(h));
    else
      asio::async_write(sock_, b, std::forward<H>(h));
  }

  void ReadHead() {
    auto self = shared_from_this();
    auto h = [self](error_code ec, size_t n) { self->OnHead(ec, n); };
    if (tls_)
      asio::async_read_until(*tls_, in_, "\r\n\r\n", h);
    else
      asio::async_read_until(sock_, in_, "\r\n\r\n", h);
  }

  void OnHead(error_code ec, size_t n) {
    if (ec) return Close();
    req_ = Request();
    req_.connection = number_;
    req_.rawHead.assign(asio::buffers_begin(in_.data()), asio::buffers_begin(in_.data()) + n);
    in_.consume(n);
    if (!ParseHead()) return SendError(400);
    if (IEquals(req_.Header("Transfer-Encoding"), "chunked")) return SendError(501);
    int64_t len = 0;
    std::string cl = req_.Header("Content-Length");
    if (!cl.empty() && !ParseInt64(Trim(cl), len)) return SendError(400);
    need_ = static_cast<size_t>(len);
    if (in_.size() >= need_) return OnBody();
    if (IEquals(req_.Header("Expect"), "100-continue")) {
      // The client holds the body back until it hears it is welcome.
      auto self = shared_from_this();
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      Write(asio::buffer(kContinue), [self](error_code ec2, size_t) {
        if (ec2) return self->Close();
        self->ReadBody();
      });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    auto self = shared_from_this();
    auto h = [self](error_code ec2, size_t) {
      if (ec2) return self->Close();
      self->OnBody();
    };
    if (tls_)
      asio::async_read(*tls_, in_, asio::transfer_exactly(need_ - in_.size()), h);
    else
      asio::async_read(sock_, in_, asio::transfer_exactly(need_ - in_.size()), h);
  }

  bool ParseHead() {
    const std::string& raw = req_.rawHead;
    size_t eol = raw.find("\r\n");
    std::istringstream line(raw.substr(0, eol));
    if (!(line >> req_.method >> req_.target >> req_.version)) return false;
    if (req_.version.compare(0, 5, "HTTP/") != 0) return false;
    size_t q = req_.target.find('?');
    req_.path = req_.target.substr(0, q);
    size_t pos = eol + 2;
    while (pos < raw.size()) {
      size_t end = raw.find("\r\n", pos);
      if (end == std::string::npos || end == pos) break;
      std::string h = raw.substr(pos, end - pos);
      size_t colon = h.find(':');
      if (colon == std::string::npos || colon == 0) return false;
      req_.headers.emplace_back(h.substr(0, colon), Trim(h.substr(colon + 1)));
      pos = end + 2;
    }
    return true;
  }

  void OnBody() {
    req_.body.assign(asio::buffers_begin(in_.data()), asio::buffers_begin(in_.data()) + need_);
    in_.consume(need_);
    plan_ = srv_->MakePlan(req_);
    if (plan_.silent) return Hold();
    if (plan_.latencyMs > 0) {
      auto self = shared_from_this();
      timer_.expires_after(std::chrono::milliseconds(plan_.latencyMs));
      timer_.async_wait([self](error_code ec) {
        if (!ec) self->SendHead();
      });
      return;
    }
    SendHead();
  }

  void SendError(int status) {
    plan_ = Plan();
    std::string body = std::to_string(status) + "\n";
    plan_.head = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) +
                 "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    plan_.closeAfter = true;
    SendHead();
  }

  void SendHead() {
    auto self = shared_from_this();
    Write(asio::buffer(plan_.head), [self](error_code ec, size_t) {
      if (ec) return self->Close();
      self->sent_ = 0;
      self->start_ = std::chrono::steady_clock::now();
      self->SendBody();
    });
  }

  void SendBody() {
    int64_t limit = plan_.length;
    if (plan_.stopAfter >= 0) limit = std::min(limit, plan_.stopAfter);
    if (sent_ >= limit) return Finish(limit < plan_.length);
    int64_t chunk = std::min<int64_t>(limit - sent_, plan_.memory ? 256 * 1024 : 64 * 1024);
    if (plan_.rate > 0) {
      // Pace by the schedule since the head went out: byte k is due at k / rate seconds.
      chunk = std::min<int64_t>(chunk, std::max<int64_t>(1, plan_.rate / 20));
      auto due = start_ + std::chrono::microseconds(sent_ * 1000000 / plan_.rate);
      if (std::chrono::steady_clock::now() < due) {
        auto self = shared_from_this();
        timer_.expires_at(due);
        timer_.async_wait([self, chunk](error_code ec) {
          if (ec) return self->Close();
          self->SendChunk(chunk);
        });
        return;
      }
    }
    SendChunk(chunk);
  }

  void SendChunk(int64_t chunk) {
    auto self = shared_from_this();
    auto done = [self](error_code ec, size_t n) {
      self->srv_->Record(self->plan_.path, static_cast<int64_t>(n));
      if (ec) return self->Close();
      self->sent_ += static_cast<int64_t>(n);
      self->SendBody();
    };
    if (plan_.memory) {
      Write(asio::buffer(plan_.memory->data() + plan_.offset + sent_, static_cast<size_t>(chunk)), done);
      return;
    }
    fileBuf_.resize(static_cast<size_t>(chunk));
    ssize_t got = ::pread(*plan_.fd, fileBuf_.data(), fileBuf_.size(), plan_.offset + sent_);
    if (got <= 0) return Close();
    fileBuf_.resize(static_cast<size_t>(got));
    Write(asio::buffer(fileBuf_), done);
  }

  void Finish(bool stopped) {
    plan_.fd.reset();
    if (stopped && plan_.resetAtStop) {
      error_code ec;
      sock_.set_option(asio::socket_base::linger(true, 0), ec);
      sock_.close(ec);
      return;
    }
    if (stopped) return Hold();
    if (!plan_.closeAfter) return ReadHead();
    if (!tls_) {
      error_code ec;
      sock_.shutdown(tcp::socket::shutdown_send, ec);
      return Hold();
    }
    auto self = shared_from_this();
    tls_->async_shutdown([self](error_code) { self->Close(); });
  }

  // Keeps the connection open without answering until the peer closes it or the server stops.
  void Hold() {
    auto self = shared_from_this();
    auto h = [self](error_code ec, size_t) {
      if (ec) return self->Close();
      self->Hold();
    };
    if (tls_)
      tls_->async_read_some(asio::buffer(sink_), h);
    else
      sock_.async_read_some(asio::buffer(sink_), h);
  }

  TestServer::Impl* srv_;
  tcp::socket sock_;
  std::unique_ptr<asio::ssl::stream<tcp::socket&>> tls_;
  asio::steady_timer timer_;
  int number_;
  asio::streambuf in_{1 << 20};
  size_t need_ = 0;
  Request req_;
  Plan plan_;
  int64_t sent_ = 0;
  std::chrono::steady_clock::time_point start_;
  std::vector<char> fileBuf_;
  char sink_[4096];
};

void TestServer::Impl::Accept() {
  acceptor->async_accept([this](error_code ec, tcp::socket sock) {
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
      return Accept();
    }
    sock.set_option(tcp::no_delay(true), ec);
    auto s = std::make_shared<Session>(this, std::move(sock), ++connections);
    sessions.remove_if([](const std::weak_ptr<Session>& w) { return w.expired(); });
    sessions.push_back(s);
    s->Begin();
    Accept();
  });
}

Plan TestServer::Impl::MakePlan(Request& req) {
  Plan plan;
  plan.path = req.path;
  Route route;
  bool found = false;
  Handler handler;
  Faults f;
  int n = 0;
  bool stall = false, reset = false;
  {
    std::lock_guard<std::mutex> lk(mu);
    requests.push_back(req);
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
    if (f.stallAfterBytes >= 0 && (f.stallTimes < 0 || stalls < f.stallTimes)) {
      stall = true;
      ++stalls;
    }
    if (!stall && f.resetAfterBytes >= 0 && (f.resetTimes < 0 || resets < f.resetTimes)) {
      reset = true;
      ++resets;
    }
  }
  plan.silent = f.silent;
  plan.latencyMs = f.latencyMs;
  plan.rate = f.rateBytesPerSecond;
  if (plan.silent) return plan;

  bool failNow = f.failFromRequest > 0 && n >= f.failFromRequest && (f.failCount < 0 || n < f.failFromRequest + f.failCount);
  bool head = req.method == "HEAD";
  std::string rangeServed;
  std::string customReason;
  int status = 200;
  HeaderList headers;
  int64_t total = 0;
  if (failNow) {
    status = f.failStatus;
    plan.memory = std::make_shared<std::string>(std::to_string(status) + "\n");
    plan.length = static_cast<int64_t>(plan.memory->size());
  } else if (found && (route.kind == RouteKind::kBytes || route.kind == RouteKind::kFile)) {
    if (route.kind == RouteKind::kBytes) {
      plan.memory = route.bytes;
      total = static_cast<int64_t>(route.bytes->size());
    } else {
      int fd = ::open(route.filePath.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        status = 404;
      } else {
        plan.fd = std::shared_ptr<int>(new int(fd), [](int* p) {
          ::close(*p);
          delete p;
        });
        total = ::lseek(fd, 0, SEEK_END);
      }
    }
    if (status == 200) {
      headers.emplace_back("Content-Type", route.contentType);
      headers.emplace_back("Accept-Ranges", "bytes");
      plan.length = total;
      std::string range = req.Header("Range");
      if (!range.empty() && !f.ignoreRange) {
        int64_t first = 0, last = 0;
        if (ParseSingleRange(range, total, first, last)) {
          status = 206;
          plan.offset = first;
          plan.length = last - first + 1;
          headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) +
                                                    "/" + std::to_string(total));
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
      plan.memory = std::make_shared<std::string>("404\n");
      plan.length = 4;
    }
  } else if (found && route.kind == RouteKind::kRedirect) {
    status = route.status;
    headers.emplace_back("Location", route.location);
    plan.memory = std::make_shared<std::string>();
  } else {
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
  bool keep = f.keepAlive && !IEquals(conn, "close") &&
              (req.version == "HTTP/1.1" || IEquals(conn, "keep-alive")) && !f.omitContentLength &&
              f.contentLengthDelta == 0;
  plan.closeAfter = !keep;

  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  for (const auto& kv : headers) out += kv.first + ": " + kv.second + "\r\n";
  if (!f.omitContentLength && status != 204 && status != 304)
    out += "Content-Length: " + std::to_string(plan.length + f.contentLengthDelta) + "\r\n";
  if (f.sendConnectionHeader) out += keep ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
  out += "\r\n";
  plan.head = std::move(out);
  if (head || status == 204 || status == 304) plan.length = 0;
  if (stall) plan.stopAfter = f.stallAfterBytes;
  if (reset) {
    plan.stopAfter = f.resetAfterBytes;
    plan.resetAtStop = true;
  }
  if (!rangeServed.empty()) {
    std::lock_guard<std::mutex> lk(mu);
    ranges[req.path].push_back(rangeServed);
  }
  return plan;
}

TestServer::TestServer() : impl_(std::make_shared<Impl>()) {}

TestServer::~TestServer() { Stop(); }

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
  d.thread = std::thread([&d] { d.ioc->run(); });
  return true;
}

void TestServer::Stop() {
  Impl& d = *impl_;
  if (!d.running) return;
  asio::post(*d.ioc, [&d] {
    error_code ec;
    d.acceptor->close(ec);
    for (auto& w : d.sessions)
      if (auto s = w.lock()) s->Close();
    d.sessions.clear();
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

void TestServer::AddBytes(const std::string& path, std::string bytes, const std::string& contentType) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  Route& r = impl_->routes[path];
  std::optional<Faults> keep = r.faults;
  r = Route();
  r.faults = keep;
  r.kind = RouteKind::kBytes;
  r.bytes = std::make_shared<const std::string>(std::move(bytes));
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
  impl_->stallsUsed = impl_->resetsUsed = 0;
}

void TestServer::SetRouteFaults(const std::string& path, const Faults& faults) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  Route& r = impl_->routes[path];
  if (!r.faults && !r.bytes && r.filePath.empty() && r.location.empty() && !r.handler) {
    // Faults for a path without content: the fallback handler answers it.
    r.kind = RouteKind::kHandler;
    r.handler = impl_->fallback;
  }
  r.faults = faults;
  r.stallsUsed = r.resetsUsed = 0;
}

void TestServer::ClearRouteFaults(const std::string& path) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  auto it = impl_->routes.find(path);
  if (it != impl_->routes.end()) it->second.faults.reset();
}

std::vector<Request> TestServer::Requests() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->requests;
}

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

std::vector<std::string> TestServer::RangesServed(const std::string& path) const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  auto it = impl_->ranges.find(path);
  return it == impl_->ranges.end() ? std::vector<std::string>() : it->second;
}

int TestServer::ConnectionCount() const { return impl_->connections.load(); }

void TestServer::ClearObservations() {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->counts.clear();
  impl_->bytesSent.clear();
  impl_->ranges.clear();
  impl_->requests.clear();
  impl_->totalBytes = 0;
}

}  // namespace zk::test
