/*
 * Keeps one client's request headers in an ordered map, builds a GET request text from them, and
 * parses a raw response header into status, version, reason and headers. BuildRequest and
 * BuildHeaderLines both call FillDefaults, which inserts only names not yet present, so values set
 * earlier survive. ParseResponse adds to the map it finds and never clears it.
 */
#include "tool/http/HttpHeader.h"

#include <cstdlib>

const char* const CHttpHeader::kDefaultUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/80.0.4044.92 Safari/537.36";

void CHttpHeader::AddHeader(const std::string& name, const std::string& value) {
  if (name.empty() || value.empty()) return;
  headers_.emplace(name, value);
}

void CHttpHeader::SetHeader(const std::string& name, const std::string& value) { headers_[name] = value; }

std::string CHttpHeader::GetHeader(const std::string& name) const {
  auto it = headers_.find(name);
  return it == headers_.end() ? std::string() : it->second;
}

void CHttpHeader::FillDefaults() {
  static const char* const kDefaults[][2] = {
      {"User-Agent", kDefaultUserAgent},
      {"Accept", "*/*"},
      {"Connection", "Keep-Alive"},
      {"Accept-Language", "zh-CN,zh;q=0.9"},
  };
  for (const auto& d : kDefaults) headers_.emplace(d[0], d[1]);
}

std::string CHttpHeader::BuildRequest() {
  if (version_.empty()) version_ = "HTTP/1.1";
  std::string out = "GET " + path_ + " " + version_ + "\r\n";
  out += BuildHeaderLines();
  out += "\r\n";
  return out;
}

std::string CHttpHeader::BuildHeaderLines() {
  FillDefaults();
  std::string out;
  for (const auto& [name, value] : headers_) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  return out;
}

bool CHttpHeader::ParseResponse(const std::string& headerBlock) {
  size_t start = 0;
  bool first = true;
  // The test is <= so that an empty block still yields one empty status line, giving version ""
  // and status 0.
  while (start <= headerBlock.size()) {
    size_t end = headerBlock.find("\r\n", start);
    std::string line = headerBlock.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (first) {
      first = false;
      // The first 8 characters, e.g. "HTTP/1.1" from "HTTP/1.1 200 OK"; a shorter line is taken
      // whole.
      version_ = line.substr(0, 8);
      size_t b1 = line.find(' ');
      if (b1 != std::string::npos) {
        size_t b2 = line.find(' ', b1 + 1);
        std::string code = line.substr(b1 + 1, b2 == std::string::npos ? std::string::npos : b2 - b1 - 1);
        // Example: "HTTP/1.1 301 Moved Permanently" gives b1 8, b2 12, code "301" and reason
        // "Moved Permanently"; strtol yields 0 for text without leading digits.
        statusCode_ = static_cast<int32_t>(std::strtol(code.c_str(), nullptr, 10));
        reason_ = b2 == std::string::npos ? std::string() : line.substr(b2 + 1);
      } else {
        statusCode_ = 0;
        reason_.clear();
      }
    } else {
      size_t colon = line.find(": ");
      // emplace keeps the first value of a repeated name; a line whose colon is not followed by a
      // blank is skipped.
      if (colon != std::string::npos) headers_.emplace(line.substr(0, colon), line.substr(colon + 2));
    }
    if (end == std::string::npos) break;
    // Skips the "\r\n" that ended this line.
    start = end + 2;
  }
  return true;
}
