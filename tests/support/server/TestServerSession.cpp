// One accepted connection of the test server: reads requests, asks the server for a plan, and
// sends the response with its faults (latency, pacing, stall, reset, close).
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>

#include "support/server/TestServerImpl.h"

namespace zk::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace detail;

// Each connection runs as a chain of async steps that each hold a shared_ptr to the session:
// Begin, ReadHead, OnHead (and ReadBody when the body is not yet buffered), OnBody, the server's
// plan, SendHead, then SendBody and SendChunk in turn until Finish, which reads the next request,
// holds the socket, or closes it. The server keeps only weak pointers, so a session is freed once
// no handler is pending.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(TestServer::Impl* srv, tcp::socket sock, int number)
      : srv_(srv), sock_(std::move(sock)), timer_(sock_.get_executor()), number_(number) {
    // The TLS stream wraps sock_ by reference; sock_ is declared before tls_, so it outlives it,
    // and closing sock_ also ends TLS.
    if (srv_->ssl) tls_ = std::make_unique<asio::ssl::stream<tcp::socket&>>(sock_, *srv_->ssl);
  }

  void Begin() {
    if (!tls_) return ReadHead();
    auto self = shared_from_this();
    // A failed handshake gets no reply and no Close; the session is released with the handler and
    // the socket closes with it.
    tls_->async_handshake(asio::ssl::stream_base::server, [self](error_code ec) {
      if (!ec) self->ReadHead();
    });
  }

  void Close() {
    error_code ec;
    // Cancelling the timer ends a pending latency or pacing wait with operation_aborted.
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
    // async_read_until may read past the blank line; n counts only through it, so extra bytes
    // (body start or a pipelined request) stay in in_. A head over the 1 MiB limit of in_ fails
    // the read and the connection closes.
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
    // Example: Content-Length 10 with all 10 bytes already in in_ goes straight to OnBody with no
    // read and no 100 Continue.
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
    // The request line is split on whitespace; fewer than three words answers 400.
    if (!(line >> req_.method >> req_.target >> req_.version)) return false;
    if (req_.version.compare(0, 5, "HTTP/") != 0) return false;
    // A target in absolute form ("https://host:port/p", as WinHTTP under Wine sends it inside a proxy's
    // tunnel) names its resource by its path: a server accepts both forms.
    std::string origin = req_.target;
    if (origin.rfind("http://", 0) == 0 || origin.rfind("https://", 0) == 0) {
      const size_t slash = origin.find('/', origin.find("//") + 2);
      origin = slash == std::string::npos ? "/" : origin.substr(slash);
    }
    req_.path = origin.substr(0, origin.find('?'));
    size_t pos = eol + 2;
    while (pos < raw.size()) {
      size_t end = raw.find("\r\n", pos);
      // An empty line ends the headers; rawHead always ends in CRLF CRLF, so that line is always
      // reached.
      if (end == std::string::npos || end == pos) break;
      std::string h = raw.substr(pos, end - pos);
      size_t colon = h.find(':');
      // A header line with no colon, or with an empty name, makes the whole request a 400.
      if (colon == std::string::npos || colon == 0) return false;
      req_.headers.emplace_back(h.substr(0, colon), Trim(h.substr(colon + 1)));
      pos = end + 2;
    }
    return true;
  }

  void OnBody() {
    // Only need_ bytes become the body; anything after them stays in in_ for the next request.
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
    // Head and body travel in one string and plan_.length is 0, so SendBody finishes at once and
    // the connection closes.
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
      // The pacing schedule starts when the head has been written, not when the request arrived.
      self->sent_ = 0;
      self->start_ = std::chrono::steady_clock::now();
      self->SendBody();
    });
  }

  void SendBody() {
    int64_t limit = plan_.length;
    // Example: length 1000 and stopAfter 300 stop at 300 and call Finish(true), a stall or reset.
    if (plan_.stopAfter >= 0) limit = std::min(limit, plan_.stopAfter);
    if (sent_ >= limit) return Finish(limit < plan_.length);
    // Writes are capped at 256 KiB from memory and 64 KiB from a file.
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
    int64_t at = plan_.offset + sent_;
    if (plan_.endless) {
      if (plan_.sourceSize <= 0) return Close();
      at %= plan_.sourceSize;
      // A chunk never crosses the wrap: with sourceSize 100, offset 0 and sent_ 250, at is 50 and
      // the chunk is at most 50 bytes.
      chunk = std::min(chunk, plan_.sourceSize - at);
    }
    asio::const_buffer data;
    if (plan_.memory) {
      data = asio::buffer(plan_.memory->data() + at, static_cast<size_t>(chunk));
    } else {
      fileBuf_.resize(static_cast<size_t>(chunk));
      // pread reads at an explicit offset, so the file position is not used; a short read sends
      // what was read, and end of file or an error closes the connection.
      ssize_t got = ::pread(*plan_.fd, fileBuf_.data(), fileBuf_.size(), at);
      if (got <= 0) return Close();
      fileBuf_.resize(static_cast<size_t>(got));
      data = asio::buffer(fileBuf_);
    }
    auto self = shared_from_this();
    const size_t body = data.size();
    auto done = [self, body](error_code ec, size_t n) {
      const int64_t bodySent = static_cast<int64_t>(std::min(n, body));  // framing is not body
      // Bytes are recorded even when the write failed, so partial writes count.
      self->srv_->Record(self->plan_.path, bodySent);
      if (ec) return self->Close();
      self->sent_ += bodySent;
      self->SendBody();
    };
    if (!plan_.chunked) return Write(data, done);
    char size[24];
    // The size line is hex: 4096 body bytes give "1000\r\n". chunkHead_ is a member so the buffer
    // lives until the write completes.
    chunkHead_.assign(size, static_cast<size_t>(std::snprintf(size, sizeof size, "%zx\r\n", body)));
    static const char kCrlf[] = "\r\n";
    std::array<asio::const_buffer, 3> framed = {asio::buffer(chunkHead_), data, asio::buffer(kCrlf, 2)};
    // The size line and trailing CRLF are subtracted so only body bytes are counted.
    Write(framed, [done, extra = chunkHead_.size() + 2](error_code ec, size_t n) { done(ec, n > extra ? n - extra : 0); });
  }

  void Finish(bool stopped) {
    // Dropping the plan's share of the descriptor at the end of each response lets the file close
    // once no plan holds it.
    plan_.fd.reset();
    // A stopped response never gets the terminating chunk. lastChunkSent_ makes the second call to
    // Finish(false), made after that chunk is written, skip this branch.
    if (!stopped && plan_.chunked && !lastChunkSent_) {
      lastChunkSent_ = true;
      static const std::string kLast = "0\r\n\r\n";
      auto self = shared_from_this();
      Write(asio::buffer(kLast), [self](error_code ec, size_t) {
        if (ec) return self->Close();
        self->Finish(false);
      });
      return;
    }
    lastChunkSent_ = false;
    if (stopped && plan_.resetAtStop) {
      error_code ec;
      // Linger with a zero timeout makes close send a TCP RST instead of a FIN.
      sock_.set_option(asio::socket_base::linger(true, 0), ec);
      sock_.close(ec);
      return;
    }
    if (stopped) return Hold();
    // With keep-alive the next request is read, possibly from bytes already in in_.
    if (!plan_.closeAfter) return ReadHead();
    if (!tls_) {
      error_code ec;
      // A half-close lets the peer read to end of file; Hold then waits for the peer to close.
      sock_.shutdown(tcp::socket::shutdown_send, ec);
      return Hold();
    }
    auto self = shared_from_this();
    // TLS sends close_notify first, and the socket is closed whatever the result.
    tls_->async_shutdown([self](error_code) { self->Close(); });
  }

  // Keeps the connection open without answering until the peer closes it or the server stops.
  void Hold() {
    // Incoming bytes are read into sink_ and discarded until the read fails.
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
  std::string chunkHead_;
  bool lastChunkSent_ = false;
  char sink_[4096];
};

void TestServer::Impl::Accept() {
  acceptor->async_accept([this](error_code ec, tcp::socket sock) {
    if (ec) {
      // An aborted accept or a closed acceptor ends the loop; any other error tries again.
      if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
      return Accept();
    }
    sock.set_option(tcp::no_delay(true), ec);
    // Connections are numbered from 1 in accept order; the counter is atomic because observers
    // read it from other threads.
    auto s = std::make_shared<Session>(this, std::move(sock), ++connections);
    // Expired entries are pruned on each accept so the list holds only live sessions.
    sessions.remove_if([](const std::weak_ptr<Session>& w) { return w.expired(); });
    sessions.push_back(s);
    s->Begin();
    Accept();
  });
}


void TestServer::Impl::CloseAll() {
  error_code ec;
  acceptor->close(ec);
  // Closing each live session makes its pending operations complete with errors, which end their
  // handler chains.
  for (auto& w : sessions)
    if (auto s = w.lock()) s->Close();
  sessions.clear();
}

}  // namespace zk::test
