// The request classes: one request on a URL whose response stays open for the caller, who then
// reads the body (HttpRead, ReadAll, ReadToFile) or its size (GetUrlFileSize).
//
// RequestUrl tries TLS on port 443 first and, for an http:// URL only, when any step of that fails,
// plain HTTP on port 80. An https:// URL is never retried without TLS. Redirects are followed inside
// the library, but never from https to another scheme; the status code is not examined (a 404 page
// reads like any other body). Every failing library step is logged through ShowApiError with the
// library's own error number and text, so an unreachable http:// URL logs two lines.
// TLS always verifies the peer against the platform's trust (see http/HttpTransfer.h: OpenSSL's
// default verify paths on Linux, the system's stores on Windows, where the requests go through
// WinHTTP). The library's default limits apply (see http/HttpTransfer.h), and each
// attempt ends kDefaultTotalTimeoutMs after it started, answer included (SetTotalTimeout).
//
// One object serves one request on one thread (the feed worker, the size probe). The body is
// streamed: the transfer runs on demand from the readers, holding at most a small bounded buffer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace zk::http {
class HttpTransfer;
}  // namespace zk::http

class CBaseRequest {
 public:
  CBaseRequest();
  virtual ~CBaseRequest();
  CBaseRequest(const CBaseRequest&) = delete;
  CBaseRequest& operator=(const CBaseRequest&) = delete;

  virtual std::string GetName() = 0;
  // The "Content-Length" of the open response. False (and logged) when none is open or it has none.
  virtual bool GetUrlFileSize(uint64_t& out) = 0;
  // Reads up to size bytes of the body: the count, 0 at its end, -1 on failure (logged).
  virtual int32_t HttpRead(char* data, uint32_t size) = 0;
  virtual void CloseHandles() = 0;
  virtual bool OpenSession() = 0;
  virtual bool ConnectSession(bool secure) = 0;
  virtual bool OpenRequest(bool secure) = 0;
  virtual bool SendRequest() = 0;

  // The request method, "GET" by default ("HEAD" for a size probe).
  void SetVerb(const std::wstring& verb) { verb_ = verb; }
  // Extra "Name: value\r\n" lines sent with the request.
  void SetExtraHeaders(const std::wstring& headers) { extraHeaders_ = headers; }
  // When non-zero, the per-server connection limit set before connecting.
  void SetConnectionLimit(uint32_t limit) { connectionLimit_ = limit; }
  // The deadline of each attempt from its start to the end of its answer; 0: none.
  static constexpr uint32_t kDefaultTotalTimeoutMs = 30000;
  void SetTotalTimeout(uint32_t ms) { totalTimeoutMs_ = ms; }

  // Performs the request (443 with TLS, then, for an http:// URL, 80 plain). True when a response
  // has been received.
  // A URL with a scheme but no "/" after the host fails at once; one without a scheme has no host,
  // so neither attempt can succeed.
  bool RequestUrl(const std::wstring& url);
  // One attempt; the second attempt replaces the handles of the first.
  bool TryRequest(const std::wstring& host, const std::wstring& path, bool secure);

  // True when the desktop's proxy settings (or the environment's http_proxy, https_proxy,
  // all_proxy) send internet addresses through a proxy; the request then uses the proxy that the
  // settings name for its URL, and otherwise none.
  static bool IsUseProxyConnect();
  // Process-wide connection options (73: per server, 74: per HTTP/1.0 server). QueryInternetOpt
  // stores an option's value as 4 bytes in out; false when it was never set. handle is unused.
  static bool QueryInternetOpt(uint32_t option, std::string& out, void* handle);
  // Sets an option to value unless it already has it; true when it holds value afterwards.
  bool InternetSetOpt(uint32_t option, uint32_t value, void* handle);

 protected:
  std::wstring verb_ = L"GET";
  std::wstring extraHeaders_;
  std::wstring path_;
  std::wstring host_;
  std::unique_ptr<zk::http::HttpTransfer> session_;     // the attempt's transfer, before its request is made
  uint16_t port_ = 0;                                    // the connection: 443 or 80, 0 when none
  std::unique_ptr<zk::http::HttpTransfer> request_;     // the request and its open response
  uint32_t connectionLimit_ = 0;
  uint32_t totalTimeoutMs_ = kDefaultTotalTimeoutMs;
};

class CWinHttpRequest : public CBaseRequest {
 public:
  CWinHttpRequest() = default;
  ~CWinHttpRequest() override;

  std::string GetName() override { return "WinHttp"; }
  bool GetUrlFileSize(uint64_t& out) override;
  int32_t HttpRead(char* data, uint32_t size) override;
  void CloseHandles() override;
  bool OpenSession() override;
  bool ConnectSession(bool secure) override;
  bool OpenRequest(bool secure) override;
  bool SendRequest() override;

  // The status code of the open response; 0 when none is open.
  long StatusCode() const;
  // Writes the body to filePath (created anew: an old entry of that name is removed and the file made
  // exclusively, never through a link; zk::CreateNewFile) in blocks of 4096 bytes. False when the
  // file cannot be created or a read or write fails; a partial file stays. With `maxBytes` non-zero a
  // body longer than that is refused: the read stops there, `tooLarge` (optional) is set and the
  // result is false. Logs nothing of its own.
  bool ReadToFile(const std::wstring& filePath, uint64_t maxBytes = 0, bool* tooLarge = nullptr);
  // The body as a byte string, read in blocks of up to 2047 bytes; a failing read ends it where it
  // stands. With `maxBytes` non-zero a body longer than that gives an empty text and sets `tooLarge`
  // (optional); no more than maxBytes + one block is ever held.
  std::string ReadAll(size_t maxBytes = 0, bool* tooLarge = nullptr);
};
