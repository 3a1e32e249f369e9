#include "tool/http/CurlProxy.h"

#include "system/ProxyResolver.h"

namespace zk::http {

bool ApplyDesktopProxy(CURL* easy, const std::string& url) {
  const zk::ProxyRoute route = zk::LookupProxy(url);
  if (route.direct) return curl_easy_setopt(easy, CURLOPT_PROXY, "") == CURLE_OK;
  // socks5h and socks4a: the proxy resolves the name, as the desktop's "socks" setting means.
  std::string scheme = route.scheme == "socks5" ? "socks5h" : route.scheme;
  const std::string proxy = scheme + "://" + route.Authority();
  bool ok = curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str()) == CURLE_OK;
  // The tunnel is the library's default for https through an http proxy; plain http requests go
  // to the proxy with the absolute URL.
  ok = ok && curl_easy_setopt(easy, CURLOPT_HTTPPROXYTUNNEL, 0L) == CURLE_OK;
  if (route.user.empty()) {
    ok = ok && curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, nullptr) == CURLE_OK;
    ok = ok && curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, nullptr) == CURLE_OK;
  } else {
    ok = ok && curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, route.user.c_str()) == CURLE_OK;
    ok = ok && curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, route.password.c_str()) == CURLE_OK;
    ok = ok && curl_easy_setopt(easy, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC)) == CURLE_OK;
  }
  return ok;
}

}  // namespace zk::http
