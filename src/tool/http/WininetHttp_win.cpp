// The WinINet transfer under the WinINet-style client (http/HttpTransfer_win.h has the shared part).
// Proxies are WinINet's own reading of the user's Internet settings (INTERNET_OPEN_TYPE_PRECONFIG).
#include <windows.h>
#include <wininet.h>

#include <algorithm>
#include <vector>

#include "base/TextConvert.h"
#include "tool/http/HttpTransfer_win.h"

namespace zk::http {
namespace {

constexpr unsigned long kNoLimit = 0xFFFFFFFF;

using InetHandle = OwnedHandle<&InternetCloseHandle>;

// Sorts the error from HttpSendRequestW into stages. Name resolution, connect, time-out and
// certificate or TLS channel errors count as connect failures, and everything else counts as send.
// Because the call also waits for the response header, a time-out in that wait is reported as a
// connect failure too.
bool IsConnectError(DWORD e) {
  switch (e) {
    case ERROR_INTERNET_NAME_NOT_RESOLVED:
    case ERROR_INTERNET_CANNOT_CONNECT:
    case ERROR_INTERNET_TIMEOUT:
    case ERROR_INTERNET_SEC_CERT_DATE_INVALID:
    case ERROR_INTERNET_SEC_CERT_CN_INVALID:
    case ERROR_INTERNET_INVALID_CA:
    case ERROR_INTERNET_SEC_CERT_ERRORS:
    case ERROR_INTERNET_SEC_CERT_REV_FAILED:
    case ERROR_INTERNET_SEC_CERT_REVOKED:
    case ERROR_INTERNET_SEC_INVALID_CERT:
    case ERROR_INTERNET_SECURITY_CHANNEL_ERROR:
    case ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED:
      return true;
    default:
      return false;
  }
}

// Stores the limit as a DWORD option on the handle. kNoLimit passes through as the same all-ones
// value. The result of InternetSetOptionW is not checked.
void SetTimeout(HINTERNET h, DWORD option, unsigned long ms) {
  DWORD v = ms == kNoLimit ? 0xFFFFFFFF : ms;
  InternetSetOptionW(h, option, &v, sizeof(v));
}

// Supplies the WinINet primitives that SystemTransfer drives. Each hop owns a session, connection
// and request handle, and the handles are released together in CloseRequest.
class WinInetTransfer : public SystemTransfer {
 public:
  ~WinInetTransfer() override { CloseRequest(); }

 protected:
  // Returns 0 on success, or the Windows error code, with stage set to where the hop failed. The
  // session is opened anew for each hop, so proxy access, connection count and time-outs are
  // applied fresh every time.
  unsigned long SendHop(const Target& target, const std::string& method, const std::string* body,
                        FailStage& stage) override {
    const TransferOptions& o = Options();
    stage = FailStage::kSetup;
    const std::wstring agent = Utf8ToWide(o.userAgent);
    // kDesktop uses the preconfigured Internet settings. Any other proxy mode connects directly.
    const DWORD access = o.proxy == ProxyMode::kDesktop ? INTERNET_OPEN_TYPE_PRECONFIG : INTERNET_OPEN_TYPE_DIRECT;
    // An empty agent text is passed as nullptr rather than as an empty string.
    session_.reset(InternetOpenW(agent.empty() ? nullptr : agent.c_str(), access, nullptr, nullptr, 0));
    if (!session_) return GetLastError();
    // Only a positive connection count is applied; otherwise WinINet's own limit stays.
    if (o.maxHostConnections > 0) {
      DWORD n = static_cast<DWORD>(o.maxHostConnections);
      InternetSetOptionW(session_.h, INTERNET_OPTION_MAX_CONNS_PER_SERVER, &n, sizeof(n));
    }
    const unsigned long connectMs = Limit(o.connectTimeoutMs);
    // A connect limit of 0 from Limit fails the hop at the connect stage with
    // ERROR_INTERNET_TIMEOUT before any connection handle exists.
    if (connectMs == 0) {
      stage = FailStage::kConnect;
      return ERROR_INTERNET_TIMEOUT;
    }
    SetTimeout(session_.h, INTERNET_OPTION_CONNECT_TIMEOUT, connectMs);
    SetTimeout(session_.h, INTERNET_OPTION_SEND_TIMEOUT, Limit(o.sendTimeoutMs));
    SetTimeout(session_.h, INTERNET_OPTION_RECEIVE_TIMEOUT, Limit(o.receiveTimeoutMs));
    // Failures up to HttpSendRequestW still carry stage kSetup.
    connect_.reset(InternetConnectW(session_.h, target.host.c_str(), target.port, nullptr, nullptr,
                                    INTERNET_SERVICE_HTTP, 0, 0));
    if (!connect_) return GetLastError();
    const std::wstring verb = Utf8ToWide(method);
    // Never from or into the cache, no cookies, no dialogs, redirects ours (SystemTransfer). A proxy
    // that asks for the user's credentials gets them from WinINet as for any program of the user.
    DWORD flags = INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_PRAGMA_NOCACHE |
                  INTERNET_FLAG_NO_COOKIES | INTERNET_FLAG_NO_UI | INTERNET_FLAG_NO_AUTO_REDIRECT;
    if (target.secure) flags |= INTERNET_FLAG_SECURE;
    request_.reset(HttpOpenRequestW(connect_.h, verb.c_str(), target.path.c_str(), nullptr, nullptr, nullptr, flags, 0));
    if (!request_) return GetLastError();
    // Each line gets a CRLF ending and uses ADD|REPLACE, so it replaces an existing header with
    // the same name. A failure on any line aborts the hop.
    for (const std::string& line : o.headerLines) {
      const std::wstring wide = Utf8ToWide(line) + L"\r\n";
      if (!HttpAddRequestHeadersW(request_.h, wide.c_str(), static_cast<DWORD>(wide.size()),
                                  HTTP_ADDREQ_FLAG_ADD | HTTP_ADDREQ_FLAG_REPLACE)) {
        return GetLastError();
      }
    }
    stage = FailStage::kConnect;
    // HttpSendRequest connects, sends and receives the response header in one call.
    if (!HttpSendRequestW(request_.h, nullptr, 0, body && !body->empty() ? const_cast<char*>(body->data()) : nullptr,
                          body ? static_cast<DWORD>(body->size()) : 0)) {
      const DWORD e = GetLastError();
      stage = IsConnectError(e) ? FailStage::kConnect : FailStage::kSend;
      return e;
    }
    return 0;
  }

