/*
 * Reads request headers by case-insensitive name and turns one Range header value into an
 * inclusive byte pair clipped to a resource's size.
 */
#include "support/server/TestServerText.h"

namespace zk::test {

using namespace detail;

std::string Request::Header(const std::string& name) const {
  const char* v = HeaderValue(headers, name);
  // An absent header and one present with an empty value both give an empty string; HasHeader
  // tells them apart.
  return v ? v : std::string();
}

bool Request::HasHeader(const std::string& name) const { return HeaderValue(headers, name) != nullptr; }

// With size 1000, "bytes=-300" gives 700..999, "-5000" gives 0..999 and "500-5000" clips to
// 500..999.
bool ParseSingleRange(const std::string& value, int64_t size, int64_t& first, int64_t& last) {
  std::string v = Trim(value);
  if (v.compare(0, 6, "bytes=") != 0) return false;
  v = v.substr(6);
  if (v.find(',') != std::string::npos) return false;
  size_t dash = v.find('-');
  if (dash == std::string::npos) return false;
  std::string a = Trim(v.substr(0, dash)), b = Trim(v.substr(dash + 1));
  int64_t x = 0, y = 0;
  if (a.empty()) {  // suffix: the last n bytes
    if (!ParseInt64(b, y) || y == 0 || size == 0) return false;
    first = y >= size ? 0 : size - y;
    last = size - 1;
    return true;
  }
  if (!ParseInt64(a, x) || x >= size) return false;
  if (b.empty()) {
    y = size - 1;
  } else {
    if (!ParseInt64(b, y) || y < x) return false;
    y = std::min(y, size - 1);
  }
  first = x;
  last = y;
  return true;
}

}  // namespace zk::test
