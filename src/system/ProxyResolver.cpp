/*
 * Keeps one process-wide proxy resolver and turns proxy settings into a ProxyRoute for a URL.
 * ProxyResolver() builds the desktop resolver on first use unless SetProxyResolver has put another
 * in place, and LookupProxy asks that resolver and logs each origin's route once per change.
 * ParseProxyAddress reads one proxy address, and RouteFromProxyList picks an entry from a proxy
 * list and a bypass list, both split on ';' and whitespace.
 */
#include "system/ProxyResolver.h"

#include <map>
#include <mutex>
#include <vector>

#include "base/Url.h"
#include "log/Log.h"

namespace zk {

std::unique_ptr<IProxyResolver> MakeDesktopProxyResolver();  // ProxyResolver_posix.cpp, ProxyResolver_win.cpp

namespace {

// Both live until the process ends (never destroyed): detached download threads may still look up a
// proxy while static objects are being destroyed at exit.
std::mutex& ResolverLock() {
  static auto* mu = new std::mutex;
  return *mu;
}

// A shared_ptr, so a caller still holding the old resolver keeps it alive when SetProxyResolver
// replaces it during a lookup.
std::shared_ptr<IProxyResolver>& Current() {
  static auto* resolver = new std::shared_ptr<IProxyResolver>;
  return *resolver;
}

uint16_t DefaultPort(const std::string& scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  // Any other scheme here is a SOCKS one, so it takes the SOCKS port.
  return 1080;
}

// "scheme://host:port" of an absolute URL, for the log's once-per-origin rule; never the user info.
std::string OriginOf(const std::string& url) {
  ParsedUrl parsed;
  if (!ParseUrl(url, parsed)) return "(not a URL)";
  // A host with ':' is an IPv6 literal, so it gets its brackets back before the port is added.
  const bool v6 = parsed.host.find(':') != std::string::npos;
  return parsed.scheme + "://" + (v6 ? "[" + parsed.host + "]" : parsed.host) +
         (parsed.port.empty() ? std::string() : ":" + parsed.port);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" sequences to bytes; false for a "%" not followed by two hexadecimal digits.
bool PercentDecode(const std::string& text, std::string& out) {
  std::string r;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      r.push_back(text[i]);
      continue;
    }
    const int hi = i + 1 < text.size() ? HexValue(text[i + 1]) : -1;
    // Each digit is checked against the text's end, so a trailing "%" or "%4" fails instead of
    // reading past it.
    const int lo = i + 2 < text.size() ? HexValue(text[i + 2]) : -1;
    if (hi < 0 || lo < 0) return false;
    // For example "%2F" gives 2*16+15 = 47, the byte '/'.
    r.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  // `out` is written only on success, so a failed decode leaves the caller's value as it was.
  out = r;
  return true;
}

}  // namespace

std::string ProxyRoute::Authority() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return h + ":" + std::to_string(port);
}

std::string ProxyRoute::Describe() const {
  if (direct) return "direct";
  // Only the user name is shown, never the password, so the result can go to the log.
  return scheme + "://" + (user.empty() ? std::string() : user + "@") + Authority();
}

bool ParseProxyAddress(const std::string& address, ProxyRoute& out) {
  if (address == "direct://") {
    // The default ProxyRoute, which the rest of this file uses for going direct.
    out = ProxyRoute();
    return true;
  }
  ParsedUrl parsed;
  if (!ParseUrl(address, parsed)) return false;
  ProxyRoute r;
  r.direct = false;
  r.scheme = parsed.scheme;  // lower case already
  const bool known = r.scheme == "http" || r.scheme == "https" || r.scheme == "socks" || r.scheme == "socks4" ||
                     r.scheme == "socks4a" || r.scheme == "socks5";
  if (!known) return false;
  // A bare "socks" address is read as SOCKS5.
  if (r.scheme == "socks") r.scheme = "socks5";
  r.host = parsed.host;
  r.port = parsed.port.empty() ? DefaultPort(r.scheme) : static_cast<uint16_t>(std::stoi(parsed.port));
  if (!parsed.userInfo.empty()) {
    // The user name ends at the first colon; with no colon, substr takes the whole text and the
    // password stays empty.
    const std::size_t colon = parsed.userInfo.find(':');
    if (!PercentDecode(parsed.userInfo.substr(0, colon), r.user)) return false;
    if (colon != std::string::npos && !PercentDecode(parsed.userInfo.substr(colon + 1), r.password)) return false;
  }
  out = r;
  return true;
}

std::shared_ptr<IProxyResolver> ProxyResolver() {
  std::lock_guard<std::mutex> lock(ResolverLock());
  auto& current = Current();
  // Builds the desktop resolver on first call and again after SetProxyResolver(nullptr).
  if (!current) current = MakeDesktopProxyResolver();
  return current;
}

