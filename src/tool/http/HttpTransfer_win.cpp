/*
 * Runs HttpTransfer over WinHTTP. SystemTransfer holds the shared logic: URL parsing, the redirect
 * loop, the time budget and body accounting. It calls virtual hooks that WinHttpTransfer fills
 * with WinHTTP calls, and NewTransfer picks that class or the WinINet one. Prepare only checks the
 * URL. Begin sends one request per hop with the library's own redirects off, follows Location
 * itself up to maxRedirects, and then records the announced Content-Length. Available and Read
 * pull the body, each wait bounded by the receive limit and by what is left of totalTimeoutMs;
 * failures store a Win32 error and a stage.
 */
#include "tool/http/HttpTransfer_win.h"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "base/TextConvert.h"
#include "log/Log.h"
#include "system/ProxyResolver.h"

namespace zk::http {

// The numbers the request classes report for their own failures, taken from WinHTTP's error range.
const int32_t kErrorSetup = ERROR_WINHTTP_INTERNAL_ERROR;
const int32_t kErrorBadUrl = ERROR_WINHTTP_INVALID_URL;
const int32_t kErrorBadReply = ERROR_WINHTTP_INVALID_SERVER_RESPONSE;

namespace {

using Clock = std::chrono::steady_clock;
// Limit's value for "no limit"; WinHttpTransfer turns it into WinHTTP's infinite time-out.
constexpr unsigned long kNoLimit = 0xFFFFFFFF;

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Only these five statuses are followed; any other 3xx ends the redirect loop like a normal
// response.
bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

bool ParseTarget(const std::string& url, Target& out) {
  const std::size_t colon = url.find("://");
  if (colon == std::string::npos) return false;
  const std::string scheme = Lower(url.substr(0, colon));
  if (scheme != "http" && scheme != "https") return false;
  const std::size_t hostStart = colon + 3;
  const std::size_t pathStart = url.find_first_of("/?#", hostStart);
  const std::string authority = url.substr(hostStart, pathStart == std::string::npos ? std::string::npos : pathStart - hostStart);
  // User info ("user@host") is refused outright.
  if (authority.empty() || authority.find('@') != std::string::npos) return false;
  std::string host = authority;
  uint16_t port = scheme == "https" ? 443 : 80;
  // The last colon separates the port; a host still holding a colon then fails the character check
  // below.
  const std::size_t portColon = authority.rfind(':');
  if (portColon != std::string::npos) {
    host = authority.substr(0, portColon);
    const std::string digits = authority.substr(portColon + 1);
    // More than five digits is refused before the loop, so n cannot overflow; 0 and values above
    // 65535 are refused after it.
    if (digits.empty() || digits.size() > 5) return false;
    unsigned long n = 0;
    for (char c : digits) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
      n = n * 10 + static_cast<unsigned long>(c - '0');
    }
    if (n == 0 || n > 65535) return false;
    port = static_cast<uint16_t>(n);
  }
  for (unsigned char c : host) {
    if (!(std::isalnum(c) || c == '.' || c == '-' || c == '_')) return false;
  }
  if (host.empty()) return false;
  std::string path = pathStart == std::string::npos ? "/" : url.substr(pathStart);
  // The fragment never goes into the request path.
  const std::size_t hash = path.find('#');
  if (hash != std::string::npos) path.erase(hash);
  if (path.empty() || path[0] != '/') path.insert(0, "/");
  out.secure = scheme == "https";
  out.host = Utf8ToWide(host);
  out.port = port;
  out.path = Utf8ToWide(path);
  // The text as given, fragment included, kept for log lines.
  out.url = url;
  return true;
}

std::string ResolveLocation(const Target& from, const std::string& location) {
  if (location.find("://") != std::string::npos && location.find("://") < location.find_first_of("/?#")) {
    return location;  // absolute
  }
  const std::string origin = std::string(from.secure ? "https://" : "http://") + WideToUtf8(from.host) + ":" +
                             std::to_string(from.port);
  if (location.rfind("//", 0) == 0) return std::string(from.secure ? "https:" : "http:") + location;
  if (!location.empty() && location[0] == '/') return origin + location;
  std::string base = WideToUtf8(from.path);
  // min keeps the erase in range when there is no query or fragment and find returns npos.
  base.erase(std::min(base.size(), base.find_first_of("?#")));
  // Paths from ParseTarget start with '/', so rfind finds one, and the cut keeps the directory up
  // to and including it.
  base.erase(base.rfind('/') + 1);
  return origin + base + location;
}

// Returns the system's message for a Win32 error as UTF-8 with trailing line breaks and blanks
// trimmed, or "error <code>" when there is none. The text lives in a thread_local string, so the
// pointer stays valid until the same thread calls again.
const char* Win32ErrorText(int32_t code) {
  thread_local std::string text;
  wchar_t* buffer = nullptr;
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM;
  HMODULE module = nullptr;
  // Codes from 12000 to 12999 are also looked up in the message table of winhttp.dll, or of
  // wininet.dll, when one of them is loaded.
  if (code >= 12000 && code < 13000) {
    module = GetModuleHandleW(L"winhttp.dll");
    if (!module) module = GetModuleHandleW(L"wininet.dll");
    if (module) flags |= FORMAT_MESSAGE_FROM_HMODULE;
  }
  DWORD n = FormatMessageW(flags, module, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  text = n && buffer ? WideToUtf8(std::wstring(buffer, n)) : std::string();
  if (buffer) LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  if (text.empty()) text = "error " + std::to_string(code);
  return text.c_str();
}

const char* TransferErrorText(int32_t code) { return Win32ErrorText(code); }

// ---- the shared part ----

unsigned long SystemTransfer::Limit(uint32_t configuredMs) const {
  // Gives the wait allowed for the next step: the configured limit (0 means kNoLimit), cut to what
  // is left of totalTimeoutMs since Begin. Example: configured 30000, total 45000 and 20000 used
  // gives 25000; once 45000 or more are used it gives 0, which callers treat as a time-out.
  unsigned long limit = configuredMs == 0 ? kNoLimit : configuredMs;
  if (options_.totalTimeoutMs == 0) return limit;
  const auto used = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count();
  if (used >= static_cast<long long>(options_.totalTimeoutMs)) return 0;
  return std::min<unsigned long>(limit, static_cast<unsigned long>(options_.totalTimeoutMs - used));
}

// Records the error and the stage and returns false, so callers can return its result directly.
bool SystemTransfer::Fail(unsigned long error, FailStage stage) {
  error_ = error;
  stage_ = stage;
  // A body that broke off keeps its response's header readable.
  if (stage != FailStage::kBody) CloseRequest();
  return false;
}

// Copies the options and checks only the URL; no handle is opened here, so all network work
// happens in Begin.
bool SystemTransfer::Prepare(const TransferOptions& options) {
  options_ = options;
  Target target;
  if (!ParseTarget(options.url, target)) return Fail(kErrorBadUrl, FailStage::kSetup);
  prepared_ = true;
  return true;
}

bool SystemTransfer::Begin() {
  // Calling Begin without a successful Prepare fails at setup.
  if (!prepared_) return Fail(kErrorSetup, FailStage::kSetup);
  start_ = Clock::now();
  std::string url = options_.url;
  std::string method = options_.method;
  bool withBody = options_.hasBody;
  // Each pass is one hop, and hops counts the redirects already followed; with maxRedirects 10,
  // ten redirects are followed and the eleventh fails with RedirectError.
  for (long hops = 0;; ++hops) {
    Target target;
    if (!ParseTarget(url, target)) {
      LOG_INFO("cannot follow the redirect to %s", url.c_str());
      return Fail(kErrorBadUrl, FailStage::kSetup);
    }
    // Limit(0) is kNoLimit unless the total budget is spent, so this fails only once
    // totalTimeoutMs has run out.
    if (Limit(0) == 0) return Fail(TimeoutError(), FailStage::kConnect);
    status_ = 0;  // a hop that fails has no response, whatever the one before it said
    FailStage stage = FailStage::kNone;
    // The body goes only on hops still allowed to carry it; SendHop sets stage to the step where
    // it stopped.
    unsigned long rc = SendHop(target, method, withBody ? &options_.body : nullptr, stage);
    if (rc != 0) return Fail(rc, stage);
    rc = QueryStatus(status_);
    if (rc != 0) return Fail(rc, FailStage::kReceive);
    std::string location;
    // A status that is not a redirect, following turned off, or a redirect without Location makes
    // this response the final one.
    if (!options_.followRedirects || !IsRedirect(status_) || !QueryHeader("Location", location) || location.empty()) {
      break;
    }
    if (hops >= options_.maxRedirects) {
      LOG_INFO("more than %ld redirects from %s", options_.maxRedirects, options_.url.c_str());
      return Fail(RedirectError(), FailStage::kReceive);
    }
    const std::string next = ResolveLocation(target, location);
    // From https, the next URL's scheme must also be https, and a downgrade fails; from http,
    // either scheme is followed.
    if (target.secure && Lower(next.substr(0, next.find(':'))) != "https") {
      LOG_INFO("refusing the redirect from %s to %s", target.url.c_str(), location.c_str());
      return Fail(RedirectError(), FailStage::kSetup);
    }
    // 301, 302 and 303 turn the method into GET (HEAD stays HEAD) and drop the body; 307 and 308
    // keep both.
    if (status_ == 301 || status_ == 302 || status_ == 303) {
      if (method != "HEAD") method = "GET";
      withBody = false;
    }
    url = next;
    // The old handles are closed before the next hop opens new ones.
    CloseRequest();
  }
  stage_ = FailStage::kNone;
  error_ = 0;
  // -1 means no usable Content-Length, so the body's end is not checked against a count.
  expected_ = -1;
  received_ = 0;
  std::string length;
  // These responses carry no body, so their Content-Length is ignored.
  const bool bodyless = method == "HEAD" || status_ == 204 || status_ == 304 || status_ < 200;
  if (!bodyless && QueryHeader("Content-Length", length) && !length.empty() &&
      length.find_first_not_of("0123456789") == std::string::npos && length.size() < 19) {
    expected_ = std::stoll(length);
  }
  return true;
}

bool SystemTransfer::Header(const std::string& name, std::string& value) const {
  // status_ is 0 before Begin and after a hop that failed before its status was read, and then no
  // header is reported.
  return status_ != 0 && QueryHeader(name, value);
}

long long SystemTransfer::Available() {
  // Nothing is delivered without a final response, nor after any failure, body failures included.
  if (status_ == 0 || stage_ != FailStage::kNone) return -1;
  // Bytes already announced but not yet read are reported without asking the library again.
  if (ready_ > 0) return ready_;
  if (ended_) return 0;
  const unsigned long limit = Limit(options_.receiveTimeoutMs);
  // The remaining total budget is checked before each wait.
  if (limit == 0) {
    Fail(TimeoutError(), FailStage::kBody);
    return -1;
  }
  LimitReceive(limit);
  unsigned long count = 0;
  unsigned long rc = QueryAvailable(count);
  if (rc != 0) {
    Fail(rc, FailStage::kBody);
    return -1;
  }
  ready_ = count;
  ended_ = count == 0;
  // An end that comes before the announced length counts as a broken connection; e.g.
  // Content-Length 1000 with the end after 600 bytes fails with stage kBody.
  if (ended_ && expected_ >= 0 && received_ < expected_) {
    LOG_INFO("%s ended after %lld of %lld bytes", options_.url.c_str(), received_, expected_);
    Fail(ERROR_WINHTTP_CONNECTION_ERROR, FailStage::kBody);
    return -1;
  }
  return count;
}

long long SystemTransfer::Read(char* data, size_t size) {
  long long ready = Available();
  if (ready <= 0 || size == 0) return ready;
  // Asks for no more than the ready count; e.g. size 4096 with 1000 ready reads at most 1000.
  unsigned long want = static_cast<unsigned long>(std::min<unsigned long long>(size, static_cast<unsigned long long>(ready)));
  unsigned long got = 0;
  unsigned long rc = ReadData(data, want, got);
  if (rc != 0) {
    Fail(rc, FailStage::kBody);
    return -1;
  }
  // min keeps ready_ from wrapping below 0 if the library returns more than it announced.
  ready_ -= std::min(ready_, got);
  received_ += got;
  // A read of 0 bytes ends the body; Available asks the library again and, at the end, runs the
  // length check.
  if (got == 0) {
    ready_ = 0;
    return Available();  // the end, checked against the announced length
  }
  return got;
}

// ---- WinHTTP ----

namespace {

using InternetHandle = OwnedHandle<&WinHttpCloseHandle>;

// Failures of WinHttpSendRequest that happen before the request could go out.
bool IsConnectError(DWORD e) {
  // Resolve, connect, time-out and TLS certificate or channel errors are reported as stage
  // kConnect; every other send error is reported as kSend.
  switch (e) {
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
    case ERROR_WINHTTP_CANNOT_CONNECT:
    case ERROR_WINHTTP_TIMEOUT:
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
      return true;
    default:
      return false;
  }
}

// Each hop opens a fresh session, connection and request, so the proxy and the limits are chosen
// per hop.
class WinHttpTransfer : public SystemTransfer {
 protected:
  unsigned long SendHop(const Target& target, const std::string& method, const std::string* body,
                        FailStage& stage) override {
    const TransferOptions& o = Options();
    // Errors before the send count as setup failures unless the stage is changed below.
    stage = FailStage::kSetup;
    const std::wstring agent = Utf8ToWide(o.userAgent);
    // The proxy comes per request from the desktop's settings (system/ProxyResolver.h, which reads
    // them through WinHTTP: WPAD, a configuration script, the manual proxy and its bypass list).
    ProxyRoute route;
    // With kNone the route stays default, which the fallback below also treats as direct.
    if (o.proxy == ProxyMode::kDesktop) route = LookupProxy(target.url);
    // A proxy that cannot carry HTTP is dropped in favour of a direct connection instead of
    // failing the request.
    if (!route.direct && !route.IsHttp()) {
      LOG_INFO("proxy %s cannot carry %s; going direct", route.Describe().c_str(), target.url.c_str());
      route = ProxyRoute();
    }
    if (route.direct) {
      session_.reset(WinHttpOpen(agent.empty() ? nullptr : agent.c_str(), WINHTTP_ACCESS_TYPE_NO_PROXY,
                                 WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    } else {
      const std::wstring name = Utf8ToWide(route.Authority());
      session_.reset(WinHttpOpen(agent.empty() ? nullptr : agent.c_str(), WINHTTP_ACCESS_TYPE_NAMED_PROXY,
                                 name.c_str(), WINHTTP_NO_PROXY_BYPASS, 0));
    }
    if (!session_) return GetLastError();
    // TLS 1.2 and later only, as on Linux.
    DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
    // If this system's WinHTTP refuses TLS 1.3, TLS 1.2 alone is set, and that second call's
    // result is not checked.
    if (!WinHttpSetOption(session_.h, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof(protocols))) {
      protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
      WinHttpSetOption(session_.h, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof(protocols));
    }
    // 0 keeps WinHTTP's default number of connections per server.
    if (o.maxHostConnections > 0) {
      DWORD n = static_cast<DWORD>(o.maxHostConnections);
      WinHttpSetOption(session_.h, WINHTTP_OPTION_MAX_CONNS_PER_SERVER, &n, sizeof(n));
    }
    connect_.reset(WinHttpConnect(session_.h, target.host.c_str(), target.port, 0));
    if (!connect_) return GetLastError();
    const std::wstring verb = Utf8ToWide(method);
    request_.reset(WinHttpOpenRequest(connect_.h, verb.c_str(), target.path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                      WINHTTP_DEFAULT_ACCEPT_TYPES, target.secure ? WINHTTP_FLAG_SECURE : 0));
    if (!request_) return GetLastError();
    // WinHTTP must not follow redirects itself, because Begin follows them to apply its hop count
    // and its https-only rule; cookies are turned off as well.
    DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(request_.h, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof(never));
    DWORD features = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS;
    WinHttpSetOption(request_.h, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof(features));
    // Proxy credentials are sent as Basic authentication, and only when the route names a user.
    if (!route.direct && !route.user.empty()) {
      const std::wstring user = Utf8ToWide(route.user), pass = Utf8ToWide(route.password);
      WinHttpSetCredentials(request_.h, WINHTTP_AUTH_TARGET_PROXY, WINHTTP_AUTH_SCHEME_BASIC, user.c_str(),
                            pass.c_str(), nullptr);
    }
    for (const std::string& line : o.headerLines) {
      const std::wstring wide = Utf8ToWide(line);
      if (!WinHttpAddRequestHeaders(request_.h, wide.c_str(), static_cast<DWORD>(wide.size()),
                                    WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
        return GetLastError();
      }
    }
    // A spent total budget fails as a connect time-out before anything is sent.
    const unsigned long connectMs = Limit(o.connectTimeoutMs);
    if (connectMs == 0) {
      stage = FailStage::kConnect;
      return ERROR_WINHTTP_TIMEOUT;
    }
    const int infinite = -1;
    // kNoLimit becomes -1, WinHTTP's infinite; other values are capped at 0x7FFFFFFF. The connect
    // limit is used for both resolving and connecting.
    auto ms = [&](unsigned long v) { return v == kNoLimit ? infinite : static_cast<int>(std::min<unsigned long>(v, 0x7FFFFFFF)); };
    WinHttpSetTimeouts(request_.h, ms(connectMs), ms(connectMs), ms(Limit(o.sendTimeoutMs)), ms(Limit(o.receiveTimeoutMs)));
    stage = FailStage::kConnect;
    // The whole body goes with the request, and its size is passed as both the optional length and
    // the total length.
    const DWORD length = body ? static_cast<DWORD>(body->size()) : 0;
    if (!WinHttpSendRequest(request_.h, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                            body && !body->empty() ? const_cast<char*>(body->data()) : WINHTTP_NO_REQUEST_DATA, length,
                            length, 0)) {
      const DWORD e = GetLastError();
      stage = IsConnectError(e) ? FailStage::kConnect : FailStage::kSend;
      return e;
    }
    stage = FailStage::kReceive;
    // The receive limit is computed again after the time that connecting and sending took.
    LimitReceive(Limit(o.receiveTimeoutMs));
    if (!WinHttpReceiveResponse(request_.h, nullptr)) {
      const DWORD e = GetLastError();
      // A TLS failure shows only here on some systems (the handshake is finished lazily).
      if (e != ERROR_WINHTTP_TIMEOUT && IsConnectError(e)) stage = FailStage::kConnect;
      return e;
    }
    return 0;
  }

  unsigned long QueryStatus(long& status) override {
    DWORD code = 0, size = sizeof(code);
    // WINHTTP_QUERY_FLAG_NUMBER returns the status as a DWORD instead of text.
    if (!WinHttpQueryHeaders(request_.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &code, &size, WINHTTP_NO_HEADER_INDEX)) {
      return GetLastError();
    }
    status = static_cast<long>(code);
    return 0;
  }

  bool QueryHeader(const std::string& name, std::string& value) const override {
    if (!request_) return false;
    const std::wstring wide = Utf8ToWide(name);
    DWORD bytes = 0;
    // This first call only asks for the size; a missing header ends with an error other than
    // ERROR_INSUFFICIENT_BUFFER, so the result is false.
    WinHttpQueryHeaders(request_.h, WINHTTP_QUERY_CUSTOM, wide.c_str(), WINHTTP_NO_OUTPUT_BUFFER, &bytes,
                        WINHTTP_NO_HEADER_INDEX);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || bytes == 0) return false;
    // bytes counts bytes, not characters; the extra wchar_t leaves room for the terminator.
    std::vector<wchar_t> buffer(bytes / sizeof(wchar_t) + 1);
    if (!WinHttpQueryHeaders(request_.h, WINHTTP_QUERY_CUSTOM, wide.c_str(), buffer.data(), &bytes,
                             WINHTTP_NO_HEADER_INDEX)) {
      return false;
    }
    // No header index is passed, so a repeated name yields its first occurrence.
    value = WideToUtf8(std::wstring(buffer.data(), bytes / sizeof(wchar_t)));
    return true;
  }

  unsigned long QueryAvailable(unsigned long& count) override {
    DWORD n = 0;
    if (!WinHttpQueryDataAvailable(request_.h, &n)) return GetLastError();
    count = n;
    return 0;
  }

  unsigned long ReadData(char* data, unsigned long size, unsigned long& got) override {
    DWORD n = 0;
    if (!WinHttpReadData(request_.h, data, size, &n)) return GetLastError();
    got = n;
    return 0;
  }

  void LimitReceive(unsigned long ms) override {
    if (!request_) return;
    // kNoLimit maps to 0xFFFFFFFF, WinHTTP's infinite; both the read limit and the wait for the
    // response are set.
    DWORD v = ms == kNoLimit ? 0xFFFFFFFF : ms;
    WinHttpSetOption(request_.h, WINHTTP_OPTION_RECEIVE_TIMEOUT, &v, sizeof(v));
    WinHttpSetOption(request_.h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &v, sizeof(v));
  }

  // Handles are released in the order request, connection, session, each child before its parent.
  void CloseRequest() override {
    request_.reset();
    connect_.reset();
    session_.reset();
  }

  unsigned long TimeoutError() const override { return ERROR_WINHTTP_TIMEOUT; }
  unsigned long RedirectError() const override { return ERROR_WINHTTP_REDIRECT_FAILED; }

 public:
  ~WinHttpTransfer() override { CloseRequest(); }

 private:
  InternetHandle session_;
  InternetHandle connect_;
  InternetHandle request_;
};

}  // namespace

// Any api other than kWinInet gets the WinHTTP transfer.
std::unique_ptr<HttpTransfer> NewTransfer(TransferApi api) {
  if (api == TransferApi::kWinInet) return NewWinInetTransfer();
  return std::make_unique<WinHttpTransfer>();
}

}  // namespace zk::http
