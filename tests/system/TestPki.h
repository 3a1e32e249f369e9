// Throw-away certificates for signature tests, made in memory with OpenSSL and written as PEM
// files into a test's own folder. Keys are P-256 (fast to make); nothing here is ever committed.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace zktest {

struct CertOptions {
  bool ca = false;               // basicConstraints CA:TRUE with keyCertSign
  std::string extKeyUsage;       // e.g. "codeSigning", "serverAuth"; empty: no extension
  // The critical key usage, e.g. "keyEncipherment"; empty: keyCertSign,cRLSign for a CA and
  // digitalSignature for a leaf.
  std::string keyUsage;
  long notBeforeDays = -1;       // validity relative to now, in days
  long notAfterDays = 30;
};

class TestPki {
 public:
  struct Cert {
    std::shared_ptr<X509> cert;
    std::shared_ptr<EVP_PKEY> key;
    std::string certPath;  // PEM
    std::string keyPath;   // PEM, unencrypted
  };

  explicit TestPki(std::string folder) : folder_(std::move(folder)) {}

  // A self-signed root when `issuer` is null, else a certificate issued by `issuer`.
  Cert Make(const std::string& name, const CertOptions& options, const Cert* issuer = nullptr);
  // Writes several certificates into one PEM file (a trust file or a chain file).
  std::string Bundle(const std::string& fileName, std::initializer_list<const Cert*> certs);

 private:
  std::string folder_;
  long serial_ = 1;
};

}  // namespace zktest
