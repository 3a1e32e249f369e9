/*
 * The POSIX transport behind http_stream, built on Boost.Asio and Beast over plain TCP or OpenSSL.
 * Impl owns all per-stream state and each pending handler holds it through shared_from_this, so
 * callbacks stay valid after the facade goes. An open chains resolve, connect, an optional CONNECT
 * tunnel, the TLS handshake, the request write and the head read; OnHead either restarts StartOpen
 * at a redirect target or finishes through Done. Body reads go straight from the socket when the
 * length is known, else through the parser; one timer and a sequence number bound each open or
 * re-request.
 */
#include "download/http_stream.h"

#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>

#include "download/http_stream_proxy.h"
#include "download/multi_download.h"
#include "log/Log.h"

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Chooses how StartOpen checks the TLS peer (IP subjectAltName or DNS name); 16 bytes hold either
// address family.
bool IsIpAddress(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// ASCII case-insensitive comparison of header names; unequal lengths fail before any character is
// compared, e.g. "host" matches "Host", "Hosts" does not.
bool IEquals(const std::string& a, const char* b) {
  size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// One client context per trust-store setting: loading the default verify paths parses the whole
// bundle, so contexts are shared between streams; a changed SSL_CERT_FILE/SSL_CERT_DIR makes a new one.
std::shared_ptr<ssl::context> ClientContext() {
  // All three statics are read and written only under mu; key joins both variables with a newline,
  // so an unset variable and an empty one give the same key.
  static std::mutex mu;
  static std::string key;
  static std::shared_ptr<ssl::context> ctx;
  const char* file = std::getenv("SSL_CERT_FILE");
  const char* dir = std::getenv("SSL_CERT_DIR");
  std::string k = std::string(file ? file : "") + '\n' + (dir ? dir : "");
  std::lock_guard<std::mutex> lk(mu);
  if (!ctx || k != key) {
    auto c = std::make_shared<ssl::context>(ssl::context::tls_client);
    c->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                   ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    error_code ec;
    c->set_default_verify_paths(ec);
    // A failed load is only logged: the context is still created, with verify_peer set below.
    if (ec) LOG_INFO("http_stream: cannot load the default trust store: %s", ec.message().c_str());
    c->set_verify_mode(ssl::verify_peer);
    // Each stream keeps its own shared_ptr in tlsContext, so replacing ctx here leaves the context
    // of an open TLS stream alive.
    ctx = c;
    key = k;
  }
  return ctx;
}

}  // namespace

// Per-stream state. Outside an open exactly one of sock and tls is set: tls for https, whose
// next_layer is the TCP socket, sock for http.
struct http_stream::Impl : std::enable_shared_from_this<http_stream::Impl> {
  // The parser reads from the socket as much as the buffer's free capacity allows (at least 512
  // bytes): reserving the whole buffer up front makes each read take up to 64 KiB.
  explicit Impl(asio::io_context& io) : io(io), resolver(io), timer(io) { buffer.reserve(64 * 1024); }

  asio::io_context& io;
  tcp::resolver resolver;
  std::unique_ptr<tcp::socket> sock;
  std::unique_ptr<ssl::stream<tcp::socket>> tls;
  std::shared_ptr<ssl::context> tlsContext;
  asio::steady_timer timer;
  boost::beast::flat_buffer buffer{64 * 1024};
  // One parser per response, emplaced after each request is written and reset at each open;
  // buffer_body lets reads land in the caller's memory.
  std::optional<http::response_parser<http::buffer_body>> parser;
  Headers headers;
  int redirectLimit = kDefaultRedirectLimit;
  int openTimeout = 0;
  ProxyConfig proxy;
  zk::ProxyRoute route;  // of the current open
  ParsedUrl url;
  ParsedUrl redirect;
  bool redirected = false;
  std::string request;
  // Bumped by ArmTimer, Done and each redirect hop; a timer completion carrying an older value
  // does nothing.
  uint64_t seq = 0;  // one per open/request; a stale timer compares it
  bool timedOut = false;
  // A body of known length is read straight from the socket into the caller's buffer (no copy
  // through the parser, reads as large as the caller asks): its bytes still to come, -1 when the
  // parser reads the body (chunked or close-delimited).
  int64_t directLeft = -1;

  // Hands the TLS stream or the plain socket to a generic lambda, so write and read code is
  // written once for both kinds.
  template <class F>
  void WithStream(F&& f) {
    if (tls)
      f(*tls);
    else
      f(*sock);
  }

  // Cancels the resolver and timer and closes the TCP layer without a TLS shutdown; operations in
  // flight then complete with an error.
  void CloseSocket() {
    error_code ec;
    resolver.cancel();
    timer.cancel();
    if (tls) tls->next_layer().close(ec);
    if (sock) sock->close(ec);
  }

  // Posts instead of calling, so the handler never runs inside AsyncOpen or AsyncRequest before
  // they return.
  void Fail(const OpenHandler& h, error_code ec) {
    asio::post(io, [h, ec] { h(ec); });
  }

  // Bumps seq even when no timeout is set, which voids any earlier timer completion. When the
  // timer fires for the current seq it closes the socket; the pending operation then fails and
  // Done reports timed_out.
  void ArmTimer() {
    timedOut = false;
    uint64_t mine = ++seq;
    if (openTimeout <= 0) return;
    timer.expires_after(std::chrono::seconds(openTimeout));
    auto self = shared_from_this();
    timer.async_wait([self, mine](error_code ec) {
      if (ec || self->seq != mine) return;
      self->timedOut = true;
      self->CloseSocket();
    });
  }

  // The ++seq makes an already queued timer completion a no-op; e.g. a connect aborted by the
  // timer's close arrives here with timedOut set and becomes timed_out.
  void Done(const OpenHandler& h, error_code ec) {
    ++seq;
    timer.cancel();
    if (ec && timedOut) ec = make_error_code(http_stream_errc::timed_out);
    h(ec);
  }

  // Clears the previous connection, parser, direct count and buffer first, so a failure below
  // leaves no stale response behind; route is filled by StreamProxyRoute for this target.
  void StartOpen(const ParsedUrl& target, int redirectsLeft, OpenHandler h) {
    CloseSocket();
    parser.reset();
    directLeft = -1;
    buffer.clear();
    if (target.scheme != "http" && target.scheme != "https")
      return Fail(h, make_error_code(http_stream_errc::unsupported_scheme));
    if (!StreamProxyRoute(proxy, target, route)) return Fail(h, make_error_code(http_stream_errc::proxy_not_supported));
    url = target;
    tls.reset();
    sock.reset();
    // Names get SNI plus a host name check via SSL_set1_host; an IP host gets an IP check and no
    // SNI.
    if (url.scheme == "https") {
      tlsContext = ClientContext();
      tls = std::make_unique<ssl::stream<tcp::socket>>(io, *tlsContext);
      SSL* s = tls->native_handle();
      if (IsIpAddress(url.host)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s), url.host.c_str());
      } else {
        SSL_set_tlsext_host_name(s, url.host.c_str());
        SSL_set1_host(s, url.host.c_str());
      }
      tls->set_verify_mode(ssl::verify_peer);
    } else {
      sock = std::make_unique<tcp::socket>(io);
    }
    // One deadline covers the whole chain from resolve to the response head.
    ArmTimer();
    auto self = shared_from_this();
    const bool viaProxy = route.IsHttp();
    // Through an HTTP proxy the TCP connection goes to the proxy's host and port, else to the
    // URL's host and effective port.
    resolver.async_resolve(viaProxy ? route.host : url.host, viaProxy ? std::to_string(route.port) : url.EffectivePort(),
                           [self, redirectsLeft, h](error_code ec, tcp::resolver::results_type results) {
                             if (ec) return self->Done(h, ec);
                             tcp::socket& s = self->tls ? self->tls->next_layer() : *self->sock;
                             asio::async_connect(s, results, [self, redirectsLeft, h](error_code ec2, const tcp::endpoint&) {
                               if (ec2) return self->Done(h, ec2);
                               error_code ignored;
                               (self->tls ? self->tls->next_layer() : *self->sock).set_option(tcp::no_delay(true), ignored);
                               if (!self->tls) return self->SendRequest(redirectsLeft, h);
                               auto handshake = [self, redirectsLeft, h] {
                                 self->tls->async_handshake(ssl::stream_base::client, [self, redirectsLeft, h](error_code ec3) {
                                   if (ec3) return self->Done(h, ec3);
                                   self->SendRequest(redirectsLeft, h);
                                 });
                               };
                               // https through an HTTP proxy: the CONNECT tunnel to Authority() is
                               // set up on the raw TCP socket before the handshake, so TLS runs
                               // end to end with the target host. Plain http needs no tunnel:
                               // BuildRequest writes the absolute URL.
                               if (!self->route.IsHttp()) return handshake();
                               AsyncProxyTunnel(self->tls->next_layer(), self->Authority(), ProxyAuthorization(self->route),
                                                [self, h, handshake](error_code ec4) {
                                                  if (ec4) return self->Done(h, ec4);
                                                  handshake();
                                                });
                             });
                           });
  }

  // "host:port" of the URL for a tunnel, with an IPv6 host in brackets.
  std::string Authority() const {
    // E.g. host "::1" with effective port "443" gives "[::1]:443".
    return (url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host) + ":" + url.EffectivePort();
  }

  // Rebuilt on every send, so a re-request picks up the current headers. The Host header carries a
  // port only when the URL names one, e.g. "[::1]:8080".
  void BuildRequest() {
    std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
    if (!url.port.empty()) host += ":" + url.port;
    Headers all = {{"Host", host}, {"Accept", kAccept}, {"User-Agent", kUserAgent}};
    // Plain http through an HTTP proxy: the absolute URL, and the proxy's credentials when it has any.
    const bool viaProxy = route.IsHttp() && !tls;
    if (viaProxy && !route.user.empty()) all.emplace_back("Proxy-Authorization", ProxyAuthorization(route));
    // A caller header overwrites every default of the same name, Host and Proxy-Authorization
    // included; others are appended in order. Two caller headers of one new name: the first is
    // appended, the second matches it and replaces its value, so the last wins.
    for (const auto& kv : headers) {
      bool replaced = false;
      for (auto& d : all)
        if (IEquals(d.first, kv.first.c_str())) {
          d.second = kv.second;
          replaced = true;
        }
      if (!replaced) all.push_back(kv);
    }
    request = "GET " + (viaProxy ? "http://" + host : std::string()) + url.Target() + " HTTP/1.1\r\n";
    for (const auto& kv : all) request += kv.first + ": " + kv.second + "\r\n";
    request += "\r\n";
  }

  // Sends the request on the open connection and reads the response head. redirectsLeft < 0: a
  // re-request on a kept-alive connection, where redirects are not followed.
  void SendRequest(int redirectsLeft, OpenHandler h) {
    BuildRequest();
    auto self = shared_from_this();
    WithStream([&](auto& s) {
      asio::async_write(s, asio::buffer(request), [self, redirectsLeft, h](error_code ec, std::size_t) {
        if (ec) return self->Done(h, ec);
        self->directLeft = -1;
        // A fresh parser per response, so a kept-alive connection's next response parses from
        // scratch.
        self->parser.emplace();
        // No body limit. (boost::none trips a comparison bug in this Beast version: every body
        // would count as over the limit.)
        self->parser->body_limit(std::numeric_limits<std::uint64_t>::max());
        self->WithStream([&](auto& s2) {
          // The head read may take more than the head from the socket; body bytes left in buffer
          // are what ReadDirect hands out first.
          http::async_read_header(s2, self->buffer, *self->parser, [self, redirectsLeft, h](error_code ec2, std::size_t) {
            self->OnHead(redirectsLeft, h, ec2);
          });
        });
      });
    });
  }

  // Checks run in order: a re-request or a limit of 0 ends with the status as error, then an
  // exhausted count ends with too_many_redirects. E.g. limit 2: the first hop leaves 1, the second
  // 0, a third 301 or 302 fails, so at most 2 are followed.
  void OnHead(int redirectsLeft, const OpenHandler& h, error_code ec) {
    if (ec) return Done(h, ec);
    int status = parser->get().result_int();
    if (status == 301 || status == 302) {
      if (redirectsLeft < 0 || redirectLimit == 0) return Done(h, MakeHttpStatusError(status));
      if (redirectsLeft == 0) return Done(h, make_error_code(http_stream_errc::too_many_redirects));
      ParsedUrl next;
      auto it = parser->get().find(http::field::location);
      if (it == parser->get().end() || it->value().empty() ||
          !ResolveLocation(url, EscapeUrlBytes(std::string(it->value())), next))
        return Done(h, make_error_code(http_stream_errc::bad_redirect));
      // Once on TLS, never fall back to a plain connection an attacker could answer.
      if (url.scheme == "https" && next.scheme != "https") {
        LOG_INFO("refusing the redirect from %s to %s", url.ToString().c_str(), next.ToString().c_str());
        return Done(h, make_error_code(http_stream_errc::insecure_redirect));
      }
      // The seq bump and cancel drop the old deadline and StartOpen arms a new one, so each hop
      // gets its own openTimeout; redirect keeps the last target followed.
      redirect = next;
      redirected = true;
      ++seq;
      timer.cancel();
      StartOpen(next, redirectsLeft - 1, h);
      return;
    }
    // E.g. 206 succeeds; 404 fails with value 404 in the status category.
    if (status < 200 || status > 299) return Done(h, MakeHttpStatusError(status));
    // Only a non-chunked body with Content-Length is read directly; Content-Length 0 makes
    // directLeft 0, so the first read reports eof.
    if (!parser->chunked() && parser->content_length()) directLeft = static_cast<int64_t>(*parser->content_length());
    Done(h, {});
  }

  // Known length: done when no bytes remain; otherwise the parser decides.
  bool BodyDone() const {
    if (!parser || !parser->is_header_done()) return false;
    return directLeft >= 0 ? directLeft == 0 : parser->is_done();
  }

  // The body of known length: first what the head read left in the buffer, then the socket.
  void ReadDirect(char* buf, std::size_t n, ReadHandler h) {
    // E.g. directLeft 1000, n 4096 and 300 bytes in buffer: this read returns those 300, and the
    // next reads at most 700 from the socket.
    if (directLeft == 0) return asio::post(io, [h] { h(asio::error::eof, 0); });
    n = static_cast<std::size_t>(std::min<int64_t>(static_cast<int64_t>(n), directLeft));
    if (buffer.size() > 0) {
      std::size_t k = std::min(n, buffer.size());
      std::memcpy(buf, buffer.data().data(), k);
      buffer.consume(k);
      directLeft -= static_cast<int64_t>(k);
      return asio::post(io, [h, k] { h({}, k); });
    }
    auto self = shared_from_this();
    WithStream([&](auto& s) {
      s.async_read_some(asio::buffer(buf, n), [self, h](error_code ec, std::size_t got) {
        // Bytes that arrived alongside an error still count against the length.
        self->directLeft -= static_cast<int64_t>(got);
        // The peer closed before the announced length: the same error the parser reports.
        if ((ec == asio::error::eof || ec == ssl::error::stream_truncated) && self->directLeft > 0)
          ec = http::error::partial_message;
        h(ec, got);
      });
    });
  }

  // Requires a parsed head; a stream never opened, or whose open failed, reports not_open through
  // a posted handler.
  void ReadSome(char* buf, std::size_t n, ReadHandler h) {
    if (!parser || !parser->is_header_done())
      return asio::post(io, [h] { h(make_error_code(http_stream_errc::not_open), 0); });
    if (directLeft >= 0) return ReadDirect(buf, n, std::move(h));
    if (parser->is_done()) return asio::post(io, [h] { h(asio::error::eof, 0); });
    auto& body = parser->get().body();
    // The parser writes into buf and lowers body.size by what it stored, so n minus the remaining
    // size is the count read.
    body.data = buf;
    body.size = n;
    body.more = true;
    auto self = shared_from_this();
    WithStream([&](auto& s) {
      http::async_read_some(s, buffer, *parser, [self, buf, n, h](error_code ec, std::size_t) {
        std::size_t got = n - self->parser->get().body().size;
        // need_buffer means the caller's buffer is full, which ends this read without error.
        if (ec == http::error::need_buffer) ec = {};
        if (ec == ssl::error::stream_truncated && !self->parser->content_length() && !self->parser->chunked()) {
          // A close-delimited body over TLS whose peer closed without close_notify: the body ends here.
          error_code eofEc;
          self->parser->put_eof(eofEc);
          ec = eofEc;
        }
        if (ec) return h(ec, got);
        if (got == 0) {
          if (self->parser->is_done()) return h(asio::error::eof, 0);
          // Only chunk framing was consumed, so the same request is repeated and the caller still
          // sees a nonzero count or eof.
          return self->ReadSome(buf, n, h);  // only framing was parsed: read on
        }
        h({}, got);
      });
    });
  }
};

