// zknetem [OPTIONS] LISTEN_ADDR LISTEN_PORT UPSTREAM_ADDR UPSTREAM_PORT
//
// A TCP relay that emulates a network path between a client and a server, for loopback benchmarks:
//   --rtt MS          round-trip time added: every chunk waits MS/2 in each direction
//   --conn-rate BPS   token bucket per connection on the downstream direction (server -> client)
//   --link-rate BPS   token bucket shared by all connections on the downstream direction (the link)
//   --slow N          the Nth accepted connection (1-based) gets a tenth of --conn-rate
//   --reset-every N   resets connections mid-body (RST to the client, the server side closed): the
//                     connections are counted as each passes --reset-after bytes (default 4m)
//                     downstream, and the Kth of them (K from --reset-from, default 1) and every Nth
//                     after it is reset right there. Counting only connections that carry data keeps
//                     the share of resets the same for clients that open many short connections.
// Rates are bytes per second and accept the suffixes k and m (x1024, x1048576); 0 means unlimited.
// The buckets hold at most 10 ms of their rate (at least 16 KiB), so a new connection cannot start
// with a large burst; a limited direction passes data on in chunks of at least 8 KiB. The upstream direction (requests) is delayed but never limited.
//
// Data is read from the sending side only as the buckets allow, and at most kMaxQueued bytes wait per
// direction, so the sender is slowed through its own socket buffers as by a real link. Handlers run
// on one thread. Runs until killed; prints "listening on ADDR:PORT" once ready.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio.hpp>

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kReadSize = 64 * 1024;
constexpr std::size_t kMaxQueued = 8 * 1024 * 1024;
constexpr double kBurstSeconds = 0.010;
constexpr double kMinBurst = 16 * 1024;
constexpr double kMinChunk = 8 * 1024;  // the least a limited direction passes on at once

// Bytes per second with a depth of kBurstSeconds of the rate; rate 0 never limits.
class TokenBucket {
 public:
  explicit TokenBucket(double rate = 0) { SetRate(rate); }
  void SetRate(double rate) {
    rate_ = rate;
    depth_ = std::max(kMinBurst, rate * kBurstSeconds);
    tokens_ = depth_;
    last_ = Clock::now();
  }
  bool Limited() const { return rate_ > 0; }
  // Bytes that may pass now (refilled up to the depth).
  double Available() {
    if (!Limited()) return 1e18;
    auto now = Clock::now();
    tokens_ = std::min(depth_, tokens_ + rate_ * std::chrono::duration<double>(now - last_).count());
    last_ = now;
    return tokens_;
  }
  void Take(double n) {
    if (Limited()) tokens_ -= n;
  }
  // Time until `n` bytes are available (0 when they are).
  Clock::duration WaitFor(double n) {
    if (!Limited()) return Clock::duration::zero();
    double missing = std::min(n, depth_) - Available();
    if (missing <= 0) return Clock::duration::zero();
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(missing / rate_));
  }

 private:
  double rate_ = 0;
  double depth_ = kMinBurst;
  double tokens_ = 0;
  Clock::time_point last_;
};

struct Options {
  int rttMs = 0;
  double connRate = 0;
  double linkRate = 0;
  int slowConnection = 0;
  int resetEvery = 0;
  int resetFrom = 1;
  double resetAfter = 4 * 1048576.0;
};

// Which connections are reset: counted as they pass the byte mark.
struct ResetPolicy {
  int every = 0;
  int from = 1;
  uint64_t after = 0;
  int passed = 0;  // connections that have passed the mark so far
  bool Pick() {
    ++passed;
    return every > 0 && passed >= from && (passed - from) % every == 0;
  }
};

class Connection;

// One direction of a relayed connection. `limits` are the buckets this direction must pass.
class Pipe {
 public:
  Pipe(std::shared_ptr<Connection> owner, tcp::socket& from, tcp::socket& to, Clock::duration delay,
       std::vector<TokenBucket*> limits, ResetPolicy* resets = nullptr)
      : owner_(std::move(owner)), from_(from), to_(to), delay_(delay), limits_(std::move(limits)),
        timer_(from.get_executor()), rateTimer_(from.get_executor()), resets_(resets) {}

  void Start() { Read(); }
  void Cancel() {
    timer_.cancel();
    rateTimer_.cancel();
    owner_.reset();
  }

 private:
  struct Chunk {
    std::vector<char> data;
    Clock::time_point due;
  };

