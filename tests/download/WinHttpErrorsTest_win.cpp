// The WinHTTP transport's failures as the engine sees them: the portable error wherever one means the
// same (retries and logs then read alike on both platforms), the WinHTTP number otherwise.
#include <winsock2.h>
#include <windows.h>
#include <winhttp.h>

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>

#include "download/http_stream.h"

namespace {

TEST(WinHttpErrorsOnWindows, FailuresMapToThePortableErrorsOrKeepTheirNumber) {
  namespace ae = boost::asio::error;
  struct Case {
    unsigned long winhttp;
    bool opening;
    boost::system::error_code want;
  };
  const Case cases[] = {
      {ERROR_SUCCESS, false, {}},
      {ERROR_WINHTTP_OPERATION_CANCELLED, false, ae::operation_aborted},
      {ERROR_INVALID_HANDLE, true, ae::operation_aborted},  // the handle Close() took away
      {ERROR_WINHTTP_TIMEOUT, true, make_error_code(http_stream_errc::timed_out)},
      {ERROR_WINHTTP_TIMEOUT, false, ae::timed_out},
      {WSAETIMEDOUT, true, make_error_code(http_stream_errc::timed_out)},  // as Wine reports a silent server
      {WSAETIMEDOUT, false, ae::timed_out},
      {ERROR_WINHTTP_NAME_NOT_RESOLVED, true, ae::host_not_found},
      {ERROR_WINHTTP_CANNOT_CONNECT, true, ae::connection_refused},
      {ERROR_WINHTTP_CONNECTION_ERROR, false, ae::connection_reset},
      {ERROR_WINHTTP_UNRECOGNIZED_SCHEME, true, make_error_code(http_stream_errc::unsupported_scheme)},
      {ERROR_WINHTTP_INVALID_URL, true, make_error_code(http_stream_errc::bad_url)},
      {kWinHttpBodyTruncated, false, boost::beast::http::error::partial_message},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.winhttp);
    EXPECT_EQ(WinHttpErrorCode(c.winhttp, c.opening), c.want);
  }
}

TEST(WinHttpErrorsOnWindows, CertificateAndProtocolFailuresStayDistinctAndReadable) {
  const unsigned long kept[] = {ERROR_WINHTTP_SECURE_FAILURE,         ERROR_WINHTTP_SECURE_INVALID_CA,
                                ERROR_WINHTTP_SECURE_CERT_CN_INVALID,  ERROR_WINHTTP_SECURE_CERT_DATE_INVALID,
                                ERROR_WINHTTP_SECURE_CHANNEL_ERROR,    ERROR_WINHTTP_INVALID_SERVER_RESPONSE};
  for (unsigned long e : kept) {
    SCOPED_TRACE(e);
    const boost::system::error_code ec = WinHttpErrorCode(e, true);
    EXPECT_STREQ(ec.category().name(), "winhttp");
    EXPECT_EQ(ec.value(), static_cast<int>(e));
    EXPECT_EQ(HttpStatusOf(ec), 0);  // never taken for an HTTP status
    EXPECT_EQ(ec.message().find("WinHTTP error"), std::string::npos) << ec.message();
  }
  // A number without a text of its own still says what it is.
  EXPECT_EQ(WinHttpErrorCode(12999, false).message(), "WinHTTP error 12999");
}

}  // namespace
