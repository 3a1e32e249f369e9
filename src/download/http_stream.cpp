/*
 * Supplies the stream's default Accept and User-Agent values and the two error categories behind
 * its errors: one whose value is an HTTP status number, one for http_stream_errc. Each category is
 * a function-local static returned by reference, so every error made here compares equal by
 * category with the one HttpStatusOf tests.
 */
#include "download/http_stream.h"

#include <string>

using boost::system::error_code;

const char* const http_stream::kAccept = "text/html, application/xhtml+xml, */*";
const char* const http_stream::kUserAgent = "Mozilla/5.0 (Windows NT 6.1; Trident/7.0; rv:11.0) like Gecko";

namespace {

// Any value maps to "HTTP status <n>", so MakeHttpStatusError(404).message() reads "HTTP status
// 404".
class StatusCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "http_status"; }
  std::string message(int v) const override { return "HTTP status " + std::to_string(v); }
};

class StreamCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "http_stream"; }
  std::string message(int v) const override {
    switch (static_cast<http_stream_errc>(v)) {
      case http_stream_errc::too_many_redirects: return "too many redirects";
      case http_stream_errc::bad_url: return "malformed URL";
      case http_stream_errc::bad_redirect: return "redirect without a usable Location";
      case http_stream_errc::unsupported_scheme: return "unsupported URL scheme";
      case http_stream_errc::proxy_not_supported: return "proxy type not supported";
      case http_stream_errc::not_open: return "no open response on the stream";
      case http_stream_errc::timed_out: return "timed out waiting for the response";
      case http_stream_errc::busy: return "another operation is in progress";
      case http_stream_errc::proxy_refused: return "the proxy refused the connection";
      case http_stream_errc::insecure_redirect: return "redirect from https to another scheme refused";
    }
    // Values outside the enum fall through the switch to this generic text.
    return "http_stream error";
  }
};

}  // namespace

const boost::system::error_category& http_status_category() {
  static StatusCategory c;
  return c;
}

const boost::system::error_category& http_stream_category() {
  static StreamCategory c;
  return c;
}

error_code make_error_code(http_stream_errc e) { return error_code(static_cast<int>(e), http_stream_category()); }

error_code MakeHttpStatusError(int status) { return error_code(status, http_status_category()); }

// An error of any other category gives 0, even when its value looks like a status; e.g.
// MakeHttpStatusError(416) gives back 416, asio's connection_refused gives 0.
int HttpStatusOf(const error_code& ec) { return ec.category() == http_status_category() ? ec.value() : 0; }