// Impl is created shared because its handlers hold it through shared_from_this.
http_stream::http_stream(asio::io_context& io) : impl_(std::make_shared<Impl>(io)) {}

// Pending handlers keep Impl alive and complete with errors after the close.
http_stream::~http_stream() { impl_->CloseSocket(); }

void http_stream::SetRequestHeaders(const Headers& headers) { impl_->headers = headers; }

void http_stream::SetProxy(const ProxyConfig& proxy) { impl_->proxy = proxy; }

// The argument never reaches the TLS setup; only false is logged.
void http_stream::SetVerifyCertificate(bool verify) {
  if (!verify) LOG_INFO("http_stream: certificate verification stays on; the request to switch it off is ignored");
}

// A negative limit is stored as 0, so every redirect is then an error.
void http_stream::SetRedirectLimit(int limit) { impl_->redirectLimit = limit < 0 ? 0 : limit; }

void http_stream::SetOpenTimeout(int seconds) { impl_->openTimeout = seconds; }

// Drives the context one handler at a time until the open completes. If run_one finds no work
// first, the result is not_open. The restart before the loop lets a stopped context run again.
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
  // The context stops by itself once its last handler has run; leave it runnable for the caller.
  if (io.stopped()) io.restart();
  return result;
}

// Clears the last open's redirect record, then starts with the full redirect budget.
void http_stream::AsyncOpen(const ParsedUrl& url, OpenHandler handler) {
  impl_->redirected = false;
  impl_->redirect = ParsedUrl();
  impl_->StartOpen(url, impl_->redirectLimit, std::move(handler));
}

