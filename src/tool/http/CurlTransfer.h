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
// the whole answer), however steadily a slow peer keeps sending. 0 means no limit. The "library defaults" below are the limits a client gets that sets none.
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

namespace zk::http {

constexpr uint32_t kLibraryConnectTimeoutMs = 60000;
constexpr uint32_t kLibrarySendTimeoutMs = 30000;
constexpr uint32_t kLibraryReceiveTimeoutMs = 30000;
// Redirects followed inside one request when following is on.
constexpr long kMaxLibraryRedirects = 10;

// curl_global_init, once per process (thread-safe).
void EnsureCurlGlobalInit();
// The library's text of a CURLcode number (for ShowApiError).
const char* CurlErrorText(int32_t code);
// Text of kHeaderMissing (for ShowApiError).
const char* CurlHeaderErrorText(int32_t code);
// Error number reported when a response header is not present.
constexpr int32_t kHeaderMissing = 2;

class CurlEasy {
 public:
  CurlEasy();
  CURL* get() const { return h_.get(); }
  explicit operator bool() const { return static_cast<bool>(h_); }

 private:
  UniqueHandle<CURL*, FnDeleter<void(CURL*), &curl_easy_cleanup>> h_;
};

enum class ProxyMode {
  kDesktop,  // the desktop's proxy for the URL (see http/CurlProxy.h and system/ProxyResolver.h)
  kNone,
};

struct TransferOptions {
  std::string url;                       // absolute http:// or https:// URL
  std::string method = "GET";            // GET, HEAD, POST or any other verb
  bool hasBody = false;
  std::string body;                      // request body when hasBody
  std::vector<std::string> headerLines;  // "Name: value"; each replaces the library's own header
  std::string userAgent;                 // empty: none
  bool followRedirects = true;
  long maxRedirects = kMaxLibraryRedirects;
  ProxyMode proxy = ProxyMode::kDesktop;
  uint32_t connectTimeoutMs = kLibraryConnectTimeoutMs;
  uint32_t sendTimeoutMs = kLibrarySendTimeoutMs;
  uint32_t receiveTimeoutMs = kLibraryReceiveTimeoutMs;
  uint32_t totalTimeoutMs = 0;           // 0: none (downloads of any size)
  long maxHostConnections = 0;           // 0: the library's default
};

// Where a failed transfer stopped.
enum class FailStage {
  kNone,
  kSetup,    // the handle could not be configured
  kConnect,  // resolving, connecting or the TLS handshake
  kSend,     // sending the request
  kReceive,  // awaiting or reading the response header
  kBody,     // reading the body
};

class CurlTransfer {
 public:
  static constexpr size_t kMaxBuffered = 65536;

  // Runs on easy (not owned; must outlive this object), or on a handle of its own when null.
  explicit CurlTransfer(CURL* easy = nullptr);
  ~CurlTransfer();
  CurlTransfer(const CurlTransfer&) = delete;
  CurlTransfer& operator=(const CurlTransfer&) = delete;

  // Configures and starts the request, then drives it until the final response header is complete.
  // False when no final response header arrived: see Result() and Stage().
  bool Start(const TransferOptions& options) { return Prepare(options) && Begin(); }
  // The two halves of Start: Prepare configures the handle without any network traffic (false with
  // Stage() kSetup when the options are refused); Begin sends and awaits the response header.
  bool Prepare(const TransferOptions& options);
  bool Begin();

  // Status of the final response (0 before).
  long Status() const { return status_; }
  // A header of the final response, names compared without regard to case.
  bool Header(const std::string& name, std::string& value) const;
  // The raw header lines ("Name: value") of the final response.
  const std::vector<std::pair<std::string, std::string>>& Headers() const { return headers_; }

  // Blocks until body bytes are ready or the body has ended: the count ready, 0 at the end, -1 when
  // the transfer failed (bytes received before the failure are delivered first).
  long long Available();
  // Copies up to size ready bytes, waiting as Available() does: count, 0 at the end, -1 on failure.
  long long Read(char* data, size_t size);

  CURLcode Result() const { return result_; }
  FailStage Stage() const { return stage_; }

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

// Splits "Name: value\r\n..." lines (a NUL-terminated block) into "Name: value" entries; lines
// without a name are dropped.
std::vector<std::string> SplitHeaderLines(const std::string& block);
// The header lines of a request: ours, then the extra ones; an extra line replaces ours of the same
// name (names compared without regard to case).
std::vector<std::string> MergeHeaderLines(const std::string& ours, const std::string& extra);
// "https://host:port" + path when tls, else "http://host:port" + path: the scheme is the caller's,
// whatever the port. False when host is empty or holds a character that no host name has (so it can
// never smuggle user info or another authority into the request).
bool MakeRequestUrl(bool tls, const std::string& host, uint16_t port, const std::string& path, std::string& url);
// Largest body that Request collects in memory; a longer body counts as a failed read.
constexpr size_t kMaxRequestBody = 64u * 1024 * 1024;

}  // namespace zk::http