  void Read();
  void Write();
  void Finish();

  std::shared_ptr<Connection> owner_;  // kept until the pipe is done
  tcp::socket& from_;
  tcp::socket& to_;
  Clock::duration delay_;
  std::vector<TokenBucket*> limits_;
  asio::steady_timer timer_;
  asio::steady_timer rateTimer_;
  std::deque<Chunk> queue_;
  std::size_t queued_ = 0;
  bool reading_ = false;
  bool writing_ = false;
  bool eof_ = false;
  std::vector<char> buffer_ = std::vector<char>(kReadSize);
  ResetPolicy* resets_ = nullptr;  // the downstream direction's, when resets are asked for
  uint64_t passed_ = 0;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket client, asio::io_context& io, double rate, TokenBucket* link, int number,
             ResetPolicy* resets)
      : client_(std::move(client)), upstream_(io), own_(rate), link_(link), number_(number), resets_(resets) {}

  void Start(const tcp::endpoint& upstream, Clock::duration oneWay) {
    auto self = shared_from_this();
    upstream_.async_connect(upstream, [this, self, oneWay](const boost::system::error_code& ec) {
      if (ec) {
        Close();
        return;
      }
      upstream_.set_option(tcp::no_delay(true));
      client_.set_option(tcp::no_delay(true));
      std::vector<TokenBucket*> down;
      if (own_.Limited()) down.push_back(&own_);
      if (link_->Limited()) down.push_back(link_);
      up_ = std::make_unique<Pipe>(self, client_, upstream_, oneWay, std::vector<TokenBucket*>{});
      down_ = std::make_unique<Pipe>(self, upstream_, client_, oneWay, down, resets_);
      up_->Start();
      down_->Start();
    });
  }

  // An abortive close towards the client (RST), as when a middlebox drops the connection mid-body.
  void Reset(uint64_t passed) {
    boost::system::error_code ignored;
    client_.set_option(asio::socket_base::linger(true, 0), ignored);
    std::printf("connection %d reset after %llu bytes\n", number_, static_cast<unsigned long long>(passed));
    std::fflush(stdout);
    Close();
  }

  void Close() {
    boost::system::error_code ignored;
    client_.close(ignored);
    upstream_.close(ignored);
    // Break the reference cycle once both sockets are gone; pending handlers still hold the object.
    if (up_) up_->Cancel();
    if (down_) down_->Cancel();
  }

 private:
  tcp::socket client_;
  tcp::socket upstream_;
  TokenBucket own_;
  TokenBucket* link_;
  int number_;
  ResetPolicy* resets_;
  std::unique_ptr<Pipe> up_;
  std::unique_ptr<Pipe> down_;
};

void Pipe::Read() {
  if (reading_ || eof_ || queued_ >= kMaxQueued || !owner_) return;
  double allowed = static_cast<double>(kReadSize);
  Clock::duration wait = Clock::duration::zero();
  for (TokenBucket* b : limits_) {
    allowed = std::min(allowed, b->Available());
    wait = std::max(wait, b->WaitFor(kMinChunk));
  }
  reading_ = true;
  auto owner = owner_;
  if (!limits_.empty() && allowed < kMinChunk) {
    // Out of tokens: look again once the emptiest bucket holds a chunk. (Passing on every
    // kilobyte as it trickles in would cost the relay, and the client, a wake-up per kilobyte.)
    rateTimer_.expires_after(std::max(wait, Clock::duration(std::chrono::microseconds(200))));
    rateTimer_.async_wait([this, owner](const boost::system::error_code& ec) {
      reading_ = false;
      if (!ec) Read();
    });
    return;
  }
  const std::size_t n = static_cast<std::size_t>(allowed);
  from_.async_read_some(asio::buffer(buffer_.data(), n), [this, owner](const boost::system::error_code& ec, std::size_t got) {
    reading_ = false;
    if (got > 0) {
      for (TokenBucket* b : limits_) b->Take(static_cast<double>(got));
      queue_.push_back(Chunk{std::vector<char>(buffer_.begin(), buffer_.begin() + got), Clock::now() + delay_});
      queued_ += got;
    }
    if (ec) eof_ = true;
    Write();
    Read();
  });
}

