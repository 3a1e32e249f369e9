// CWinHttp: the family's client with the agent text "Microsoft Internet Explorer"; the one the
// analytics sender uses (one POST per event through the narrow Request). On Windows it is WinHTTP
// itself, on Linux libcurl (http/HttpTransfer.h).
//
// Every operation opens a fresh easy handle and connection, sends the header lines of its
// CHttpHeader (replacing the library's own headers of the same names, User-Agent included), takes
// the desktop's proxy for the URL (on Windows WinHTTP's reading of the user's Internet settings:
// WPAD, a configuration script, the manual proxy), follows redirects inside the library and sees
// the final response. Time-outs: connect, send and receive, 5000 ms each by default, changed with
// SetTimeOut for the next operation. "Receive" and "send" limit the time without any progress once
// connected; on top of them every operation ends after kDefaultTotalTimeoutMs from its start, name
// resolution included, however steadily a slow server keeps sending (SetTotalTimeOut, 0: no limit).
// TLS (an https:// address, on any port) always verifies the peer: OpenSSL's default verify paths
// on Linux (SSL_CERT_FILE / SSL_CERT_DIR when set), the system's certificate stores on Windows.
//
// Error codes: OpenFailed when the handle cannot be set up or the response is not received (time-out
// or broken answer after the request went out), ConnectFailed when resolving or connecting (TLS
// handshake included) fails, SendFailed when the request cannot be sent, NotFound on 404,
// QueryFailed when a download has no "Content-Length" or available data cannot be reported,
// FileOpenFailed, ReadFailed, TooLarge when "Content-Length" exceeds kHttpMaxMemBody (checked before
// the body is read). DownloadToMem turns any failure of the request itself into OpenFailed.
//
// Request: 404 returns "" with NotFound; any other status returns its body; a body whose read breaks
// off returns "" (never a partial body) without a code. DownloadFile makes its file anew (whatever
// had the name, a link included, is removed first) and deletes it on any failure after creating it;
// its callback gets state 0 only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tool/http/HttpHeader.h"
#include "tool/http/IHttpBase.h"

namespace zk::http {
class HttpTransfer;
}

class CWinHttp : public IWinHttp {
 public:
  static constexpr const char* kAgent = "Microsoft Internet Explorer";
  static constexpr uint32_t kDefaultTimeoutMs = 5000;
  static constexpr uint32_t kDefaultTotalTimeoutMs = 10000;

  CWinHttp();
  void SetDownloadCallback(IHttpCallback* callback, int32_t userParam) override;
  bool DownloadFile(const wchar_t* url, const wchar_t* filePath) override;
  bool DownloadToMem(const wchar_t* url, char** buffer, int32_t* length) override;
  void FreeInstance() override;
  int32_t GetErrorCode() override { return errorCode_; }
  void AddHeader(const char* name, const char* value) override;
  int32_t GetHttpCode() override { return statusCode_; }
  std::string Request(const wchar_t* url, int32_t method, const char* postData,
                      const wchar_t* extraHeaders) override;
  std::string Request(const char* url, int32_t method, const char* postData, const char* extraHeaders) override;
  void SetTimeOut(uint32_t connectMs, uint32_t sendMs, uint32_t receiveMs) override;
  void SetTotalTimeOut(uint32_t totalMs) { totalTimeoutMs_ = totalMs; }
  virtual ~CWinHttp();

 private:
  // Closes what is open, opens a fresh request and receives the response header. False with the
  // error code recorded on failure.
  bool SendHttpRequest(const std::wstring& url, bool post, const char* postData, const std::wstring& extraHeaders);
  int32_t QueryStatusCode();
  bool QueryContentLength(long long& out);
  // Reads the body in blocks of what is ready (a 4096-byte buffer, or one of exactly the ready size
  // when more is ready) and hands each block to sink. False when a query or read fails or sink
  // refuses a block.
  template <typename Sink>
  bool ReadBody(Sink&& sink, int32_t readErrorCode);

  int32_t statusCode_ = 0;
  bool secure_ = false;
  std::unique_ptr<zk::http::HttpTransfer> transfer_;  // the open request, or null
  uint32_t connectTimeoutMs_ = kDefaultTimeoutMs;
  uint32_t sendTimeoutMs_ = kDefaultTimeoutMs;
  uint32_t receiveTimeoutMs_ = kDefaultTimeoutMs;
  uint32_t totalTimeoutMs_ = kDefaultTotalTimeoutMs;
  CHttpHeader headers_;
  int32_t userParam_ = 0;
  IHttpCallback* callback_ = nullptr;
  int32_t errorCode_ = 0;
};
