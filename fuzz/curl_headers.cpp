// The libcurl client's header parsing: raw header lines as a server may send them, fed to the
// library callback, and the request-header helpers. Stored names and values are trimmed and hold no
// line breaks; merged request lines never carry a line break either.
#include "FuzzCheck.h"
#include "tool/http/CurlTransfer.h"

namespace {

bool HasBreak(const std::string& s) { return s.find('\r') != std::string::npos || s.find('\n') != std::string::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::string text = zk::fuzz::Bytes(data, size);
  zk::http::CurlTransfer transfer;
  // The library hands over one line at a time, each with its line end.
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t eol = text.find('\n', pos);
    std::size_t end = eol == std::string::npos ? text.size() : eol + 1;
    std::string line = text.substr(pos, end - pos);
    ZK_FUZZ_CHECK(zk::http::CurlTransfer::OnHeader(&line[0], 1, line.size(), &transfer) == line.size());
    pos = end;
  }
  for (const auto& [name, value] : transfer.Headers()) {
    ZK_FUZZ_CHECK(!HasBreak(name) && !HasBreak(value));
    ZK_FUZZ_CHECK(name.empty() || (name.front() != ' ' && name.back() != ' '));
    ZK_FUZZ_CHECK(value.empty() || (value.front() != ' ' && value.back() != ' '));
  }
  std::string value;
  if (!transfer.Headers().empty()) ZK_FUZZ_CHECK(transfer.Header(transfer.Headers().front().first, value));

  std::size_t half = text.size() / 2;
  for (const std::string& l : zk::http::SplitHeaderLines(text)) ZK_FUZZ_CHECK(!HasBreak(l));
  for (const std::string& l : zk::http::MergeHeaderLines(text.substr(0, half), text.substr(half))) {
    ZK_FUZZ_CHECK(!HasBreak(l));
  }
  std::string url;
  if (zk::http::MakeRequestUrl(false, text.substr(0, half), 8080, "/" + text.substr(half), url)) {
    // The host cannot smuggle user info or another authority into the URL.
    std::string authority = url.substr(7, url.find('/', 7) - 7);
    ZK_FUZZ_CHECK(authority.find('@') == std::string::npos);
  }
  return 0;
}
