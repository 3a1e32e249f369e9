/*
 * Text helpers for request headers and URLs. They compare ASCII without case, split a header block
 * into "Name: value" lines, merge two such blocks so that the extra lines replace ours by name,
 * and build a request URL from a checked host.
 */
#include "tool/http/HttpTransfer.h"

#include <cctype>

namespace zk::http {
namespace {

bool HasHeaderNamed(const std::vector<std::string>& lines, const std::string& name) {
  for (const auto& l : lines) {
    // Matches when the line starts with name, ignoring case, and the name ends there or at a
    // colon, so "Accept" does not match "Accept-Language: x".
    if (l.size() >= name.size() && EqualsNoCase(l.substr(0, name.size()), name) &&
        (l.size() == name.size() || l[name.size()] == ':')) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool EqualsNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

const char* HeaderErrorText(int32_t code) {
  return code == kHeaderMissing ? "The requested header could not be located." : "";
}

std::vector<std::string> SplitHeaderLines(const std::string& block) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < block.size()) {
    size_t end = block.find('\n', start);
    std::string line = block.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A line without a name is not a header; raw CR/LF never reach the wire from here.
    if (line.find(':') != std::string::npos && line.find('\r') == std::string::npos && line[0] != ':') {
      out.push_back(line);
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

std::vector<std::string> MergeHeaderLines(const std::string& ours, const std::string& extra) {
  std::vector<std::string> mine = SplitHeaderLines(ours);
  std::vector<std::string> theirs = SplitHeaderLines(extra);
  std::vector<std::string> out;
  for (const auto& l : mine) {
    // The name is everything before the first colon, blanks included, and it is compared without
    // case against the extra lines.
    std::string name = l.substr(0, l.find(':'));
    if (!HasHeaderNamed(theirs, name)) out.push_back(l);
  }
  out.insert(out.end(), theirs.begin(), theirs.end());
  return out;
}

bool MakeRequestUrl(bool tls, const std::string& host, uint16_t port, const std::string& path, std::string& url) {
  if (host.empty()) return false;
  for (unsigned char c : host) {
    // Only letters, digits, '.', '-' and '_' pass, so a host that carries a port, '@', '/' or
    // brackets fails.
    if (!(std::isalnum(c) || c == '.' || c == '-' || c == '_')) return false;
  }
  url = (tls ? "https://" : "http://") + host + ":" + std::to_string(port) + path;
  return true;
}

}  // namespace zk::http
