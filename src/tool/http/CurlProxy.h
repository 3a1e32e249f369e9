// The desktop's proxy on a libcurl handle.
#pragma once

#include <curl/curl.h>

#include <string>

namespace zk::http {

// Sets the proxy that the desktop's settings name for url on easy (CONNECT tunnels for https,
// basic authentication from the proxy address), or no proxy at all when they say "direct"; the
// library's own reading of the environment never applies. False when the library refused a setting.
bool ApplyDesktopProxy(CURL* easy, const std::string& url);

}  // namespace zk::http
