// The libcurl layer under the library clients and the request classes.
//
// CurlEasy owns one easy handle. CurlTransfer runs one request on it through a private multi handle,
// on demand from its caller's thread: Start() drives the transfer until the header of the final
// response has arrived (redirects that the library follows are skipped), and Available()/Read()
// drive it further only while the caller reads. The body is held in a bounded buffer: when it is
// full the transfer pauses until the caller has read it, so memory stays below about
// kMaxBuffered + one library block whatever the body's size.
//
// Limits: connectTimeoutMs bounds resolving, connecting and the TLS handshake together; once
// connected, sendTimeoutMs bounds the time without upload progress while the body goes out and
// receiveTimeoutMs the time without any bytes received while a response is awaited or read.
// totalTimeoutMs bounds the whole request from its start (name resolution, connecting, sending and
// the whole answer), however steadily a slow peer keeps sending. 0 means no limit. The limits a
// client gets that sets none are in http/HttpTransfer.h.
//
// Redirects (when followed) never leave https: a redirect from an https URL to any other scheme ends
// the transfer with CURLE_UNSUPPORTED_PROTOCOL before anything is sent to its target.
//
// TLS is always verified (peer and host name). Trust comes from OpenSSL's default verify paths:
// SSL_CERT_FILE / SSL_CERT_DIR when set, else OpenSSL's default file and folder.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/UniqueHandle.h"
#include "tool/http/HttpTransfer.h"

namespace zk::http {

// curl_global_init, once per process (thread-safe).
void EnsureCurlGlobalInit();
// The library's text of a CURLcode number (for ShowApiError).
const char* CurlErrorText(int32_t code);

class CurlEasy {
 public:
  CurlEasy();
  CURL* get() const { return h_.get(); }
  explicit operator bool() const { return static_cast<bool>(h_); }

 private:
  UniqueHandle<CURL*, FnDeleter<void(CURL*), &curl_easy_cleanup>> h_;
};

class CurlTransfer : public HttpTransfer {
 public:
  static constexpr size_t kMaxBuffered = 65536;

  // Runs on easy (not owned; must outlive this object), or on a handle of its own when null.
  explicit CurlTransfer(CURL* easy = nullptr);
  ~CurlTransfer();
  CurlTransfer(const CurlTransfer&) = delete;
  CurlTransfer& operator=(const CurlTransfer&) = delete;

  // False when the library could not make a handle.
  bool Usable() const { return easy_ != nullptr; }

  // See HttpTransfer: Start drives the transfer until the final response header is complete.
  bool Prepare(const TransferOptions& options) override;
  bool Begin() override;

  // Status of the final response (0 before).
  long Status() const override { return status_; }
  // A header of the final response, names compared without regard to case.
  bool Header(const std::string& name, std::string& value) const override;
  // The raw header lines ("Name: value") of the final response.
  const std::vector<std::pair<std::string, std::string>>& Headers() const { return headers_; }

  // Blocks until body bytes are ready or the body has ended: the count ready, 0 at the end, -1 when
  // the transfer failed (bytes received before the failure are delivered first).
  long long Available() override;
  // Copies up to size ready bytes, waiting as Available() does: count, 0 at the end, -1 on failure.
  long long Read(char* data, size_t size) override;

  CURLcode Result() const { return result_; }
  FailStage Stage() const override { return stage_; }
  int32_t ErrorNumber() const override { return static_cast<int32_t>(result_); }

  // The library's header callback: one raw header line of a response ("HTTP/1.1 200 OK\r\n",
  // "Name: value\r\n", or the empty line ending a header) on `self`. Public so that the header
  // parsing can be driven without a server.
  static size_t OnHeader(char* data, size_t size, size_t count, void* self);

 private:
  static size_t OnWrite(char* data, size_t size, size_t count, void* self);
  static int OnProgress(void* self, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow);

  bool Configure(const TransferOptions& options);
  // Drives the transfer until ready() holds or it has ended.
  template <typename Ready>
  void Pump(Ready ready);
  void Finish(CURLcode rc);
  FailStage Classify(CURLcode rc) const;
  bool Connected() const;
  // Whether the redirect just received leaves https for another scheme (logged when it does).
  bool IsDowngrade() const;
  size_t Buffered() const { return buffer_.size() - readPos_; }

  std::unique_ptr<CurlEasy> own_;  // the handle when none was given
  CURL* easy_;
  UniqueHandle<CURLM*, FnDeleter<CURLMcode(CURLM*), &curl_multi_cleanup>> multi_;
  UniqueHandle<curl_slist*, FnDeleter<void(curl_slist*), &curl_slist_free_all>> headerList_;
  bool added_ = false;
  std::string body_;
  uint32_t sendTimeoutMs_ = 0;
  uint32_t receiveTimeoutMs_ = 0;
  bool follow_ = true;
  bool prepared_ = false;

  long status_ = 0;
  bool sawLocation_ = false;
  bool downgradeRefused_ = false;
  std::vector<std::pair<std::string, std::string>> headers_;
  bool headersFinal_ = false;
  bool done_ = false;
  bool paused_ = false;
  CURLcode result_ = CURLE_OK;
  FailStage stage_ = FailStage::kNone;
  curl_off_t uploaded_ = 0;
  std::chrono::steady_clock::time_point lastProgress_;

  std::vector<char> buffer_;
  size_t readPos_ = 0;
};

}  // namespace zk::http
