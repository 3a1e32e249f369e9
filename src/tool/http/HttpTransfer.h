// One HTTP request through the platform's HTTP library, under the library clients and the request
// classes: libcurl on Linux (http/CurlTransfer.h), on Windows the system's own interfaces, WinHTTP or
// WinINet as the caller names them.
//
// Start() sends the request and waits until the header of the final response has arrived (redirects
// that the library follows are skipped); Available() and Read() then deliver the body as the caller
// asks for it. The transfer holds at most a small bounded buffer whatever the body's size.
//
// Limits: connectTimeoutMs bounds resolving, connecting and the TLS handshake; sendTimeoutMs the
// time without progress while the request goes out; receiveTimeoutMs the time without any bytes
// while a response is awaited or read; totalTimeoutMs the whole request from its start however
// steadily a slow peer keeps sending. 0 means no limit.
//
// Redirects (when followed) never leave https for another scheme. TLS is always verified (peer and
// host name) against the platform's trust: OpenSSL's default verify paths on Linux (SSL_CERT_FILE /
// SSL_CERT_DIR when set), the system's certificate stores on Windows. Proxies: ProxyMode::kDesktop
// takes the desktop's settings for the URL (system/ProxyResolver.h on Linux; WinHTTP's and WinINet's
// own reading of the user's Internet settings on Windows); kNone connects directly.
//
// One object serves one request on one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zk::http {

// The limits a client gets that sets none of its own.
constexpr uint32_t kLibraryConnectTimeoutMs = 60000;
constexpr uint32_t kLibrarySendTimeoutMs = 30000;
constexpr uint32_t kLibraryReceiveTimeoutMs = 30000;
// Redirects followed inside one request when following is on.
constexpr long kMaxLibraryRedirects = 10;
// Largest body that Request collects in memory; a longer body counts as a failed read.
constexpr size_t kMaxRequestBody = 64u * 1024 * 1024;
// Error number reported when a response header is not present (see HeaderErrorText).
constexpr int32_t kHeaderMissing = 2;
// The library's numbers (TransferErrorText) for the request classes' own failures: the library could
// not be set up, a URL it cannot take, an answer it cannot read.
extern const int32_t kErrorSetup;
extern const int32_t kErrorBadUrl;
extern const int32_t kErrorBadReply;

enum class ProxyMode {
  kDesktop,  // the desktop's proxy for the URL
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

// Which of Windows' HTTP interfaces a transfer uses; on Linux both are libcurl.
enum class TransferApi { kWinHttp, kWinInet };

class HttpTransfer {
 public:
  virtual ~HttpTransfer() = default;

  // Configures and starts the request, then waits until the final response header is complete.
  // False when no final response header arrived: see ErrorNumber() and Stage().
  bool Start(const TransferOptions& options) { return Prepare(options) && Begin(); }
  // The two halves of Start: Prepare configures without any network traffic (false with Stage()
  // kSetup when the options are refused); Begin sends and awaits the response header.
  virtual bool Prepare(const TransferOptions& options) = 0;
  virtual bool Begin() = 0;

  // Status of the final response (0 before).
  virtual long Status() const = 0;
  // A header of the final response, names compared without regard to case.
  virtual bool Header(const std::string& name, std::string& value) const = 0;

  // Blocks until body bytes are ready or the body has ended: the count ready, 0 at the end, -1 when
  // the transfer failed (bytes received before the failure are delivered first).
  virtual long long Available() = 0;
  // Copies up to size ready bytes, waiting as Available() does: count, 0 at the end, -1 on failure.
  virtual long long Read(char* data, size_t size) = 0;

  virtual FailStage Stage() const = 0;
  // The library's number for the failure (a CURLcode on Linux, a Win32 error on Windows); 0 when none.
  virtual int32_t ErrorNumber() const = 0;
};

// A transfer over the given interface; null when the library cannot be set up at all.
std::unique_ptr<HttpTransfer> NewTransfer(TransferApi api);
// The library's text of an ErrorNumber() (for ShowApiError); never null.
const char* TransferErrorText(int32_t code);
// Text of kHeaderMissing (for ShowApiError).
const char* HeaderErrorText(int32_t code);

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
// Compares ASCII text without regard to case.
bool EqualsNoCase(const std::string& a, const std::string& b);

}  // namespace zk::http
