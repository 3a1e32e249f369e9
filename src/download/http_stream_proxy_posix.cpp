#include "download/http_stream_proxy.h"

#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <memory>
#include <vector>

#include "download/http_stream.h"
#include "download/multi_download.h"
#include "log/Log.h"

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;

namespace {

struct Tunnel {
  std::string request;
  boost::beast::flat_buffer buffer{16 * 1024};  // the proxy's answer head has this hard maximum
  http::response_parser<http::empty_body> parser;
};

}  // namespace

void AsyncProxyTunnel(asio::ip::tcp::socket& sock, const std::string& authority, const std::string& authorization,
                      std::function<void(error_code)> handler) {
  auto t = std::make_shared<Tunnel>();
  t->request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (!authorization.empty()) t->request += "Proxy-Authorization: " + authorization + "\r\n";
  t->request += "\r\n";
  // An answer to CONNECT has no body: the tunnel's bytes follow the head.
  t->parser.skip(true);
  asio::async_write(sock, asio::buffer(t->request), [&sock, t, handler](error_code ec, std::size_t) {
    if (ec) return handler(ec);
    http::async_read_header(sock, t->buffer, t->parser, [t, handler](error_code ec2, std::size_t) {
      if (ec2) return handler(ec2);
      const int status = t->parser.get().result_int();
      if (status < 200 || status > 299) {
        LOG_INFO("http_stream: the proxy refused the tunnel with status %d", status);
        return handler(make_error_code(http_stream_errc::proxy_refused));
      }
      // Nothing may come before the server's first TLS bytes, which answer ours.
      if (t->buffer.size() != 0) return handler(make_error_code(http_stream_errc::proxy_refused));
      handler({});
    });
  });
}
