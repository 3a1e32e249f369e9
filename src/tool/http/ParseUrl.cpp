#include <cwchar>
#include <string>

#include "tool/http/IHttpBase.h"

namespace {

template <typename Str>
unsigned long ParseDecimal(const Str& text) {
  // Leading digits only, as atoi would: "8080abc" -> 8080, "abc" -> 0.
  unsigned long value = 0;
  for (auto c : text) {
    if (c < '0' || c > '9') break;
    value = value * 10 + static_cast<unsigned long>(c - '0');
    if (value > 0xFFFFFFFFul) break;
  }
  return value;
}

template <typename Str>
void ParseUrlImpl(const Str& url, Str& host, Str& path, uint16_t& port, const Str& http, const Str& https) {
  port = 80;
  Str rest = url;
  size_t pos = url.find(http);
  if (pos != Str::npos) {
    rest = url.substr(pos + http.size());
  } else if ((pos = url.find(https)) != Str::npos) {
    port = 443;
    rest = url.substr(pos + https.size());
  }
  size_t slash = rest.find('/');
  host = rest.substr(0, slash);
  path = slash == Str::npos ? Str(1, '/') : rest.substr(slash);
  size_t colon = host.find(':');
  if (colon != Str::npos) {
    port = static_cast<uint16_t>(ParseDecimal(host.substr(colon + 1)));
    host.erase(colon);
  }
}

}  // namespace

void ParseUrl(const std::wstring& url, std::wstring& host, std::wstring& path, uint16_t& port) {
  ParseUrlImpl<std::wstring>(url, host, path, port, L"http://", L"https://");
}

void ParseUrl(const std::string& url, std::string& host, std::string& path, uint16_t& port) {
  ParseUrlImpl<std::string>(url, host, path, port, "http://", "https://");
}
