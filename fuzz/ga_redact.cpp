// The analytics URL as logged: an "api_secret" parameter placed in any URL's query never reaches the
// redacted text, whatever surrounds it.
#include "FuzzCheck.h"
#include "common/GA.h"

namespace {

std::size_t Count(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t p = haystack.find(needle); p != std::string::npos; p = haystack.find(needle, p + 1)) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::vector<std::string> p = zk::fuzz::Split(data, size, 4);
  std::string before = p[0], secret = p[1], name = p[2], after = p[3];
  // The URL up to the parameter holds no fragment; the secret ends at the next parameter.
  if (before.find('#') != std::string::npos || secret.empty()) return 0;
  if (secret.find_first_of("&#") != std::string::npos) return 0;
  if (!after.empty() && after[0] != '&' && after[0] != '#') return 0;
  // The name in any letter case, as the collector reads it.
  std::string key = "api_secret";
  for (std::size_t i = 0; i < key.size() && i < name.size(); ++i) {
    if (name[i] & 1) key[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(key[i])));
  }
  std::string url = before + (before.find('?') == std::string::npos ? "?" : "&") + key + "=" + secret + after;
  std::string logged = RedactApiSecret(url);
  ZK_FUZZ_CHECK(Count(logged, secret) < Count(url, secret));
  ZK_FUZZ_CHECK(RedactApiSecret(logged) == logged);
  return 0;
}
