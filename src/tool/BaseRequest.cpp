/*
 * Carries out one HTTP request for CBaseRequest through the transfer layer. RequestUrl splits the
 * address, and TryRequest runs OpenSession, ConnectSession, OpenRequest and SendRequest in that
 * order; each step stops the chain when it fails. OpenSession makes a fresh transfer object in
 * session_, ConnectSession only checks that a URL can be formed and records the port, and
 * OpenRequest moves the transfer into request_ with its options before SendRequest begins it.
 * StatusCode, GetUrlFileSize, HttpRead, ReadToFile and ReadAll then read from request_. Connection
 * limits live in one process-wide map that every instance shares.
 */
#include "tool/BaseRequest.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "base/FileUtil.h"
#include "base/TextConvert.h"
#include "base/Url.h"
#include "base/UniqueHandle.h"
#include "log/Log.h"
#include "stdafx.h"
#include "system/SafeFiles.h"
#include "system/ProxyResolver.h"
#include "tool/http/HttpTransfer.h"

using zk::http::FailStage;
using zk::http::TransferErrorText;

namespace {

// The process-wide connection options (the per-server connection limits).
std::mutex& OptionLock() {
  static std::mutex m;
  return m;
}
// The map holds each option's 32-bit value by option number, and it is read and written only under
// OptionLock.
std::map<uint32_t, uint32_t>& Options() {
  static std::map<uint32_t, uint32_t> options;
  return options;
}
// These are option numbers used as keys in that map. TryRequest stores the instance's connection
// limit under both, and OpenRequest reads it back from the first.
constexpr uint32_t kMaxConnsPerServer = 73;
constexpr uint32_t kMaxConnsPer10Server = 74;

}  // namespace

CBaseRequest::CBaseRequest() = default;
CBaseRequest::~CBaseRequest() = default;

bool CBaseRequest::RequestUrl(const std::wstring& url) {
  // The path keeps no leading "/"; a URL without a scheme leaves host and path empty.
  std::wstring host;
  std::wstring path;
  // The scheme is the one the split finds (the earliest marker, wherever it is), so that text before
  // it cannot make an https address look like a plain one.
  const bool httpsOnly = SplitLooseUrl(zk::WideToUtf8(url)).https;
  if (!SplitUrl(url, host, path)) return false;
  if (TryRequest(host, path, true)) return true;
  // An https address is never asked over plain HTTP: whoever can block port 443 could answer it.
  if (httpsOnly) return false;
  return TryRequest(host, path, false);
}

bool CBaseRequest::TryRequest(const std::wstring& host, const std::wstring& path, bool secure) {
  // host_ and path_ are set before the session opens because ConnectSession and OpenRequest build
  // the URL from them.
  path_ = path;
  host_ = host;
  if (!OpenSession()) return false;
  // A limit of 0 leaves the shared map untouched, so a limit set earlier by any instance stays in
  // force.
  if (connectionLimit_ != 0) {
    InternetSetOpt(kMaxConnsPerServer, connectionLimit_, nullptr);
    InternetSetOpt(kMaxConnsPer10Server, connectionLimit_, nullptr);
  }
  return ConnectSession(secure) && OpenRequest(secure) && SendRequest();
}

bool CBaseRequest::IsUseProxyConnect() { return zk::DesktopUsesProxy(); }

bool CBaseRequest::QueryInternetOpt(uint32_t option, std::string& out, void* /*handle*/) {
  std::lock_guard<std::mutex> lock(OptionLock());
  auto it = Options().find(option);
  if (it == Options().end()) return false;
  // The value goes out as its 4 raw bytes in host byte order.
  out.assign(reinterpret_cast<const char*>(&it->second), sizeof(it->second));
  return true;
}

bool CBaseRequest::InternetSetOpt(uint32_t option, uint32_t value, void* handle) {
  std::string current;
  // When the stored value already equals the new one, the function returns true without writing.
  // Otherwise the value is stored and read back, and true means the bytes read back match.
  if (QueryInternetOpt(option, current, handle) && current.size() >= 4) {
    uint32_t word;
    std::memcpy(&word, current.data(), sizeof(word));
    if (word == value) return true;
  }
  {
    std::lock_guard<std::mutex> lock(OptionLock());
    Options()[option] = value;
  }
  return QueryInternetOpt(option, current, handle) && std::memcmp(current.data(), &value, sizeof(value)) == 0;
}

CWinHttpRequest::~CWinHttpRequest() { CloseHandles(); }

void CWinHttpRequest::CloseHandles() {
  request_.reset();
  port_ = 0;
  session_.reset();
}

bool CWinHttpRequest::OpenSession() {
  // Any earlier transfer is dropped first, so the plain-HTTP retry in RequestUrl starts from
  // nothing.
  CloseHandles();
  session_ = zk::http::NewTransfer(zk::http::TransferApi::kWinHttp);
  if (!session_) {
    ShowApiError("WinHttpOpen", zk::http::kErrorSetup, TransferErrorText, "CWinHttpRequest::OpenSession");
    return false;
  }
  return true;
}

bool CWinHttpRequest::ConnectSession(bool secure) {
  std::string url;
  if (!session_ || !zk::http::MakeRequestUrl(secure, zk::WideToUtf8(host_), secure ? 443 : 80, "/", url)) {
    ShowApiError("WinHttpConnect", zk::http::kErrorBadUrl, TransferErrorText, "CWinHttpRequest::ConnectSession");
    return false;
  }
  // The port, 443 or 80, follows the scheme; OpenRequest does not go on while port_ is 0.
  port_ = secure ? 443 : 80;
  return true;
}

