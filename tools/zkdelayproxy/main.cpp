// zkdelayproxy LISTEN_ADDR LISTEN_PORT UPSTREAM_ADDR UPSTREAM_PORT DELAY_MS
//
// Accepts TCP connections and relays each to the upstream address, holding every chunk of data for
// DELAY_MS milliseconds before passing it on, in both directions: a request/response round trip gets
// 2 x DELAY_MS added. Bandwidth is not limited. At most kMaxQueued bytes wait per direction; reading
// pauses beyond that, so a slow reader slows the sender as TCP would.
// Meant for loopback benchmarks only. Runs until killed; prints "listening" once ready.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <vector>

#include <boost/asio.hpp>

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kReadSize = 64 * 1024;
constexpr std::size_t kMaxQueued = 8 * 1024 * 1024;

class Connection;

// One direction of a relayed connection.
class Pipe {
 public:
  Pipe(std::shared_ptr<Connection> owner, tcp::socket& from, tcp::socket& to, Clock::duration delay)
      : owner_(std::move(owner)), from_(from), to_(to), delay_(delay), timer_(from.get_executor()) {}

  void Start() { Read(); }
  void Cancel() {
    timer_.cancel();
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
  asio::steady_timer timer_;
  std::deque<Chunk> queue_;
  std::size_t queued_ = 0;
  bool reading_ = false;
  bool writing_ = false;
  bool eof_ = false;
  std::vector<char> buffer_ = std::vector<char>(kReadSize);
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket client, asio::io_context& io) : client_(std::move(client)), upstream_(io) {}

  void Start(const tcp::endpoint& upstream, Clock::duration delay) {
    auto self = shared_from_this();
    upstream_.async_connect(upstream, [this, self, delay](const boost::system::error_code& ec) {
      if (ec) {
        Close();
        return;
      }
      upstream_.set_option(tcp::no_delay(true));
      client_.set_option(tcp::no_delay(true));
      up_ = std::make_unique<Pipe>(self, client_, upstream_, delay);
      down_ = std::make_unique<Pipe>(self, upstream_, client_, delay);
      up_->Start();
      down_->Start();
    });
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
  std::unique_ptr<Pipe> up_;
  std::unique_ptr<Pipe> down_;
};

void Pipe::Read() {
  if (reading_ || eof_ || queued_ >= kMaxQueued || !owner_) return;
  reading_ = true;
  auto owner = owner_;
  from_.async_read_some(asio::buffer(buffer_), [this, owner](const boost::system::error_code& ec, std::size_t n) {
    reading_ = false;
    if (n > 0) {
      queue_.push_back(Chunk{std::vector<char>(buffer_.begin(), buffer_.begin() + n), Clock::now() + delay_});
      queued_ += n;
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
                      queue_.pop_front();
                      Write();
                      Read();
                    });
}

void Pipe::Finish() {
  // Everything read has been passed on: pass the end of the stream on as well.
  boost::system::error_code ignored;
  to_.shutdown(tcp::socket::shutdown_send, ignored);
  if (owner_) {
    auto owner = owner_;
    owner_.reset();
    (void)owner;
  }
}

void Accept(tcp::acceptor& acceptor, asio::io_context& io, const tcp::endpoint& upstream, Clock::duration delay) {
  acceptor.async_accept([&acceptor, &io, upstream, delay](const boost::system::error_code& ec, tcp::socket socket) {
    if (!ec) std::make_shared<Connection>(std::move(socket), io)->Start(upstream, delay);
    Accept(acceptor, io, upstream, delay);
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: zkdelayproxy LISTEN_ADDR LISTEN_PORT UPSTREAM_ADDR UPSTREAM_PORT DELAY_MS\n");
    return 64;
  }
  try {
    asio::io_context io;
    const tcp::endpoint listen(asio::ip::make_address(argv[1]), static_cast<unsigned short>(std::atoi(argv[2])));
    const tcp::endpoint upstream(asio::ip::make_address(argv[3]), static_cast<unsigned short>(std::atoi(argv[4])));
    const auto delay = std::chrono::milliseconds(std::atoi(argv[5]));
    tcp::acceptor acceptor(io, listen, /*reuse_address=*/true);
    Accept(acceptor, io, upstream, delay);
    std::printf("listening on %s:%s\n", argv[1], argv[2]);
    std::fflush(stdout);
    io.run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zkdelayproxy: %s\n", e.what());
    return 1;
  }
  return 0;
}
