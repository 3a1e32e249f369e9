// The desktop's proxy settings, asked per address.
//
// The resolver answers, for one absolute URL, whether to connect directly or through which proxy.
// The default resolver is the desktop's:
//  - Linux: GIO's proxy resolvers. When the environment names a proxy (http_proxy, https_proxy,
//    all_proxy, lower or upper case, with no_proxy listing the hosts reached directly) those settings
//    apply, as for every program started from that environment; otherwise the desktop's settings do
//    (GIO's backend: GNOME, or libproxy with KDE and configuration scripts).
//  - Windows: the user's Internet settings through WinHTTP: automatic detection (WPAD) and a
//    configuration script (PAC) first when they are on, then the manual proxy with its bypass list,
//    then the machine's WinHTTP proxy.
//
// Threads: every function here may be called from any thread. A lookup may block briefly (a
// configuration script may be evaluated); call it where a connection is about to be made.
// Failures: a lookup that fails answers "direct" and logs why.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace zk {

struct ProxyRoute {
  bool direct = true;
  std::string scheme;    // lower case: "http", "https", "socks4", "socks4a", "socks5"
  std::string host;      // IPv6 addresses without brackets
  uint16_t port = 0;
  std::string user;      // percent-decoded; empty: no authentication
  std::string password;  // percent-decoded; never logged

  bool IsHttp() const { return !direct && scheme == "http"; }
  // "host:port" with an IPv6 host in brackets.
  std::string Authority() const;
  // For the log: "direct" or "scheme://[user@]host:port", never the password.
  std::string Describe() const;
};

// Parses a proxy address as the desktop's settings give it: "direct://", "http://user:pw@host:8080",
// "socks5://host:1080"; a missing port takes the scheme's default (http 80, https 443, socks 1080).
// False (out unchanged) for anything else.
bool ParseProxyAddress(const std::string& address, ProxyRoute& out);

// The proxy list and bypass list of the Windows settings, for one URL. Proxies: entries separated by
// ";" or white space, each "host:port", "scheme=host:port" ("http", "https", "socks": SOCKS4, as the
// Internet settings mean it) or a full proxy address as ParseProxyAddress reads it. The first entry
// for the URL's scheme wins, else the first entry that names no scheme. Bypass: host patterns with "*"
// wildcards, compared without case; "<local>" stands for every name without a dot. Direct when
// nothing applies, the host is bypassed or the URL does not parse.
ProxyRoute RouteFromProxyList(const std::string& proxies, const std::string& bypass, const std::string& url);

class IProxyResolver {
 public:
  virtual ~IProxyResolver() = default;
  // The first usable route for url, in the order the settings list them; direct when none.
  virtual ProxyRoute Lookup(const std::string& url) = 0;
};

// The process's resolver (the desktop's unless replaced).
std::shared_ptr<IProxyResolver> ProxyResolver();
// Replaces the process's resolver; null restores the desktop's. For tests and embedders.
void SetProxyResolver(std::shared_ptr<IProxyResolver> resolver);

// Looks url up with the process's resolver and logs the proxy ("proxy for ORIGIN: ROUTE", never
// the password) the first time it is used for url's origin (scheme://host:port), and again
// whenever the route changes. Direct routes are not logged.
ProxyRoute LookupProxy(const std::string& url);

// True when the desktop's settings send ordinary internet addresses through a proxy.
bool DesktopUsesProxy();

}  // namespace zk
