// The URL parsers and the request-target escaping: a URL that parses prints as text that parses to
// the same parts; a resolved Location parses; an escaped request target holds no byte that may not
// stand in a request line.
#include "FuzzCheck.h"
#include "download/multi_download.h"
#include "base/Url.h"
#include "tool/http/IHttpBase.h"

namespace {

bool Same(const ParsedUrl& a, const ParsedUrl& b) {
  return a.scheme == b.scheme && a.userInfo == b.userInfo && a.host == b.host && a.port == b.port &&
         a.path == b.path && a.query == b.query && a.fragment == b.fragment && a.hasQuery == b.hasQuery &&
         a.hasFragment == b.hasFragment;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::vector<std::string> p = zk::fuzz::Split(data, size, 2);
  ParsedUrl url;
  if (ParseUrl(p[0], url)) {
    ZK_FUZZ_CHECK(!url.host.empty() && !url.path.empty());
    ParsedUrl again;
    ZK_FUZZ_CHECK(ParseUrl(url.ToString(), again));
    ZK_FUZZ_CHECK(Same(url, again));
    ParsedUrl resolved;
    if (ResolveLocation(url, p[1], resolved)) {
      ParsedUrl reparsed;
      ZK_FUZZ_CHECK(ParseUrl(resolved.ToString(), reparsed) && Same(resolved, reparsed));
    }
  }
  std::string escaped = EscapeUrlBytes(p[0]);
  for (unsigned char c : escaped) ZK_FUZZ_CHECK(c > 0x20 && c < 0x7F);

  std::string host, path;
  uint16_t port = 0;
  ::ParseUrl(p[0], host, path, port);
  ZK_FUZZ_CHECK(host.find('/') == std::string::npos && !path.empty() && path[0] == '/');
  std::wstring whost, wpath;
  ::ParseUrl(std::wstring(p[0].begin(), p[0].end()), whost, wpath, port);
  ZK_FUZZ_CHECK(whost.size() == host.size() && wpath.size() == path.size());
  return 0;
}
