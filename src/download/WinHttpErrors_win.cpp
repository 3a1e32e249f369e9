// WinHTTP failure numbers as the engine sees them (see WinHttpErrorCode in http_stream.h).
#include <winsock2.h>
#include <windows.h>
#include <winhttp.h>

#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>
#include <string>

#include "download/http_stream.h"

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// WinHTTP's own failures that have no portable counterpart keep their number in this category.
class WinHttpCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "winhttp"; }
  std::string message(int v) const override {
    switch (v) {
      case ERROR_WINHTTP_SECURE_FAILURE: return "the server's certificate is not trusted";
      case ERROR_WINHTTP_SECURE_INVALID_CA: return "the server's certificate has an untrusted issuer";
      case ERROR_WINHTTP_SECURE_CERT_CN_INVALID: return "the server's certificate names another host";
      case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID: return "the server's certificate has expired or is not yet valid";
      case ERROR_WINHTTP_SECURE_CERT_REVOKED: return "the server's certificate was revoked";
      case ERROR_WINHTTP_SECURE_CHANNEL_ERROR: return "TLS channel error";
      case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "the server's answer is not valid HTTP";
      case ERROR_WINHTTP_HEADER_SIZE_OVERFLOW: return "the response head is too large";
      case ERROR_WINHTTP_UNRECOGNIZED_SCHEME: return "unsupported URL scheme";
      case ERROR_WINHTTP_INVALID_URL: return "malformed URL";
    }
    return "WinHTTP error " + std::to_string(v);
  }
};

const boost::system::error_category& winhttp_category() {
  static WinHttpCategory c;
  return c;
}

}  // namespace

// The error the engine sees for a WinHTTP failure: the portable error where one means the same
// (so retries and logs read alike on both platforms), else the WinHTTP number.
error_code WinHttpErrorCode(unsigned long err, bool opening) {
  switch (err) {
    case ERROR_SUCCESS: return {};
    case ERROR_WINHTTP_OPERATION_CANCELLED:
    case ERROR_INVALID_HANDLE: return asio::error::operation_aborted;
    case ERROR_WINHTTP_TIMEOUT:
    case WSAETIMEDOUT:  // Wine's WinHTTP passes the socket's own time-out on
      return opening ? make_error_code(http_stream_errc::timed_out) : error_code(asio::error::timed_out);
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return asio::error::host_not_found;
    // The error the Linux transport's parser reports for a body cut short.
    case kWinHttpBodyTruncated: return boost::beast::http::error::partial_message;
    case ERROR_WINHTTP_CANNOT_CONNECT: return asio::error::connection_refused;
    case ERROR_WINHTTP_CONNECTION_ERROR: return asio::error::connection_reset;
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME: return make_error_code(http_stream_errc::unsupported_scheme);
    case ERROR_WINHTTP_INVALID_URL: return make_error_code(http_stream_errc::bad_url);
    case ERROR_NOT_ENOUGH_MEMORY: return asio::error::no_memory;
  }
  return error_code(static_cast<int>(err), winhttp_category());
}

