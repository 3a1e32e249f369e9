// The HTTP/1.1 client stream under the segmented download: one connection (plain TCP or TLS), one
// request at a time, keep-alive re-requests, redirects on the first open only. A redirect from an
// https URL to any other scheme is refused (insecure_redirect) before anything is sent to its target.
//
// Requests are "GET <target> HTTP/1.1" with "Host", "Accept: text/html, application/xhtml+xml, */*",
// "User-Agent: Mozilla/5.0 (Windows NT 6.1; Trident/7.0; rv:11.0) like Gecko" and then the headers
// set with SetRequestHeaders (a header of the same name replaces a default).
//
// TLS: the server certificate is always verified against OpenSSL's default verify paths
// (SSL_CERT_FILE / SSL_CERT_DIR), with the host name checked (IP-address hosts against IP
// subjectAltNames). Verification cannot be switched off.
//
// Errors: system/asio/TLS errors as they come; an HTTP status outside 2xx is an error in
// http_status_category() whose value is the status number (301/302 only when not followed);
// the stream's own failures are in http_stream_category() (http_stream_errc).
//
// Threads: one stream is used from one thread: the thread running its io_context for the
// asynchronous operations. Open() (blocking) runs the io_context itself until the open completes,
// so it must be called on that thread while the context is not being run elsewhere.
// Every handler is called exactly once; Close() makes pending operations complete with
// operation_aborted (or another error).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include "base/Url.h"

struct ProxyConfig;

enum class http_stream_errc {
  too_many_redirects = 1,
  bad_url = 2,
  bad_redirect = 3,
  unsupported_scheme = 4,
  proxy_not_supported = 5,
  not_open = 6,
  timed_out = 7,
  busy = 8,
  proxy_refused = 9,
  insecure_redirect = 10,
};

const boost::system::error_category& http_status_category();
const boost::system::error_category& http_stream_category();
boost::system::error_code make_error_code(http_stream_errc e);
// The error carrying an HTTP status number.
boost::system::error_code MakeHttpStatusError(int status);
// The status number when ec carries one, else 0.
int HttpStatusOf(const boost::system::error_code& ec);
// The Windows transport's mapping of a WinHTTP failure number to the error the engine sees: the
// portable error where one means the same, else the number in the "winhttp" category. opening: the
// failure came during an open, where a timeout is http_stream_errc::timed_out. Windows only.
// kWinHttpBodyTruncated stands for a body that ended before its Content-Length (beast's partial_message,
// as the Linux transport reports it).
constexpr unsigned long kWinHttpBodyTruncated = 0x10000;
boost::system::error_code WinHttpErrorCode(unsigned long error, bool opening);

class http_stream : public std::enable_shared_from_this<http_stream> {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;
  using OpenHandler = std::function<void(boost::system::error_code)>;
  using ReadHandler = std::function<void(boost::system::error_code, std::size_t)>;

  static constexpr int kDefaultRedirectLimit = 5;
  static const char* const kAccept;
  static const char* const kUserAgent;

  explicit http_stream(boost::asio::io_context& io);
  ~http_stream();
  http_stream(const http_stream&) = delete;
  http_stream& operator=(const http_stream&) = delete;

  void SetRequestHeaders(const Headers& headers);
  // The proxy of the next opens: type 0 the desktop's settings for each URL (direct when they name
  // none), 1 the HTTP proxy given, -1 direct; other types make an open fail with
  // proxy_not_supported. Through an HTTP proxy, http requests carry the absolute URL and https
  // goes through a CONNECT tunnel; a user in the settings means basic authentication.
  void SetProxy(const ProxyConfig& proxy);
  // Kept for the settings' sake: verification stays on whatever is passed (false is logged).
  void SetVerifyCertificate(bool verify);
  // 301/302 answers followed before an open fails with too_many_redirects; 0: a redirect is an
  // error (the status). Applies to the opens after the call.
  void SetRedirectLimit(int limit);
  // Upper bound for connecting and reading a response head (seconds; 0: none).
  void SetOpenTimeout(int seconds);

  // Connects, sends the request and reads the response head, following redirects. Blocking.
  boost::system::error_code Open(const ParsedUrl& url);
  void AsyncOpen(const ParsedUrl& url, OpenHandler handler);
  // Reads at most n body bytes into buf. Reports count > 0 without error while body bytes come;
  // once the body is complete the next read reports (0, boost::asio::error::eof). A body with a
  // Content-Length is read straight into buf, as much as the socket has up to n bytes.
  void AsyncReadSome(char* buf, std::size_t n, ReadHandler handler);
  // A new request (same URL, current headers) on the open connection; completes once the
  // response head has been read.
  void AsyncRequest(OpenHandler handler);
  void Close();

  bool IsOpen() const;
  std::string StatusText() const;                            // "206"; empty before a response
  int Status() const;                                        // 0 before a response
  std::string ResponseHeader(const std::string& name) const;  // empty when missing
  bool HasContentLength() const;
  int64_t ContentLength() const;                             // -1 when unknown
  // Whether the connection stays open after this response: HTTP/1.1 unless "Connection: close",
  // HTTP/1.0 only with "Connection: keep-alive" (a missing header means persistent in HTTP/1.1).
  bool KeepAlive() const;
  // Whether the whole body of the current response has been read.
  bool BodyDone() const;
  // The URL of the last redirect followed by the last open (empty Host when none).
  const ParsedUrl& RedirectLocation() const;
  bool Redirected() const;
  const ParsedUrl& Url() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};
