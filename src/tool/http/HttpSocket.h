// CHttpSocket: HTTP/1.1 GET over one blocking IPv4 TCP socket (Winsock on Windows), without any HTTP
// library.
//
// No TLS: an https:// URL is refused at once, whatever its port (false, no error code, nothing touched).
// Connect resolves the host to its first IPv4 address only, sets a 10000 ms receive time-out (no
// connect or send time-out of its own) and receives 4096 bytes at a time. The body is delimited by
// "Content-Length" only (no chunked coding). Statuses 301..399 are followed: an absolute
// "http://"/"https://" Location reconnects (an https target is then refused), any other Location is
// a path on the same server, requested again on the same connection. At most kMaxRedirects are
// followed in one call; one more fails the call. Status 400 fails with NotFound; every other status
// (404 included) is stored like a success.
//
// DownloadFile deletes filePath on every failure after the URL check (also a file that existed
// before). DownloadToMem holds at most kHttpMaxMemBody bytes; on failure *buffer = null, *length = 0.
// The callback (if set) is polled with IsNeedStop before every receive and gets state 0 per block,
// 2 at the end, 1 on a failure that carries an error code.
#pragma once

#include <cstdint>
#include <string>

#include "tool/http/HttpHeader.h"
#include "tool/http/IHttpBase.h"
#include "tool/http/TcpConnection.h"

class CHttpSocket : public ISocketHttp {
 public:
  static constexpr int kReceiveTimeoutMs = 10000;
  static constexpr size_t kReceiveSize = 4096;
  static constexpr int kMaxRedirects = 16;
  // A response header larger than this fails with BadHeader.
  static constexpr size_t kMaxHeaderBytes = 65536;

  CHttpSocket() = default;
  void SetDownloadCallback(IHttpCallback* callback, int32_t userParam) override;
  bool DownloadFile(const wchar_t* url, const wchar_t* filePath) override;
  bool DownloadToMem(const wchar_t* url, char** buffer, int32_t* length) override;
  void FreeInstance() override;
  int32_t GetErrorCode() override { return errorCode_; }
  void AddHeader(const char* name, const char* value) override;
  int32_t GetHttpCode() override { return statusCode_; }
  std::wstring GetIpAddr() override { return ipAddr_; }
  virtual ~CHttpSocket();

  // Resolves host, (re)opens the socket and connects. On failure records ResolveFailed,
  // SocketFailed or ConnectFailed and returns false.
  bool Connect(const std::string& host, uint16_t port);

 private:
  struct Exchange;
  enum class Step { kDone, kFailed, kRedirect };

  bool DownloadFileAt(const std::wstring& url, const std::wstring& filePath, int depth);
  bool DownloadToMemAt(const std::wstring& url, char** buffer, int32_t* length, int depth);
  bool SendRequest(const std::string& path);
  // Receives until the end of the response header; leftover body bytes stay in ex.
  bool ReadHeader(Exchange& ex, bool pollStop);
  // Discards the body of a redirect response so that the connection can carry the next request.
  bool SkipBody(Exchange& ex);
  void Fail(int32_t code);

  int32_t statusCode_ = 0;
  zk::http::TcpConnection socket_;
  std::wstring ipAddr_;
  CHttpHeader headers_;
  int32_t userParam_ = 0;
  IHttpCallback* callback_ = nullptr;
  int32_t errorCode_ = 0;
};
