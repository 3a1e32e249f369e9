/*
 * OpenSSL EVP backs Sha256 and RAND_bytes backs RandomBytes on Linux. One failed flag in Impl
 * covers both a failed setup and a spent object, so Update and Finish return false after either.
 */
#include "system/Digest.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>

namespace zk {

struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
  bool failed = false;
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(new Impl) {
  impl_->ctx = EVP_MD_CTX_new();
  impl_->failed = !impl_->ctx || EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) != 1;
}

Sha256::~Sha256() = default;

bool Sha256::Update(const void* data, std::size_t size) {
  if (impl_->failed) return false;
  // A zero-length update skips OpenSSL and succeeds while the object is good.
  if (size > 0 && EVP_DigestUpdate(impl_->ctx, data, size) != 1) impl_->failed = true;
  return !impl_->failed;
}

bool Sha256::Finish(Sha256Digest& out) {
  if (impl_->failed) return false;
  impl_->failed = true;  // spent
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(impl_->ctx, md, &len) != 1 || len != out.size()) return false;
  std::copy(md, md + len, out.begin());
  return true;
}

bool RandomBytes(void* out, std::size_t size) {
  auto* p = static_cast<unsigned char*>(out);
  while (size > 0) {
    // RAND_bytes takes an int count, so larger requests are filled in chunks of at most INT_MAX
    // bytes.
    const int n = size > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(size);
    if (RAND_bytes(p, n) != 1) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace zk
