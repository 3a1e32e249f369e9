/*
 * Picks the proxy route for one stream open and builds its Proxy-Authorization value.
 * StreamProxyRoute resolves type 0 through zk::LookupProxy, and goes direct when that names a
 * non-HTTP proxy; ProxyAuthorization encodes the chosen route's credentials.
 */
#include "download/http_stream_proxy.h"

#include <algorithm>
#include <cstdint>

#include "download/multi_download.h"
#include "log/Log.h"

bool StreamProxyRoute(const ProxyConfig& config, const ParsedUrl& url, zk::ProxyRoute& out) {
  // Reset first, so each return, false ones included, leaves a direct route in out.
  out = zk::ProxyRoute();
  switch (config.type) {
    case -1:
      return true;
    case 0:
      break;
    case 1:
      // A port outside 1..65535 cannot fit uint16_t, so the config is refused rather than
      // truncated.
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
  // An empty result tells callers to add no header.
  if (route.direct || route.user.empty()) return {};
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string plain = route.user + ":" + route.password;
  std::string out = "Basic ";
  for (size_t i = 0; i < plain.size(); i += 3) {
    // The last group may be short: a 5-byte plain gives n=2 at i=3, so three digits and one '='
    // follow.
    const size_t n = std::min<size_t>(3, plain.size() - i);
    uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(plain[i])) << 16;
    if (n > 1) v |= static_cast<uint32_t>(static_cast<unsigned char>(plain[i + 1])) << 8;
    if (n > 2) v |= static_cast<unsigned char>(plain[i + 2]);
    out += kDigits[(v >> 18) & 63];
    out += kDigits[(v >> 12) & 63];
    out += n > 1 ? kDigits[(v >> 6) & 63] : '=';
    out += n > 2 ? kDigits[v & 63] : '=';
  }
  return out;
}
