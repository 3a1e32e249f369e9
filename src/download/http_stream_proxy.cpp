#include "download/http_stream_proxy.h"

#include <openssl/evp.h>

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

bool StreamProxyRoute(const ProxyConfig& config, const ParsedUrl& url, zk::ProxyRoute& out) {
  out = zk::ProxyRoute();
  switch (config.type) {
    case -1:
      return true;
    case 0:
      break;
    case 1:
      if (config.host.empty() || config.port <= 0 || config.port > 65535) return false;
      out.direct = false;
      out.scheme = "http";
      out.host = config.host;
      out.port = static_cast<uint16_t>(config.port);
      out.user = config.user;
      out.password = config.password;
      return true;
    default:
      return false;
  }
  // The URL as the settings see it: no user info, no fragment.
  ParsedUrl bare = url;
  bare.userInfo.clear();
  bare.hasFragment = false;
  bare.fragment.clear();
  out = zk::LookupProxy(bare.ToString());
  if (!out.direct && !out.IsHttp()) {
    LOG_INFO("http_stream: a %s proxy cannot carry the download; connecting directly", out.scheme.c_str());
    out = zk::ProxyRoute();
  }
  return true;
}

std::string ProxyAuthorization(const zk::ProxyRoute& route) {
  if (route.direct || route.user.empty()) return {};
  const std::string plain = route.user + ":" + route.password;
  std::vector<unsigned char> encoded(4 * ((plain.size() + 2) / 3) + 1);
  int n = EVP_EncodeBlock(encoded.data(), reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size()));
  return "Basic " + std::string(reinterpret_cast<const char*>(encoded.data()), n > 0 ? static_cast<size_t>(n) : 0);
}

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
