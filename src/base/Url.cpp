/*
 * Parses absolute URLs strictly and resolves redirect targets against them. ParseUrl peels the
 * text from the right: fragment, then query, then path, then user info, and finally host and port.
 * ResolveLocation rebuilds an absolute text from the base URL and feeds it back through ParseUrl,
 * so every result passes the same checks. The ParsedUrl renderers bracket any host that contains a
 * colon, which undoes the unbracketing ParseUrl performs. SplitLooseUrl is a separate, unchecked
 * split, and SplitUrl applies it to wide text.
 */
#include "base/Url.h"

#include <algorithm>
#include <cctype>

#include "base/TextConvert.h"

std::string ParsedUrl::EffectivePort() const {
  if (!port.empty()) return port;
  // Any scheme other than "https" falls back to "80".
  return scheme == "https" ? "443" : "80";
}

std::string ParsedUrl::Target() const {
  std::string t = path.empty() ? "/" : path;
  if (hasQuery) t += "?" + query;
  return t;
}

std::string ParsedUrl::ToString() const {
  std::string s = scheme + "://";
  if (!userInfo.empty()) s += userInfo + "@";
  // ParseUrl admits a colon in a host only from inside brackets, so re-bracketing here reproduces
  // a parseable authority.
  s += host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (!port.empty()) s += ":" + port;
  s += path.empty() ? "/" : path;
  if (hasQuery) s += "?" + query;
  if (hasFragment) s += "#" + fragment;
  return s;
}

bool ParseUrl(const std::string& text, ParsedUrl& out) {
  ParsedUrl u;
  size_t colon = text.find("://");
  if (colon == std::string::npos || colon == 0) return false;
  u.scheme = text.substr(0, colon);
  for (char c : u.scheme)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  std::transform(u.scheme.begin(), u.scheme.end(), u.scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string rest = text.substr(colon + 3);
  size_t hash = rest.find('#');
  if (hash != std::string::npos) {
    u.hasFragment = true;
    u.fragment = rest.substr(hash + 1);
    rest.resize(hash);
  }
  size_t q = rest.find('?');
  if (q != std::string::npos) {
    u.hasQuery = true;
    u.query = rest.substr(q + 1);
    rest.resize(q);
  }
  size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  u.path = slash == std::string::npos ? "/" : rest.substr(slash);
  // The last "@" is taken, so user info may itself contain "@".
  size_t at = authority.rfind('@');
  if (at != std::string::npos) {
    u.userInfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
  }
  std::string portText;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string::npos) return false;
    u.host = authority.substr(1, close - 1);
    std::string after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return false;
      portText = after.substr(1);
      if (portText.empty()) return false;
    }
  } else {
    // Example: "example.com:8080" gives host "example.com" and port "8080". A host with a further
    // colon, such as "a:b:80", is rejected below.
    size_t pc = authority.rfind(':');
    u.host = authority.substr(0, pc);
    if (pc != std::string::npos) {
      portText = authority.substr(pc + 1);
      if (portText.empty()) return false;
    }
  }
  if (u.host.empty()) return false;
  // A host holds no bracket, and a colon only inside brackets (an IPv6 address): "a:b]c:6" would be
  // printed as "[a:b]c]:6", which names another host.
  if (u.host.find_first_of("[]") != std::string::npos) return false;
  if (authority[0] != '[' && u.host.find(':') != std::string::npos) return false;
  if (!portText.empty()) {
    // Capping at five digits keeps std::stoi from throwing on long digit runs. The text is kept as
    // written, so "00080" stays "00080".
    if (portText.size() > 5 || !std::all_of(portText.begin(), portText.end(), ::isdigit)) return false;
    int p = std::stoi(portText);
    if (p < 1 || p > 65535) return false;
    u.port = portText;
  }
  out = u;
  return true;
}

bool ResolveLocation(const ParsedUrl& base, const std::string& location, ParsedUrl& out) {
  if (location.find("://") != std::string::npos && location.find("://") < location.find_first_of("/?#"))
    return ParseUrl(location, out);
  if (location.compare(0, 2, "//") == 0) return ParseUrl(base.scheme + ":" + location, out);
  std::string authority = base.scheme + "://";
  if (!base.userInfo.empty()) authority += base.userInfo + "@";
  authority += base.host.find(':') != std::string::npos ? "[" + base.host + "]" : base.host;
  if (!base.port.empty()) authority += ":" + base.port;
  if (!location.empty() && location[0] == '/') return ParseUrl(authority + location, out);
  // Keeps the base path but neither its query nor its fragment.
  if (!location.empty() && location[0] == '?') return ParseUrl(authority + base.path + location, out);
  // Example: base path "/a/b/c" gives folder "/a/b/". A path with no "/" makes rfind return npos,
  // and npos + 1 wraps to 0.
  std::string folder = base.path.substr(0, base.path.rfind('/') + 1);
  if (folder.empty()) folder = "/";
  return ParseUrl(authority + folder + location, out);
}

LooseUrl SplitLooseUrl(const std::string& text) {
  LooseUrl u;
  std::size_t start = 0;
  const std::size_t http = text.find("http://");
  const std::size_t https = text.find("https://");
  if (http != std::string::npos && (https == std::string::npos || http < https)) {
    u.hasScheme = true;
    start = http + 7;
  } else if (https != std::string::npos) {
    u.hasScheme = true;
    u.https = true;
    start = https + 8;
  }
  // The search starts after the marker, so the marker's own slashes are not taken for the path.
  const std::size_t slash = text.find('/', start);
  u.authority = text.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
  if (slash != std::string::npos) {
    u.hasPath = true;
    u.path = text.substr(slash);
  }
  return u;
}

bool SplitUrl(const std::wstring& url, std::wstring& host, std::wstring& path) {
  const LooseUrl u = SplitLooseUrl(zk::WideToUtf8(url));
  if (!u.hasScheme) return true;
  if (!u.hasPath) return false;
  host = zk::Utf8ToWide(u.authority);
  path = zk::Utf8ToWide(u.path.substr(1));
  return true;
}
