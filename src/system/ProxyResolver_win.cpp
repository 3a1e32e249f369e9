// The desktop's proxy resolver on Windows: the user's Internet settings as WinHTTP reads them.
// Automatic detection (WPAD) and a configuration script (PAC) come first when the settings turn them
// on; a detection that fails is not tried again for a while, since it may take seconds. Then the
// manual proxy and its bypass list, then the machine's own WinHTTP proxy (netsh winhttp).
#include "system/ProxyResolver.h"

// clang-format off
#include <windows.h>
#include <winhttp.h>
// clang-format on

#include <chrono>
#include <mutex>

#include "base/TextConvert.h"
#include "log/Log.h"

namespace zk {
namespace {

// Strings WinHTTP hands over, freed with GlobalFree.
struct GlobalText {
  LPWSTR text = nullptr;
  ~GlobalText() {
    if (text) ::GlobalFree(text);
  }
  std::string Utf8() const { return text ? WideToUtf8(text) : std::string(); }
};

class WinHttpProxyResolver : public IProxyResolver {
 public:
  ~WinHttpProxyResolver() override {
    if (session_) ::WinHttpCloseHandle(session_);
  }

  ProxyRoute Lookup(const std::string& url) override {
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG ie{};
    const bool haveUser = ::WinHttpGetIEProxyConfigForCurrentUser(&ie) != FALSE;
    GlobalText autoConfig{ie.lpszAutoConfigUrl}, proxy{ie.lpszProxy}, bypass{ie.lpszProxyBypass};
    if (haveUser && (ie.fAutoDetect || autoConfig.text)) {
      ProxyRoute route;
      if (Automatic(url, ie.fAutoDetect != FALSE, autoConfig.text, route)) return route;
    }
    if (haveUser && proxy.text) return RouteFromProxyList(proxy.Utf8(), bypass.Utf8(), url);
    WINHTTP_PROXY_INFO machine{};
    if (::WinHttpGetDefaultProxyConfiguration(&machine)) {
      GlobalText list{machine.lpszProxy}, skip{machine.lpszProxyBypass};
      if (machine.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && list.text)
        return RouteFromProxyList(list.Utf8(), skip.Utf8(), url);
    }
    return ProxyRoute();
  }

 private:
  // True with `route` when detection or the script answered for url (a "DIRECT" answer included).
  bool Automatic(const std::string& url, bool detect, LPCWSTR scriptUrl, ProxyRoute& route) {
    std::wstring wideUrl;
    if (!TryUtf8ToWide(url, wideUrl)) return false;
    const auto now = std::chrono::steady_clock::now();
    HINTERNET session;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (detect && !scriptUrl && now < detectionRetry_) return false;
      if (!session_)
        session_ = ::WinHttpOpen(L"zk-proxy-lookup", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                 WINHTTP_NO_PROXY_BYPASS, 0);
      session = session_;
    }
    if (!session) return false;
    WINHTTP_AUTOPROXY_OPTIONS options{};
    if (scriptUrl) {
      options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
      options.lpszAutoConfigUrl = scriptUrl;
    }
    if (detect) {
      options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
      options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    }
    options.fAutoLogonIfChallenged = TRUE;
    WINHTTP_PROXY_INFO info{};
    if (!::WinHttpGetProxyForUrl(session, wideUrl.c_str(), &options, &info)) {
      const DWORD error = ::GetLastError();
      std::lock_guard<std::mutex> lock(mu_);
      if (detect && !scriptUrl) detectionRetry_ = now + std::chrono::minutes(5);
      if (!failureLogged_) {
        failureLogged_ = true;
        LOG_INFO("automatic proxy settings gave no answer (error %lu); using the manual settings",
                 static_cast<unsigned long>(error));
      }
      return false;
    }
    GlobalText list{info.lpszProxy}, skip{info.lpszProxyBypass};
    route = info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && list.text
                ? RouteFromProxyList(list.Utf8(), skip.Utf8(), url)
                : ProxyRoute();
    return true;
  }

  std::mutex mu_;
  HINTERNET session_ = nullptr;
  std::chrono::steady_clock::time_point detectionRetry_{};
  bool failureLogged_ = false;
};

}  // namespace

std::unique_ptr<IProxyResolver> MakeDesktopProxyResolver() { return std::make_unique<WinHttpProxyResolver>(); }

}  // namespace zk