bool CWinHttpRequest::OpenRequest(bool secure) {
  zk::http::TransferOptions o;
  bool ok = session_ && port_ != 0 &&
            zk::http::MakeRequestUrl(secure, zk::WideToUtf8(host_), port_, "/" + zk::WideToUtf8(path_), o.url);
  if (ok) {
    o.method = zk::WideToUtf8(verb_);
    // Accept "*/*" only; never answered from a cache; no agent text.
    o.headerLines = zk::http::MergeHeaderLines("Accept: */*\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n",
                                               zk::WideToUtf8(extraHeaders_));
    o.followRedirects = true;
    o.totalTimeoutMs = totalTimeoutMs_;
    o.proxy = IsUseProxyConnect() ? zk::http::ProxyMode::kDesktop : zk::http::ProxyMode::kNone;
    std::string limit;
    if (QueryInternetOpt(kMaxConnsPerServer, limit, nullptr) && limit.size() == 4) {
      uint32_t n;
      std::memcpy(&n, limit.data(), sizeof(n));
      o.maxHostConnections = static_cast<long>(n);
    }
    // The transfer moves from session_ to request_, which leaves session_ empty until the next
    // OpenSession.
    request_ = std::move(session_);
    ok = request_->Prepare(o);
  }
  if (!ok) {
    // When Prepare fails, the transfer's own error number is reported; when the URL could not be
    // made there is no transfer, and the bad-URL code is reported instead.
    int32_t code = request_ ? request_->ErrorNumber() : zk::http::kErrorBadUrl;
    request_.reset();
    ShowApiError("WinHttpOpenRequest", code, TransferErrorText, "CWinHttpRequest::OpenRequest");
  }
  return ok;
}

bool CWinHttpRequest::SendRequest() {
  if (!request_) {
    ShowApiError("WinHttpSendRequest", zk::http::kErrorSetup, TransferErrorText, "CWinHttpRequest::SendRequest");
    return false;
  }
  if (request_->Begin()) return true;
  FailStage stage = request_->Stage();
  // A failure in the receive or body stage is reported under the receive call's name, and any
  // other failure under the send call's name.
  const char* api =
      stage == FailStage::kReceive || stage == FailStage::kBody ? "WinHttpReceiveResponse" : "WinHttpSendRequest";
  ShowApiError(api, request_->ErrorNumber(), TransferErrorText, "CWinHttpRequest::SendRequest");
  return false;
}

bool CWinHttpRequest::GetUrlFileSize(uint64_t& out) {
  if (!request_) return false;
  std::string value;
  if (!request_->Header("Content-Length", value)) {
    ShowApiError("WinHttpQueryHeaders", zk::http::kHeaderMissing, zk::http::HeaderErrorText,
                 "CWinHttpRequest::GetUrlFileSize");
    return false;
  }
  char* end = nullptr;
  errno = 0;
  unsigned long long n = std::strtoull(value.c_str(), &end, 10);
  // Refused are empty text, text with no digits, trailing characters, overflow (errno set by
  // strtoull) and a leading '-', which strtoull would otherwise wrap to a huge number. "1048576"
  // gives 1048576, and "12ab" fails.
  if (value.empty() || end == value.c_str() || *end != '\0' || errno != 0 || value[0] == '-') {
    ShowApiError("WinHttpQueryHeaders", zk::http::kErrorBadReply, TransferErrorText,
                 "CWinHttpRequest::GetUrlFileSize");
    return false;
  }
  out = static_cast<uint64_t>(n);
  return true;
}

int32_t CWinHttpRequest::HttpRead(char* data, uint32_t size) {
  // Returns -1 after showing the error, otherwise the byte count, which is 0 at the end of the
  // body.
  long long n = request_ ? request_->Read(data, size) : -1;
  if (n < 0) {
    ShowApiError("WinHttpReadData", request_ ? request_->ErrorNumber() : zk::http::kErrorSetup, TransferErrorText,
                 "CWinHttpRequest::HttpRead");
    return -1;
  }
  return static_cast<int32_t>(n);
}

// 0 means there is no request yet, or it was dropped after a failure.
long CWinHttpRequest::StatusCode() const { return request_ ? request_->Status() : 0; }

bool CWinHttpRequest::ReadToFile(const std::wstring& filePath, uint64_t maxBytes, bool* tooLarge) {
  if (tooLarge) *tooLarge = false;
  zk::UniqueFd fd(zk::CreateNewFile(zk::WideToUtf8(filePath), 0644));
  if (!fd || !request_) return false;
  char block[4096];
  uint64_t written = 0;
  for (;;) {
    long long n = request_->Read(block, sizeof(block));
    if (n < 0) return false;
    if (n == 0) return true;
    written += static_cast<uint64_t>(n);
    // A maxBytes of 0 means no limit. The count is checked before the block is written, so with a
    // limit of 5000 and 4096-byte blocks the second block sets tooLarge and is not written.
    if (maxBytes != 0 && written > maxBytes) {
      if (tooLarge) *tooLarge = true;
      return false;
    }
    if (!zk::WriteAll(fd.get(), block, static_cast<size_t>(n))) return false;
  }
}

std::string CWinHttpRequest::ReadAll(size_t maxBytes, bool* tooLarge) {
  if (tooLarge) *tooLarge = false;
  std::string result;
  if (!request_) return result;
  char block[2048];
  for (;;) {
    std::memset(block, 0, sizeof(block));
    // One byte of the block is always left zeroed; append takes exactly n bytes, so NULs inside
    // the body are kept.
    long long n = request_->Read(block, sizeof(block) - 1);
    if (n <= 0) break;
    result.append(block, static_cast<size_t>(n));
    // Going over maxBytes returns an empty string with tooLarge set, never a partial body; a
    // maxBytes of 0 means no limit.
    if (maxBytes != 0 && result.size() > maxBytes) {
      if (tooLarge) *tooLarge = true;
      return std::string();
    }
  }
  return result;
}
