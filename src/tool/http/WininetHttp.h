// CWininetHttp: the family's client with the agent text "Http-connect": WinINet itself on Windows,
// libcurl on Linux (http/HttpTransfer.h).
//
// Every operation opens a fresh easy handle and connection, sends the header lines of its
// CHttpHeader (replacing the library's own headers of the same names, User-Agent included), takes
// the desktop's proxy for the URL (its settings, or http_proxy, https_proxy, all_proxy, no_proxy; on
// Windows WinINet's own reading of the user's Internet settings),
// follows redirects inside the library and sees the final response. It sets no time-outs of its
// own: the library's default limits apply (see http/HttpTransfer.h). TLS (an https:// address, any
// port) always verifies the peer (OpenSSL's default verify paths on Linux, the system's stores on
// Windows).
//
// Error codes: EmptyRequestUrl/EmptyUrl for a null or empty URL, OpenFailed when the handle cannot
// be set up, ConnectFailed when resolving or connecting (TLS handshake included) fails, SendFailed
// when the request cannot be sent or no response comes back, NotFound on 404, QueryFailed when a
// file download has no "Content-Length", FileOpenFailed, WriteFailed, ReadFailed when the body is
// shorter than announced, TooLarge past kHttpMaxMemBody.
//
// DownloadFile creates the missing folders of filePath first, makes the file anew (whatever had the
// name, a link included, is removed first) and keeps a partial file on failure (the callback gets
// state 1). Request returns a body whose read broke off as far as it came, with
// no code.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tool/http/HttpHeader.h"
#include "tool/http/IHttpBase.h"

namespace zk::http {
class HttpTransfer;
}

class CWininetHttp : public IWininetHttp {
 public:
  static constexpr const char* kAgent = "Http-connect";

  CWininetHttp();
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
  virtual ~CWininetHttp();

 private:
  // The shared first steps of every operation: URL check, fresh handle, split, connect, send.
  // emptyUrlCode is recorded for a null/empty URL. False with the code recorded on failure.
  bool Open(const std::string& url, bool post, const char* postData, const std::string& extraHeaders,
            int32_t emptyUrlCode);
  int32_t QueryStatusCode();

  int32_t statusCode_ = 0;
  bool secure_ = false;
  std::unique_ptr<zk::http::HttpTransfer> transfer_;  // the open request, or null
  CHttpHeader headers_;
  int32_t userParam_ = 0;
  IHttpCallback* callback_ = nullptr;
  int32_t errorCode_ = 0;
};
