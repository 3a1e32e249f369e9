#include "system/ProxyResolver.h"

#include <glib.h>

#include <map>
#include <mutex>

#include "base/Url.h"
#include "log/Log.h"

namespace zk {

std::unique_ptr<IProxyResolver> MakeDesktopProxyResolver();  // ProxyResolverGio.cpp

namespace {

// Both live until the process ends (never destroyed): detached download threads may still look up a
// proxy while static objects are being destroyed at exit.
std::mutex& ResolverLock() {
  static auto* mu = new std::mutex;
  return *mu;
}

std::shared_ptr<IProxyResolver>& Current() {
  static auto* resolver = new std::shared_ptr<IProxyResolver>;
  return *resolver;
}

uint16_t DefaultPort(const std::string& scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return 1080;
}

// "scheme://host:port" of an absolute URL, for the log's once-per-origin rule; never the user info.
std::string OriginOf(const std::string& url) {
  ParsedUrl parsed;
  if (!ParseUrl(url, parsed)) return "(not a URL)";
  const bool v6 = parsed.host.find(':') != std::string::npos;
  return parsed.scheme + "://" + (v6 ? "[" + parsed.host + "]" : parsed.host) +
         (parsed.port.empty() ? std::string() : ":" + parsed.port);
}

}  // namespace

std::string ProxyRoute::Authority() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return h + ":" + std::to_string(port);
}

std::string ProxyRoute::Describe() const {
  if (direct) return "direct";
  return scheme + "://" + (user.empty() ? std::string() : user + "@") + Authority();
}

bool ParseProxyAddress(const std::string& address, ProxyRoute& out) {
  if (address == "direct://") {
    out = ProxyRoute();
    return true;
  }
  GError* error = nullptr;
  GUri* uri = g_uri_parse(address.c_str(), G_URI_FLAGS_HAS_PASSWORD, &error);
  if (!uri) {
    g_clear_error(&error);
    return false;
  }
  ProxyRoute r;
  r.direct = false;
  const char* scheme = g_uri_get_scheme(uri);
  const char* host = g_uri_get_host(uri);
  const char* user = g_uri_get_user(uri);
  const char* password = g_uri_get_password(uri);
  int port = g_uri_get_port(uri);
  r.scheme = scheme ? scheme : "";
  for (char& c : r.scheme) c = static_cast<char>(g_ascii_tolower(c));
  r.host = host ? host : "";
  r.user = user ? user : "";
  r.password = password ? password : "";
  const bool known = r.scheme == "http" || r.scheme == "https" || r.scheme == "socks" || r.scheme == "socks4" ||
                     r.scheme == "socks4a" || r.scheme == "socks5";
  if (r.scheme == "socks") r.scheme = "socks5";
  r.port = port > 0 && port <= 65535 ? static_cast<uint16_t>(port) : DefaultPort(r.scheme);
  g_uri_unref(uri);
  if (!known || r.host.empty()) return false;
  out = r;
  return true;
}

std::shared_ptr<IProxyResolver> ProxyResolver() {
  std::lock_guard<std::mutex> lock(ResolverLock());
  auto& current = Current();
  if (!current) current = MakeDesktopProxyResolver();
  return current;
}

void SetProxyResolver(std::shared_ptr<IProxyResolver> resolver) {
  std::lock_guard<std::mutex> lock(ResolverLock());
  Current() = std::move(resolver);
}

ProxyRoute LookupProxy(const std::string& url) {
  ProxyRoute route = ProxyResolver()->Lookup(url);
  static auto* mu = new std::mutex;  // never destroyed, as above
  static auto* logged = new std::map<std::string, std::string>;  // origin -> route described
  const std::string origin = OriginOf(url);
  const std::string described = route.Describe();
  bool log = false;
  {
    std::lock_guard<std::mutex> lock(*mu);
    if (logged->size() >= 256) logged->clear();  // bounded: a long run may meet many origins
    auto it = logged->find(origin);
    if (it == logged->end() || it->second != described) {
      (*logged)[origin] = described;
      log = true;
    }
  }
  if (log && !route.direct) LOG_INFO("proxy for %s: %s", origin.c_str(), described.c_str());
  return route;
}

bool DesktopUsesProxy() {
  // A name outside every local network stands for "the internet".
  auto resolver = ProxyResolver();
  return !resolver->Lookup("http://www.example.com/").direct || !resolver->Lookup("https://www.example.com/").direct;
}

}  // namespace zk