void http_stream::AsyncReadSome(char* buf, std::size_t n, ReadHandler handler) {
  impl_->ReadSome(buf, n, std::move(handler));
}

// The previous body must be read to its end first, else not_open is posted; -1 means a redirect
// answer is returned as a status error.
void http_stream::AsyncRequest(OpenHandler handler) {
  if (!IsOpen() || !impl_->BodyDone())
    return impl_->Fail(handler, make_error_code(http_stream_errc::not_open));
  impl_->ArmTimer();
  impl_->SendRequest(-1, std::move(handler));
}

void http_stream::Close() { impl_->CloseSocket(); }

// Tracks the TCP layer, so a stream whose socket was closed by Close or a timeout reports false.
bool http_stream::IsOpen() const {
  return impl_->tls ? impl_->tls->next_layer().is_open() : (impl_->sock && impl_->sock->is_open());
}

// These accessors give 0, empty, false or -1 until a response head has been parsed.
int http_stream::Status() const {
  return impl_->parser && impl_->parser->is_header_done() ? impl_->parser->get().result_int() : 0;
}

std::string http_stream::StatusText() const {
  int s = Status();
  return s ? std::to_string(s) : std::string();
}

std::string http_stream::ResponseHeader(const std::string& name) const {
  if (!impl_->parser || !impl_->parser->is_header_done()) return {};
  auto it = impl_->parser->get().find(name);
  return it == impl_->parser->get().end() ? std::string() : std::string(it->value());
}

bool http_stream::HasContentLength() const {
  return impl_->parser && impl_->parser->is_header_done() && impl_->parser->content_length().has_value();
}

int64_t http_stream::ContentLength() const {
  return HasContentLength() ? static_cast<int64_t>(*impl_->parser->content_length()) : -1;
}

// Beast's keep_alive applies the HTTP version's default when Connection is absent.
bool http_stream::KeepAlive() const {
  return impl_->parser && impl_->parser->is_header_done() && impl_->parser->get().keep_alive();
}

bool http_stream::BodyDone() const { return impl_->BodyDone(); }

const ParsedUrl& http_stream::RedirectLocation() const { return impl_->redirect; }
bool http_stream::Redirected() const { return impl_->redirected; }
const ParsedUrl& http_stream::Url() const { return impl_->url; }
