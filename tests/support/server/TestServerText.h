// The test server's text helpers: header lookup, numbers, ranges. Portable (the Windows build's tests
// use them on the requests the server host reports).
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>

#include "support/server/TestServer.h"

namespace zk::test {
namespace detail {

// Lengths must match first; bytes go through unsigned char so std::tolower never receives a
// negative value.
inline bool IEquals(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

// Strips only spaces and tabs at both ends; an empty or all-blank input gives an empty string.
inline std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// A status not in the list gets the reason text "Status", so no code is left without one.
inline const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 411: return "Length Required";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Accepts digits only, with no sign or spaces. The 18-digit cap keeps the value below 10^18, under
// the int64_t maximum, so the loop cannot overflow; out is untouched on failure.
inline bool ParseInt64(const std::string& s, int64_t& out) {
  if (s.empty() || s.size() > 18) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

// The first matching name wins; the pointer points into that entry's string and is valid only
// while the list is unchanged.
inline const char* HeaderValue(const HeaderList& h, const std::string& name) {
  for (const auto& kv : h)
    if (IEquals(kv.first, name)) return kv.second.c_str();
  return nullptr;
}

}  // namespace detail
}  // namespace zk::test