void Pipe::Write() {
  if (writing_ || !owner_) return;
  if (queue_.empty()) {
    if (eof_) Finish();
    return;
  }
  writing_ = true;
  auto owner = owner_;
  if (queue_.front().due > Clock::now()) {
    timer_.expires_at(queue_.front().due);
    timer_.async_wait([this, owner](const boost::system::error_code& ec) {
      writing_ = false;
      if (!ec) Write();
    });
    return;
  }
  asio::async_write(to_, asio::buffer(queue_.front().data),
                    [this, owner](const boost::system::error_code& ec, std::size_t) {
                      writing_ = false;
                      if (ec) {
                        owner->Close();
                        return;
                      }
                      queued_ -= queue_.front().data.size();
                      const uint64_t before = passed_;
                      passed_ += queue_.front().data.size();
                      queue_.pop_front();
                      if (resets_ && before < resets_->after && passed_ >= resets_->after && resets_->Pick()) {
                        owner->Reset(passed_);
                        return;
                      }
                      Write();
                      Read();
                    });
}

void Pipe::Finish() {
  // Everything read has been passed on: pass the end of the stream on as well.
  boost::system::error_code ignored;
  to_.shutdown(tcp::socket::shutdown_send, ignored);
  rateTimer_.cancel();
  owner_.reset();
}

struct Server {
  asio::io_context& io;
  tcp::acceptor acceptor;
  tcp::endpoint upstream;
  Options options;
  TokenBucket link;
  ResetPolicy resets;
  int accepted = 0;

  void Accept() {
    acceptor.async_accept([this](const boost::system::error_code& ec, tcp::socket socket) {
      if (!ec) {
        ++accepted;
        double rate = options.connRate;
        if (accepted == options.slowConnection) rate /= 10;
        const auto oneWay = std::chrono::duration_cast<Clock::duration>(std::chrono::microseconds(options.rttMs * 500));
        std::make_shared<Connection>(std::move(socket), io, rate, &link, accepted, resets.every > 0 ? &resets : nullptr)
            ->Start(upstream, oneWay);
      }
      Accept();
    });
  }
};

bool ParseRate(const char* text, double& out) {
  char* end = nullptr;
  double v = std::strtod(text, &end);
  if (end == text || v < 0) return false;
  if (*end == 'k' || *end == 'K') v *= 1024, ++end;
  else if (*end == 'm' || *end == 'M') v *= 1048576, ++end;
  if (*end) return false;
  out = v;
  return true;
}

int Usage() {
  std::fprintf(stderr,
               "usage: zknetem [--rtt MS] [--conn-rate BPS] [--link-rate BPS] [--slow N] [--reset-every N "
               "[--reset-from K] [--reset-after BYTES]] "
               "LISTEN_ADDR LISTEN_PORT UPSTREAM_ADDR UPSTREAM_PORT\n");
  return 64;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--rtt" && hasValue) {
      options.rttMs = std::atoi(argv[++i]);
    } else if (arg == "--conn-rate" && hasValue) {
      if (!ParseRate(argv[++i], options.connRate)) return Usage();
    } else if (arg == "--link-rate" && hasValue) {
      if (!ParseRate(argv[++i], options.linkRate)) return Usage();
    } else if (arg == "--slow" && hasValue) {
      options.slowConnection = std::atoi(argv[++i]);
    } else if (arg == "--reset-every" && hasValue) {
      options.resetEvery = std::atoi(argv[++i]);
    } else if (arg == "--reset-from" && hasValue) {
      options.resetFrom = std::atoi(argv[++i]);
    } else if (arg == "--reset-after" && hasValue) {
      if (!ParseRate(argv[++i], options.resetAfter)) return Usage();
    } else if (!arg.empty() && arg[0] == '-') {
      return Usage();
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.size() != 4) return Usage();
  try {
    asio::io_context io;
    const tcp::endpoint listen(asio::ip::make_address(positional[0]),
                               static_cast<unsigned short>(std::atoi(positional[1].c_str())));
    Server server{io, tcp::acceptor(io, listen, /*reuse_address=*/true),
                  tcp::endpoint(asio::ip::make_address(positional[2]),
                                static_cast<unsigned short>(std::atoi(positional[3].c_str()))),
                  options, TokenBucket(options.linkRate),
                  ResetPolicy{options.resetEvery, std::max(1, options.resetFrom),
                              static_cast<uint64_t>(std::max(1.0, options.resetAfter)), 0},
                  0};
    server.Accept();
    std::printf("listening on %s:%s\n", positional[0].c_str(), positional[1].c_str());
    std::fflush(stdout);
    io.run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zknetem: %s\n", e.what());
    return 1;
  }
  return 0;
}
