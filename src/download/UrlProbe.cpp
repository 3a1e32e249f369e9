#include "download/UrlProbe.h"

#include <limits>
#include <memory>

#include "base/TextConvert.h"
#include "log/Log.h"
#include "tool/BaseRequest.h"
#include "tool/http/HttpTransfer.h"

namespace {
constexpr uint32_t kProbeTotalTimeoutMs = 10000;
}  // namespace

bool GetRedirectUrl(const std::wstring& host, const std::wstring& path, std::wstring& location) {
  zk::http::TransferOptions o;
  // Plain HTTP on port 80 whatever the configured scheme was.
  if (!zk::http::MakeRequestUrl(false, zk::WideToUtf8(host), 80, "/" + zk::WideToUtf8(path), o.url)) return false;
  o.method = "GET";
  o.followRedirects = false;  // a redirect is reported, not followed
  o.proxy = zk::http::ProxyMode::kDesktop;
  // A small request: it never holds up the download for longer than this, answer included.
  o.totalTimeoutMs = kProbeTotalTimeoutMs;

  // The platform's transfer: libcurl on Linux, WinHTTP on Windows.
  std::unique_ptr<zk::http::HttpTransfer> request = zk::http::NewTransfer(zk::http::TransferApi::kWinHttp);
  if (!request || !request->Prepare(o)) return false;
  if (!request->Begin()) {
    zk::http::FailStage stage = request->Stage();
    if (stage != zk::http::FailStage::kReceive && stage != zk::http::FailStage::kBody) return false;
    // The request went out but no answer came back: the caller keeps its URL.
    LOG_INFO("Error %d has occurred.\n", static_cast<int>(request->ErrorNumber()));
    return true;
  }
  if (request->Status() != 302) return false;
  std::string target;
  // A 302 that names no target is no usable answer.
  if (!request->Header("Location", target) || target.empty()) return false;
  // The probe itself is plain HTTP that anyone on the path can answer: only a target on TLS, whose
  // server must prove its name, may replace the configured address.
  if (target.size() < 8 || !zk::http::EqualsNoCase(target.substr(0, 8), "https://")) {
    LOG_INFO("ignoring the redirect to %s: not an https address", target.c_str());
    return false;
  }
  location = zk::Utf8ToWide(target);
  return true;
}

int64_t GetRemoteFileSize(const std::wstring& url) {
  CWinHttpRequest request;
  request.SetVerb(L"HEAD");
  if (!request.RequestUrl(url)) return 0;
  // Only the file's own answer names its size: an error page (a HEAD refused with 405 or 403, a
  // 404) carries the length of that page.
  const long status = request.StatusCode();
  if (status < 200 || status > 299) {
    LOG_INFO_W(L"size of %ls unknown: HEAD answered status %ld", url.c_str(), status);
    return 0;
  }
  uint64_t size = 0;
  if (!request.GetUrlFileSize(size)) return 0;
  if (size > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return 0;
  return static_cast<int64_t>(size);
}