  unsigned long QueryStatus(long& status) override {
    DWORD code = 0, size = sizeof(code), index = 0;
    if (!HttpQueryInfoW(request_.h, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &code, &size, &index)) {
      return GetLastError();
    }
    status = static_cast<long>(code);
    return 0;
  }

  // The name is copied into a buffer of at least 256 wide characters. If that is too small, the
  // buffer is resized to the size WinINet reported and the query is tried once more. Only the
  // first occurrence (index 0) is read. On success, bytes excludes the terminator.
  bool QueryHeader(const std::string& name, std::string& value) const override {
    if (!request_) return false;
    // HTTP_QUERY_CUSTOM takes the name in the buffer and writes the value over it.
    std::wstring wide = Utf8ToWide(name);
    std::vector<wchar_t> buffer(std::max<std::size_t>(wide.size() + 1, 256));
    for (int attempt = 0; attempt < 2; ++attempt) {
      std::copy(wide.begin(), wide.end(), buffer.begin());
      buffer[wide.size()] = L'\0';
      DWORD bytes = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
      DWORD index = 0;
      if (HttpQueryInfoW(request_.h, HTTP_QUERY_CUSTOM, buffer.data(), &bytes, &index)) {
        value = WideToUtf8(std::wstring(buffer.data(), bytes / sizeof(wchar_t)));
        return true;
      }
      if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return false;
      // For example, a value needing 600 bytes grows the buffer to 301 wide characters for the
      // second attempt.
      buffer.resize(std::max<std::size_t>(bytes / sizeof(wchar_t) + 1, wide.size() + 1));
    }
    return false;
  }

  unsigned long QueryAvailable(unsigned long& count) override {
    DWORD n = 0;
    if (!InternetQueryDataAvailable(request_.h, &n, 0, 0)) return GetLastError();
    count = n;
    return 0;
  }

  // got is 0 at the end of the body.
  unsigned long ReadData(char* data, unsigned long size, unsigned long& got) override {
    DWORD n = 0;
    if (!InternetReadFile(request_.h, data, size, &n)) return GetLastError();
    got = n;
    return 0;
  }

  void LimitReceive(unsigned long ms) override {
    // Has no effect once the request handle is closed.
    if (request_) SetTimeout(request_.h, INTERNET_OPTION_RECEIVE_TIMEOUT, ms);
  }

  void CloseRequest() override {
    // Child handles are closed before their parents: request first, then connection, then session.
    request_.reset();
    connect_.reset();
    session_.reset();
  }

  // These are the WinINet codes that SystemTransfer reports for its own time-out and redirect
  // failures.
  unsigned long TimeoutError() const override { return ERROR_INTERNET_TIMEOUT; }
  unsigned long RedirectError() const override { return ERROR_INTERNET_HTTPS_TO_HTTP_ON_REDIR; }

 private:
  InetHandle session_;
  InetHandle connect_;
  InetHandle request_;
};

}  // namespace

std::unique_ptr<HttpTransfer> NewWinInetTransfer() { return std::make_unique<WinInetTransfer>(); }

}  // namespace zk::http
