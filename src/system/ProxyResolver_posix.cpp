// The desktop's proxy resolver over GIO. When the environment names a proxy (http_proxy,
// https_proxy, all_proxy in lower or upper case), its settings apply, as they do for every other
// program started from that environment; otherwise GIO's backend decides (GNOME settings, or
// libproxy with KDE settings and a configuration script). A GIO without such a backend answers
// "direct" for everything.
#include <gio/gio.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/UniqueHandle.h"
#include "log/Log.h"
#include "system/ProxyResolver.h"

namespace zk {
namespace {

using GObjectPtr = UniqueHandle<gpointer, FnDeleter<void(gpointer), &g_object_unref>>;
using StrvPtr = UniqueHandle<gchar**, FnDeleter<void(gchar**), &g_strfreev>>;

const char* Env(const char* lower, const char* upper) {
  const char* v = std::getenv(lower);
  if (!v || !*v) v = std::getenv(upper);
  return v && *v ? v : nullptr;
}

// The environment's settings as a GIO resolver: all_proxy for every scheme unless http_proxy or
// https_proxy names one of its own; no_proxy lists the hosts reached directly.
GProxyResolver* EnvironmentResolver() {
  const char* all = Env("all_proxy", "ALL_PROXY");
  const char* noProxy = Env("no_proxy", "NO_PROXY");
  StrvPtr ignore(noProxy ? g_strsplit_set(noProxy, ", ", -1) : nullptr);
  if (gchar** list = ignore.get()) {  // "a,,b" and "a, b" leave empty entries: drop them
    gchar** out = list;
    for (gchar** in = list; *in; ++in) {
      if (**in)
        *out++ = *in;
      else
        g_free(*in);
    }
    *out = nullptr;
  }
  GProxyResolver* r = g_simple_proxy_resolver_new(all, ignore.get());
  if (const char* http = Env("http_proxy", "HTTP_PROXY")) g_simple_proxy_resolver_set_uri_proxy(G_SIMPLE_PROXY_RESOLVER(r), "http", http);
  if (const char* https = Env("https_proxy", "HTTPS_PROXY"))
    g_simple_proxy_resolver_set_uri_proxy(G_SIMPLE_PROXY_RESOLVER(r), "https", https);
  return r;
}

bool EnvironmentNamesAProxy() {
  return Env("http_proxy", "HTTP_PROXY") || Env("https_proxy", "HTTPS_PROXY") || Env("all_proxy", "ALL_PROXY");
}

class GioProxyResolver : public IProxyResolver {
 public:
  GioProxyResolver() {
    GProxyResolver* desktop = g_proxy_resolver_get_default();  // not owned: GIO's own instance
    const char* type = desktop ? G_OBJECT_TYPE_NAME(desktop) : "";
    if (desktop && std::strcmp(type, "GDummyProxyResolver") != 0) desktop_ = desktop;
  }

  ProxyRoute Lookup(const std::string& url) override {
    // The environment may change between lookups (tests, embedders): read it each time.
    const bool environment = EnvironmentNamesAProxy();
    if (!environment && !desktop_) return ProxyRoute();
    GObjectPtr own(environment ? EnvironmentResolver() : nullptr);
    GProxyResolver* resolver = environment ? G_PROXY_RESOLVER(own.get()) : desktop_;
    GError* error = nullptr;
    StrvPtr proxies(g_proxy_resolver_lookup(resolver, url.c_str(), nullptr, &error));
    if (!proxies) {
      LOG_INFO("proxy lookup for a URL failed (%s); connecting directly", error ? error->message : "no answer");
      g_clear_error(&error);
      return ProxyRoute();
    }
    for (gchar** p = proxies.get(); *p; ++p) {
      ProxyRoute route;
      if (ParseProxyAddress(*p, route)) return route;
    }
    LOG_INFO("no usable proxy address in the desktop's settings; connecting directly");
    return ProxyRoute();
  }

 private:
  GProxyResolver* desktop_ = nullptr;  // null when GIO has no backend
};

}  // namespace

std::unique_ptr<IProxyResolver> MakeDesktopProxyResolver() { return std::make_unique<GioProxyResolver>(); }

}  // namespace zk
