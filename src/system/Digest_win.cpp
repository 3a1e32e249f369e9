/*
 * BCrypt backs Sha256 and RandomBytes on Windows. The constructor opens the SHA-256 provider, asks
 * for the hash object's size and creates the hash in memory Impl owns; Impl's destructor body
 * destroys the hash before the provider closes and before that memory is freed. One failed flag
 * marks both a failed setup and a spent object.
 */
#include "system/Digest.h"

// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <climits>
#include <vector>

namespace zk {

struct Sha256::Impl {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  std::vector<UCHAR> object;  // the hash object's memory, owned by us
  bool failed = false;
  ~Impl() {
    if (hash) ::BCryptDestroyHash(hash);
    if (algorithm) ::BCryptCloseAlgorithmProvider(algorithm, 0);
  }
};

Sha256::Sha256() : impl_(new Impl) {
  Impl& i = *impl_;
  DWORD objectSize = 0, got = 0;
  i.failed = !BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&i.algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) ||
             !BCRYPT_SUCCESS(::BCryptGetProperty(i.algorithm, BCRYPT_OBJECT_LENGTH,
                                                 reinterpret_cast<PUCHAR>(&objectSize), sizeof(objectSize), &got, 0));
  if (i.failed) return;
  i.object.resize(objectSize);
  i.failed = !BCRYPT_SUCCESS(::BCryptCreateHash(i.algorithm, &i.hash, i.object.data(), objectSize, nullptr, 0, 0));
}

Sha256::~Sha256() = default;

bool Sha256::Update(const void* data, std::size_t size) {
  const auto* p = static_cast<const UCHAR*>(data);
  while (!impl_->failed && size > 0) {
    // BCryptHashData takes a ULONG length, so larger input is fed in chunks of at most ULONG_MAX;
    // the loop stops at the first failure.
    const ULONG n = size > ULONG_MAX ? ULONG_MAX : static_cast<ULONG>(size);
    if (!BCRYPT_SUCCESS(::BCryptHashData(impl_->hash, const_cast<PUCHAR>(p), n, 0))) impl_->failed = true;
    p += n;
    size -= n;
  }
  return !impl_->failed;
}

bool Sha256::Finish(Sha256Digest& out) {
  if (impl_->failed) return false;
  impl_->failed = true;  // spent
  // Finishes into a local, so out stays unchanged when BCryptFinishHash fails.
  Sha256Digest d;
  if (!BCRYPT_SUCCESS(::BCryptFinishHash(impl_->hash, d.data(), static_cast<ULONG>(d.size()), 0))) return false;
  out = d;
  return true;
}

bool RandomBytes(void* out, std::size_t size) {
  auto* p = static_cast<UCHAR*>(out);
  while (size > 0) {
    const ULONG n = size > ULONG_MAX ? ULONG_MAX : static_cast<ULONG>(size);
    // A null algorithm handle with BCRYPT_USE_SYSTEM_PREFERRED_RNG draws from the system's default
    // generator.
    if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, p, n, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return false;
    p += n;
    size -= n;
  }
  return true;
}

}  // namespace zk
