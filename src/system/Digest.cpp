/*
 * Platform-independent SHA-256 helpers: a one-shot digest over a single buffer, and lower-case hex
 * text of a digest.
 */
#include "system/Digest.h"

namespace zk {

bool Sha256::Of(const void* data, std::size_t size, Sha256Digest& out) {
  Sha256 h;
  return h.Update(data, size) && h.Finish(out);
}

std::string HexOf(const Sha256Digest& digest) {
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(digest.size() * 2);
  for (uint8_t b : digest) {
    // High nibble first: byte 0xa5 gives "a5".
    s.push_back(kHex[b >> 4]);
    s.push_back(kHex[b & 15]);
  }
  return s;
}

}  // namespace zk
