// The Windows transport of http_stream: WinHTTP in its blocking mode on one worker thread per stream.
// Each operation (open, read, re-request) is a job on that thread; its completion is posted into the
// stream's io_context, so handlers run on the engine's thread exactly as with the Linux transport.
// Close() closes the WinHTTP request handle, which makes a blocked call on the worker return.
//
// WinHTTP follows no redirect here (the 301/302 rules are ours, as on Linux), keeps connections
// alive per session, verifies certificates with the system's trust (never switched off) and reaches
// an HTTP proxy by name (https through CONNECT).
#include "download/http_stream.h"

#include <windows.h>
#include <winhttp.h>

#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "base/TextConvert.h"
#include "download/http_stream_proxy.h"
#include "download/multi_download.h"
#include "log/Log.h"

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

bool IEquals(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

void CloseInternet(HINTERNET& h) {
  if (h) WinHttpCloseHandle(h);
  h = nullptr;
}

}  // namespace

struct http_stream::Impl : std::enable_shared_from_this<http_stream::Impl> {
  explicit Impl(asio::io_context& io) : io(io) {}
  ~Impl() {
    CloseInternet(request);
    CloseInternet(connect);
    CloseInternet(session);
  }

  asio::io_context& io;

  // Settings: set on the engine's thread between operations, read by the jobs.
  Headers headers;
  int redirectLimit = kDefaultRedirectLimit;
  int openTimeout = 0;
  ProxyConfig proxy;

  // The response: written by a job before its completion is posted, read on the engine's thread
  // after it (the post orders the two).
  ParsedUrl url;
  ParsedUrl redirect;
  bool redirected = false;
  zk::ProxyRoute route;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> responseHeaders;
  bool keepAlive = false;
  int64_t contentLength = -1;
  int64_t left = -1;  // body bytes still to come when the length is known
  bool bodyDone = false;

  // The WinHTTP handles. Jobs use them on the worker; Close() on the engine's thread closes the
  // request handle under the lock.
  std::mutex mu;
  HINTERNET session = nullptr;
  HINTERNET connect = nullptr;
  HINTERNET request = nullptr;
  std::string sessionProxy;  // the proxy the session was made for ("" direct)
  bool open = false;

  // The operation under way (one at a time) and its number. A blocked WinHTTP call is not broken by
  // closing its handle (Wine lets a synchronous receive wait on), so Close() completes the operation
  // itself with operation_aborted, gives its number up and leaves the job to end when its call
  // returns: a job whose number is no longer current touches nothing and posts nothing.
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
  uint64_t seq = 0;                  // under mu
  OpenHandler pendingOpen;           // under mu
  ReadHandler pendingRead;           // under mu
  std::optional<Guard> pendingGuard;  // under mu: keeps a running io_context from returning meanwhile

  // The worker: one job at a time, in order. Close() lets the worker of a blocked job go (it ends
  // after that job) and the next operation starts a new one.
  struct Worker {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> jobs;
    bool stopping = false;
  };
  std::mutex jobMu;
  std::shared_ptr<Worker> worker;  // under jobMu
  bool stopping = false;           // under jobMu

  void Run(std::function<void()> job) {
    std::lock_guard<std::mutex> lk(jobMu);
    if (stopping) return;
    if (!worker) {
      worker = std::make_shared<Worker>();
      // The thread holds the stream's state until its last job is done.
      std::thread([self = shared_from_this(), w = worker] { self->WorkerLoop(*w); }).detach();
    }
    std::lock_guard<std::mutex> wl(worker->mu);
    worker->jobs.push_back(std::move(job));
    worker->cv.notify_one();
  }

