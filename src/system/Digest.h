// SHA-256 and random bytes from the platform's cryptography: OpenSSL on Linux, BCrypt on Windows.
//
// Threads: a Sha256 object belongs to one thread at a time; RandomBytes may be called from any thread.
// Failures: the platform's provider failing (out of memory, a broken installation) is reported by the
// result, never by an exception or a crash.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace zk {

using Sha256Digest = std::array<uint8_t, 32>;

// SHA-256 of data fed in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  // False once the provider has failed (every later call fails too).
  bool Update(const void* data, std::size_t size);
  // The digest of everything fed so far; false (out unchanged) when the provider failed. The object
  // is spent afterwards: a further Update or Finish fails.
  bool Finish(Sha256Digest& out);

  // The digest of one piece of memory.
  static bool Of(const void* data, std::size_t size, Sha256Digest& out);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// 64 lower-case hexadecimal digits.
std::string HexOf(const Sha256Digest& digest);

// Fills `out` with `size` bytes from the system's cryptographic random source; false when it fails.
bool RandomBytes(void* out, std::size_t size);

}  // namespace zk
