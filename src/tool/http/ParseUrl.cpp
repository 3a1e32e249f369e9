/*
 * Splits a URL for the HTTP clients: both ParseUrl overloads share one narrow split, the wide
 * overload converting to UTF-8 and back, and a "host:port" authority is cut at its first colon.
 */
#include <string>

#include "base/TextConvert.h"
#include "base/Url.h"
#include "tool/http/IHttpBase.h"

namespace {

unsigned long ParseDecimal(const std::string& text) {
  // Leading digits only, as atoi would: "8080abc" -> 8080, "abc" -> 0.
  unsigned long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    value = value * 10 + static_cast<unsigned long>(c - '0');
    if (value > 0xFFFFFFFFul) break;
  }
  return value;
}

// The port starts at 443 or 80 according to the scheme, and only an explicit ":port" overrides it;
// "host:8080" gives host "host" and port 8080, while "host:" gives port 0.
void SplitForClient(const std::string& url, std::string& host, std::string& path, uint16_t& port, bool* https) {
  const LooseUrl u = SplitLooseUrl(url);
  if (https) *https = u.https;
  port = u.https ? 443 : 80;
  host = u.authority;
  path = u.hasPath ? u.path : std::string(1, '/');
  size_t colon = host.find(':');
  if (colon != std::string::npos) {
    port = static_cast<uint16_t>(ParseDecimal(host.substr(colon + 1)));
    host.erase(colon);
  }
}

}  // namespace

void ParseUrl(const std::wstring& url, std::wstring& host, std::wstring& path, uint16_t& port, bool* https) {
  std::string h, p;
  SplitForClient(zk::WideToUtf8(url), h, p, port, https);
  host = zk::Utf8ToWide(h);
  path = zk::Utf8ToWide(p);
}

void ParseUrl(const std::string& url, std::string& host, std::string& path, uint16_t& port, bool* https) {
  SplitForClient(url, host, path, port, https);
}
