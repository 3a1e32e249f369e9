// The proxy step of http_stream's open: the route one URL takes, the Proxy-Authorization value,
// and the CONNECT tunnel that carries https through an HTTP proxy.
//
// Threads: StreamProxyRoute may block briefly (it asks the desktop's settings); the tunnel runs on
// the socket's executor like the rest of the stream.
#pragma once

#include <functional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "base/Url.h"
#include "system/ProxyResolver.h"

struct ProxyConfig;

// The route of one open. ProxyConfig type 0: the desktop's settings for url; 1: the HTTP proxy
// given in config (host, port, user, password); -1: direct. False for any other type. Only an
// HTTP proxy can carry the stream: another kind named by the settings (SOCKS) is logged and the
// open goes direct.
bool StreamProxyRoute(const ProxyConfig& config, const ParsedUrl& url, zk::ProxyRoute& out);

// "Basic " + base64(user ":" password), or empty when the route names no user.
std::string ProxyAuthorization(const zk::ProxyRoute& route);

// Asks the HTTP proxy that sock is connected to for a tunnel to authority ("host:port") and reads
// its answer. handler(ec): empty once the tunnel stands (any 2xx); http_stream_errc::proxy_refused
// when the proxy answered with another status (logged); the socket's error otherwise.
void AsyncProxyTunnel(boost::asio::ip::tcp::socket& sock, const std::string& authority,
                      const std::string& authorization, std::function<void(boost::system::error_code)> handler);