void SetProxyResolver(std::shared_ptr<IProxyResolver> resolver) {
  std::lock_guard<std::mutex> lock(ResolverLock());
  Current() = std::move(resolver);
}

ProxyRoute LookupProxy(const std::string& url) {
  // The temporary shared_ptr keeps this resolver alive through Lookup even if another is set
  // meanwhile.
  ProxyRoute route = ProxyResolver()->Lookup(url);
  static auto* mu = new std::mutex;  // never destroyed, as above
  static auto* logged = new std::map<std::string, std::string>;  // origin -> route described
  const std::string origin = OriginOf(url);
  const std::string described = route.Describe();
  bool log = false;
  {
    std::lock_guard<std::mutex> lock(*mu);
    // Clearing the whole map means that once 256 origins are recorded, each origin is logged again
    // on its next lookup.
    if (logged->size() >= 256) logged->clear();  // bounded: a long run may meet many origins
    auto it = logged->find(origin);
    if (it == logged->end() || it->second != described) {
      (*logged)[origin] = described;
      log = true;
    }
  }
  // Direct routes are recorded but not logged, so only proxied origins appear.
  if (log && !route.direct) LOG_INFO("proxy for %s: %s", origin.c_str(), described.c_str());
  return route;
}

bool DesktopUsesProxy() {
  // A name outside every local network stands for "the internet".
  auto resolver = ProxyResolver();
  // A proxy for either scheme counts as using one.
  return !resolver->Lookup("http://www.example.com/").direct || !resolver->Lookup("https://www.example.com/").direct;
}

namespace {

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> items;
  std::string item;
  for (char c : text) {
    // Runs of separators give no empty items: "a;;b c" gives "a", "b", "c".
    if (c == ';' || c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      if (!item.empty()) items.push_back(item);
      item.clear();
    } else {
      item.push_back(c);
    }
  }
  if (!item.empty()) items.push_back(item);
  return items;
}

// "*" matches any run of characters, everything else itself (both lower case already).
bool WildcardMatch(const std::string& pattern, const std::string& text) {
  std::size_t p = 0, t = 0, star = std::string::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      // `star` remembers the last '*' and `mark` the text position it starts absorbing from.
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string::npos) {
      // On a mismatch after a '*', that star swallows one more character and matching resumes
      // after it, e.g. "*.b.com" against "a.b.b.com".
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool Bypassed(const std::string& bypass, const ParsedUrl& url) {
  const std::string host = Lower(url.host);
  // Entries may name a host, a host with port (EffectivePort, so "*:443" matches a plain https
  // URL) or a scheme with host.
  const std::string hostPort = host + ":" + url.EffectivePort();
  const std::string withScheme = url.scheme + "://" + host;
  for (const std::string& entry : SplitList(Lower(bypass))) {
    if (entry == "<local>") {
      // "<local>" bypasses names with no dot and no colon, which leaves out dotted names and IPv6
      // literals.
      if (host.find('.') == std::string::npos && host.find(':') == std::string::npos) return true;
      continue;
    }
    if (WildcardMatch(entry, host) || WildcardMatch(entry, hostPort) || WildcardMatch(entry, withScheme)) return true;
  }
  return false;
}

}  // namespace

ProxyRoute RouteFromProxyList(const std::string& proxies, const std::string& bypass, const std::string& url) {
  ParsedUrl parsed;
  // An unparsable URL also goes direct.
  if (!ParseUrl(url, parsed) || Bypassed(bypass, parsed)) return ProxyRoute();
  std::string plain, forScheme, socks;
  for (const std::string& entry : SplitList(proxies)) {
    const std::size_t eq = entry.find('=');
    if (eq == std::string::npos) {
      // Only the first entry without "=" is kept, and it serves every scheme.
      if (plain.empty()) plain = entry;
      continue;
    }
    const std::string scheme = Lower(entry.substr(0, eq));
    const std::string address = entry.substr(eq + 1);
    if (forScheme.empty() && scheme == parsed.scheme) forScheme = address;
    // A "socks=" entry is read as SOCKS4.
    if (socks.empty() && scheme == "socks") socks = "socks4://" + address;
  }
  // A scheme's own entry first, then one for every scheme; a SOCKS entry serves the rest.
  const std::string chosen = !forScheme.empty() ? forScheme : !plain.empty() ? plain : socks;
  if (chosen.empty()) return ProxyRoute();
  ProxyRoute route;
  // A bare "host:port" entry is taken as an HTTP proxy.
  const std::string address = chosen.find("://") == std::string::npos ? "http://" + chosen : chosen;
  if (!ParseProxyAddress(address, route)) {
    // Everything up to the last '@' is cut, so the user info is kept out of the log.
    const std::size_t at = chosen.rfind('@');  // never a password in the log
    LOG_INFO("proxy setting not understood: %s", chosen.substr(at == std::string::npos ? 0 : at + 1).c_str());
    return ProxyRoute();
  }
  return route;
}

}  // namespace zk