  void WorkerLoop(Worker& w) {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> lk(w.mu);
        w.cv.wait(lk, [&w] { return w.stopping || !w.jobs.empty(); });
        if (w.jobs.empty()) return;
        job = std::move(w.jobs.front());
        w.jobs.pop_front();
      }
      job();
    }
  }

  void RetireWorker() {
    std::lock_guard<std::mutex> lk(jobMu);
    if (!worker) return;
    std::lock_guard<std::mutex> wl(worker->mu);
    worker->stopping = true;
    worker->cv.notify_one();
    worker.reset();
  }

  void Shutdown() {
    CloseRequest();
    std::lock_guard<std::mutex> lk(jobMu);
    stopping = true;
  }

  void CloseRequest() {
    {
      std::lock_guard<std::mutex> lk(mu);
      open = false;
      CloseInternet(request);
      ++seq;
      if (pendingGuard) {
        auto g = std::move(*pendingGuard);
        pendingGuard.reset();
        if (pendingOpen) {
          asio::post(io, [h = std::move(pendingOpen), g = std::move(g)]() mutable {
            g.reset();
            h(asio::error::operation_aborted);
          });
        } else if (pendingRead) {
          asio::post(io, [h = std::move(pendingRead), g = std::move(g)]() mutable {
            g.reset();
            h(asio::error::operation_aborted, 0);
          });
        }
        pendingOpen = nullptr;
        pendingRead = nullptr;
      }
    }
    RetireWorker();
  }

  // Registers the operation about to start; its number.
  uint64_t Begin(OpenHandler open, ReadHandler read) {
    std::lock_guard<std::mutex> lk(mu);
    pendingOpen = std::move(open);
    pendingRead = std::move(read);
    pendingGuard.emplace(asio::make_work_guard(io));
    return seq;
  }

  bool Current(uint64_t mine) {
    std::lock_guard<std::mutex> lk(mu);
    return mine == seq;
  }

  // Completes operation `mine` on the engine's thread, unless Close() has done so already.
  void Complete(uint64_t mine, error_code ec, std::size_t n) {
    std::lock_guard<std::mutex> lk(mu);
    if (mine != seq || !pendingGuard) return;
    auto g = std::move(*pendingGuard);
    pendingGuard.reset();
    if (pendingOpen) {
      asio::post(io, [h = std::move(pendingOpen), ec, g = std::move(g)]() mutable {
        g.reset();
        h(ec);
      });
    } else {
      asio::post(io, [h = std::move(pendingRead), ec, n, g = std::move(g)]() mutable {
        g.reset();
        h(ec, n);
      });
    }
    pendingOpen = nullptr;
    pendingRead = nullptr;
  }

  // The session for the route of this open: a new one when the proxy differs from the last.
  error_code EnsureSession() {
    std::string want = route.IsHttp() ? route.Authority() : std::string();
    std::lock_guard<std::mutex> lk(mu);
    if (session && want == sessionProxy) return {};
    CloseInternet(request);
    CloseInternet(connect);
    CloseInternet(session);
    const std::wstring agent = zk::Utf8ToWide(kUserAgent);
    if (want.empty()) {
      session = WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    } else {
      const std::wstring name = zk::Utf8ToWide(want);
      session = WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_NAMED_PROXY, name.c_str(), WINHTTP_NO_PROXY_BYPASS, 0);
    }
    if (!session) return WinHttpErrorCode(GetLastError(), true);
    // TLS 1.2 and later only, as on Linux (WinHTTP's default on older systems stops at 1.0).
    DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
    if (!WinHttpSetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof(protocols))) {
      protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;  // a system that knows no TLS 1.3
      WinHttpSetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof(protocols));
    }
    sessionProxy = want;
    return {};
  }

  // Sends the request for url on the current connection (a new one when the host differs) and
  // reads the response head.
  error_code SendAndReceive(bool newConnection, uint64_t mine) {
    const int timeoutMs = openTimeout > 0 ? openTimeout * 1000 : 0;
    HINTERNET req = nullptr;
    {
      std::lock_guard<std::mutex> lk(mu);
      if (mine != seq) return asio::error::operation_aborted;
      CloseInternet(request);
      if (newConnection || !connect) {
        CloseInternet(connect);
        const std::wstring host = zk::Utf8ToWide(url.host);
        const int port = std::atoi(url.EffectivePort().c_str());
        connect = WinHttpConnect(session, host.c_str(), static_cast<INTERNET_PORT>(port), 0);
        if (!connect) return WinHttpErrorCode(GetLastError(), true);
      }
      const std::wstring target = zk::Utf8ToWide(url.Target());
      const DWORD flags = url.scheme == "https" ? WINHTTP_FLAG_SECURE : 0;
      request = WinHttpOpenRequest(connect, L"GET", target.c_str(), nullptr, WINHTTP_NO_REFERER,
                                   WINHTTP_DEFAULT_ACCEPT_TYPES, flags | WINHTTP_FLAG_ESCAPE_DISABLE);
      if (!request) return WinHttpErrorCode(GetLastError(), true);
      req = request;
      open = true;
    }
    // Redirects are ours; no cookies; no automatic authentication beyond the proxy's.
    DWORD features = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
    WinHttpSetOption(req, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof(features));
    WinHttpSetTimeouts(req, timeoutMs, timeoutMs, timeoutMs, timeoutMs);
    // The wait for the response head has a time-out of its own, which WinHttpSetTimeouts leaves alone.
    if (timeoutMs > 0) {
      DWORD headTimeout = static_cast<DWORD>(timeoutMs);
      WinHttpSetOption(req, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &headTimeout, sizeof(headTimeout));
    }

    std::vector<std::pair<std::string, std::string>> all = {{"Accept", kAccept}, {"User-Agent", kUserAgent}};
    for (const auto& kv : headers) {
      if (IEquals(kv.first, "Host")) continue;  // WinHTTP writes the Host of the URL
      bool replaced = false;
      for (auto& d : all)
        if (IEquals(d.first, kv.first)) {
          d.second = kv.second;
          replaced = true;
        }
      if (!replaced) all.push_back(kv);
    }
    std::string lines;
    for (const auto& kv : all) lines += kv.first + ": " + kv.second + "\r\n";
    if (route.IsHttp() && !route.user.empty()) {
      if (url.scheme == "https") {
        // The tunnel's CONNECT: WinHTTP answers the proxy's challenge with these.
        const std::wstring user = zk::Utf8ToWide(route.user), pass = zk::Utf8ToWide(route.password);
        WinHttpSetOption(req, WINHTTP_OPTION_PROXY_USERNAME, const_cast<wchar_t*>(user.c_str()),
                         static_cast<DWORD>(user.size()));
        WinHttpSetOption(req, WINHTTP_OPTION_PROXY_PASSWORD, const_cast<wchar_t*>(pass.c_str()),
                         static_cast<DWORD>(pass.size()));
      } else {
        lines += "Proxy-Authorization: " + ProxyAuthorization(route) + "\r\n";
      }
    }
    const std::wstring wlines = zk::Utf8ToWide(lines);
    if (!WinHttpAddRequestHeaders(req, wlines.c_str(), static_cast<DWORD>(-1),
                                  WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE))
      return WinHttpErrorCode(GetLastError(), true);
    if (!WinHttpSendRequest(req, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
        !WinHttpReceiveResponse(req, nullptr))
      return Failed(GetLastError(), true, mine);
    if (!Current(mine)) return asio::error::operation_aborted;
    if (route.IsHttp() && !route.user.empty() && url.scheme == "https" && QueryStatus(req) == 407) {
      // The proxy's challenge to the tunnel: answered once with Basic credentials, as WinHTTP asks.
      const std::wstring user = zk::Utf8ToWide(route.user), pass = zk::Utf8ToWide(route.password);
      if (!WinHttpSetCredentials(req, WINHTTP_AUTH_TARGET_PROXY, WINHTTP_AUTH_SCHEME_BASIC, user.c_str(), pass.c_str(),
                                 nullptr) ||
          !WinHttpSendRequest(req, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
          !WinHttpReceiveResponse(req, nullptr))
        return Failed(GetLastError(), true, mine);
    }
    // Body reads wait as long as the engine lets them: its own idle timer closes a stalled stream.
    // The limit here only ends, in the end, the wait of a job whose stream was closed meanwhile.
    DWORD bodyTimeoutMs = openTimeout > 0 ? static_cast<DWORD>(std::max(120, 2 * openTimeout)) * 1000 : 0;
    std::lock_guard<std::mutex> lk(mu);
    if (mine != seq) return asio::error::operation_aborted;
    WinHttpSetOption(req, WINHTTP_OPTION_RECEIVE_TIMEOUT, &bodyTimeoutMs, sizeof(bodyTimeoutMs));
    return ReadHead(req);
  }

  // The failure of a call on the request: an abort when Close() ended the operation meanwhile.
  error_code Failed(DWORD err, bool opening, uint64_t mine) {
    std::lock_guard<std::mutex> lk(mu);
    if (mine != seq) return asio::error::operation_aborted;
    return WinHttpErrorCode(err, opening);
  }

  static int QueryStatus(HINTERNET req) {
    DWORD code = 0, size = sizeof(code);
    if (!WinHttpQueryHeaders(req, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                             &code, &size, WINHTTP_NO_HEADER_INDEX))
      return 0;
    return static_cast<int>(code);
  }

  // Under mu, for the current operation.
  error_code ReadHead(HINTERNET req) {
    DWORD code = 0, size = sizeof(code);
    if (!WinHttpQueryHeaders(req, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                             &code, &size, WINHTTP_NO_HEADER_INDEX))
      return WinHttpErrorCode(GetLastError(), true);
    status = static_cast<int>(code);
    DWORD bytes = 0;
    WinHttpQueryHeaders(req, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER,
                        &bytes, WINHTTP_NO_HEADER_INDEX);
    std::wstring raw(bytes / sizeof(wchar_t) + 1, L'\0');
    if (bytes == 0 || !WinHttpQueryHeaders(req, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, &raw[0],
                                           &bytes, WINHTTP_NO_HEADER_INDEX))
      return WinHttpErrorCode(GetLastError(), true);
    raw.resize(bytes / sizeof(wchar_t));
    ParseHead(zk::WideToUtf8(raw));
    return {};
  }

  // "HTTP/1.1 206 Partial Content\r\nName: value\r\n..." into the fields the accessors answer from.
  void ParseHead(const std::string& head) {
    responseHeaders.clear();
    std::string version;
    size_t pos = 0;
    bool first = true;
    while (pos < head.size()) {
      size_t end = head.find("\r\n", pos);
      if (end == std::string::npos) end = head.size();
      std::string line = head.substr(pos, end - pos);
      pos = end + 2;
      if (first) {
        version = line.substr(0, line.find(' '));
        first = false;
        continue;
      }
      size_t colon = line.find(':');
      if (colon == std::string::npos || colon == 0) continue;
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
      responseHeaders.emplace_back(line.substr(0, colon), value);
    }
    const std::string connection = Header("Connection");
    auto has = [&](const char* token) {
      std::string lower = connection;
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return lower.find(token) != std::string::npos;
    };
    keepAlive = version == "HTTP/1.0" ? has("keep-alive") : !has("close");
    contentLength = -1;
    std::string te = Header("Transfer-Encoding");
    const std::string cl = Header("Content-Length");
    if (te.empty() && !cl.empty() && cl.find_first_not_of("0123456789") == std::string::npos && cl.size() <= 18)
      contentLength = std::stoll(cl);
    left = contentLength;
    bodyDone = left == 0;
  }

  std::string Header(const std::string& name) const {
    for (const auto& kv : responseHeaders)
      if (IEquals(kv.first, name)) return kv.second;
    return {};
  }

  // The open of target on the worker, redirects included; returns the result for the handler.
  error_code OpenJob(ParsedUrl target, int redirectsLeft, uint64_t mine) {
    for (;;) {
      status = 0;
      responseHeaders.clear();
      bodyDone = false;
      left = contentLength = -1;
      if (target.scheme != "http" && target.scheme != "https")
        return make_error_code(http_stream_errc::unsupported_scheme);
      if (!StreamProxyRoute(proxy, target, route)) return make_error_code(http_stream_errc::proxy_not_supported);
      const bool sameServer = url.scheme == target.scheme && url.host == target.host &&
                              url.EffectivePort() == target.EffectivePort();
      url = target;
      const std::string before = sessionProxy;
      if (error_code ec = EnsureSession()) return ec;
      if (error_code ec = SendAndReceive(!sameServer || before != sessionProxy, mine)) return ec;
      if (status == 301 || status == 302) {
        if (redirectsLeft < 0 || redirectLimit == 0) return MakeHttpStatusError(status);
        if (redirectsLeft == 0) return make_error_code(http_stream_errc::too_many_redirects);
        ParsedUrl next;
        const std::string location = Header("Location");
        if (location.empty() || !ResolveLocation(url, EscapeUrlBytes(location), next))
          return make_error_code(http_stream_errc::bad_redirect);
        // Once on TLS, never fall back to a plain connection an attacker could answer.
        if (url.scheme == "https" && next.scheme != "https") {
          LOG_INFO("refusing the redirect from %s to %s", url.ToString().c_str(), next.ToString().c_str());
          return make_error_code(http_stream_errc::insecure_redirect);
        }
        redirect = next;
        redirected = true;
        target = next;
        --redirectsLeft;
        continue;
      }
      if (status < 200 || status > 299) return MakeHttpStatusError(status);
      return {};
    }
  }

  void StartOpen(const ParsedUrl& target, OpenHandler h) {
    auto self = shared_from_this();
    const uint64_t mine = Begin(std::move(h), nullptr);
    Run([self, target, mine] {
      error_code ec = self->OpenJob(target, self->redirectLimit, mine);
      self->Complete(mine, ec, 0);
    });
  }

  void StartRequest(OpenHandler h) {
    auto self = shared_from_this();
    const uint64_t mine = Begin(std::move(h), nullptr);
    Run([self, mine] {
      self->status = 0;
      self->responseHeaders.clear();
      self->bodyDone = false;
      error_code ec = self->SendAndReceive(false, mine);
      if (!ec && (self->status < 200 || self->status > 299)) ec = MakeHttpStatusError(self->status);
      self->Complete(mine, ec, 0);
    });
  }

  void ReadSome(char* buf, std::size_t n, ReadHandler h) {
    bool isOpen;
    {
      std::lock_guard<std::mutex> lk(mu);
      isOpen = open;
    }
    if (!isOpen || status == 0) {
      return asio::post(io, [h] { h(make_error_code(http_stream_errc::not_open), 0); });
    }
    if (bodyDone) return asio::post(io, [h] { h(asio::error::eof, 0); });
    if (left >= 0) n = static_cast<std::size_t>(std::min<int64_t>(static_cast<int64_t>(n), left));
    n = std::min<std::size_t>(n, 0x7fffffff);
    auto self = shared_from_this();
    const uint64_t mine = Begin(nullptr, std::move(h));
    Run([self, buf, n, mine] {
      HINTERNET req;
      {
        std::lock_guard<std::mutex> lk(self->mu);
        if (mine != self->seq) return;  // closed meanwhile: Close() has completed the read
        req = self->request;
      }
      // A blocking read waits until the whole buffer is filled, so a stalled server would hold back
      // what it did send: wait only for some bytes to be there, then take no more than those. Only
      // the wait is outside the lock: the caller's buffer is written only while the read is current.
      DWORD ready = 0;
      const BOOL available = WinHttpQueryDataAvailable(req, &ready);
      const DWORD availableError = GetLastError();
      DWORD got = 0;
      error_code ec;
      {
        std::lock_guard<std::mutex> lk(self->mu);
        if (mine != self->seq) return;
        if (!available) {
          ec = WinHttpErrorCode(availableError, false);
        } else if (ready > 0 && !WinHttpReadData(req, buf, std::min(static_cast<DWORD>(n), ready), &got)) {
          ec = WinHttpErrorCode(GetLastError(), false);
          got = 0;
        } else if (got == 0) {
          // The end of the body: early when a length was announced and not reached.
          ec = self->left > 0 ? WinHttpErrorCode(kWinHttpBodyTruncated, false) : error_code(asio::error::eof);
          if (ec == asio::error::eof) self->bodyDone = true;
        } else if (self->left >= 0) {
          self->left -= got;
          if (self->left == 0) self->bodyDone = true;
        }
      }
      self->Complete(mine, ec, got);
    });
  }
};

http_stream::http_stream(asio::io_context& io) : impl_(std::make_shared<Impl>(io)) {}

http_stream::~http_stream() { impl_->Shutdown(); }

void http_stream::SetRequestHeaders(const Headers& headers) { impl_->headers = headers; }

void http_stream::SetProxy(const ProxyConfig& proxy) { impl_->proxy = proxy; }

void http_stream::SetVerifyCertificate(bool verify) {
  if (!verify) LOG_INFO("http_stream: certificate verification stays on; the request to switch it off is ignored");
}

void http_stream::SetRedirectLimit(int limit) { impl_->redirectLimit = limit < 0 ? 0 : limit; }

void http_stream::SetOpenTimeout(int seconds) { impl_->openTimeout = seconds; }

error_code http_stream::Open(const ParsedUrl& url) {
  bool done = false;
  error_code result;
  AsyncOpen(url, [&](error_code ec) {
    done = true;
    result = ec;
  });
  asio::io_context& io = impl_->io;
  if (io.stopped()) io.restart();
  while (!done) {
    if (io.run_one() == 0) {
      if (!done) result = make_error_code(http_stream_errc::not_open);
      break;
    }
  }
  if (io.stopped()) io.restart();
  return result;
}

void http_stream::AsyncOpen(const ParsedUrl& url, OpenHandler handler) {
  impl_->redirected = false;
  impl_->redirect = ParsedUrl();
  impl_->StartOpen(url, std::move(handler));
}

void http_stream::AsyncReadSome(char* buf, std::size_t n, ReadHandler handler) {
  impl_->ReadSome(buf, n, std::move(handler));
}

void http_stream::AsyncRequest(OpenHandler handler) {
  if (!IsOpen() || !impl_->bodyDone) {
    return asio::post(impl_->io, [handler] { handler(make_error_code(http_stream_errc::not_open)); });
  }
  impl_->StartRequest(std::move(handler));
}

void http_stream::Close() { impl_->CloseRequest(); }

bool http_stream::IsOpen() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->open;
}

int http_stream::Status() const { return impl_->status; }

std::string http_stream::StatusText() const {
  int s = Status();
  return s ? std::to_string(s) : std::string();
}

std::string http_stream::ResponseHeader(const std::string& name) const {
  return impl_->status ? impl_->Header(name) : std::string();
}

bool http_stream::HasContentLength() const { return impl_->status != 0 && impl_->contentLength >= 0; }

int64_t http_stream::ContentLength() const { return HasContentLength() ? impl_->contentLength : -1; }

bool http_stream::KeepAlive() const { return impl_->status != 0 && impl_->keepAlive; }

bool http_stream::BodyDone() const { return impl_->bodyDone; }

const ParsedUrl& http_stream::RedirectLocation() const { return impl_->redirect; }
bool http_stream::Redirected() const { return impl_->redirected; }
const ParsedUrl& http_stream::Url() const { return impl_->url; }
