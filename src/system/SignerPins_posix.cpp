// The signer pins of OpenSSL's certificates and keys (Linux).
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "base/UniqueHandle.h"
#include "system/SignerPins.h"

namespace zk {
namespace {

using BioPtr = UniqueHandle<BIO*, FnDeleter<void(BIO*), &BIO_free_all>>;
using X509Ptr = UniqueHandle<X509*, FnDeleter<void(X509*), &X509_free>>;
using KeyPtr = UniqueHandle<EVP_PKEY*, FnDeleter<void(EVP_PKEY*), &EVP_PKEY_free>>;

// Succeeds only for a positive length and a SHA-256 result of exactly digest.size() bytes. A
// negative length from a failed i2d call is refused here, so callers need no check of their own.
bool DigestOfDer(const unsigned char* der, int len, SignerPins::Digest& digest) {
  unsigned int size = 0;
  return len > 0 && EVP_Digest(der, static_cast<std::size_t>(len), digest.data(), &size, EVP_sha256(), nullptr) == 1 &&
         size == digest.size();
}

// i2d_PUBKEY allocates the DER buffer because der starts null. The buffer is freed whether hashing
// succeeds or not.
bool SpkiDigestOfKey(EVP_PKEY* key, SignerPins::Digest& digest) {
  unsigned char* der = nullptr;
  int len = i2d_PUBKEY(key, &der);
  bool ok = DigestOfDer(der, len, digest);
  OPENSSL_free(der);
  return ok;
}

}  // namespace

// A null certificate is refused. Only the certificate's SubjectPublicKeyInfo encoding is hashed,
// not the whole certificate.
bool SpkiDigestOf(X509* cert, SignerPins::Digest& digest) {
  if (!cert) return false;
  unsigned char* der = nullptr;
  int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  bool ok = DigestOfDer(der, len, digest);
  OPENSSL_free(der);
  return ok;
}

// Reads PEM blocks until PEM_read_bio fails. Certificate blocks ("TRUSTED CERTIFICATE" decoded
// with its auxiliary data) and "PUBLIC KEY" blocks add pins; other block types are skipped. found
// counts every block that yielded a digest, including ones Add drops as duplicates.
bool AddPinsFromPemFile(const std::string& path, SignerPins& pins, std::string& error) {
  BioPtr in(BIO_new_file(path.c_str(), "r"));
  if (!in) {
    error = "cannot read " + path;
    ERR_clear_error();
    return false;
  }
  std::size_t found = 0;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(in.get(), &name, &header, &data, &len) != 1) break;
    const std::string type = name;
    const unsigned char* p = data;
    SignerPins::Digest digest{};
    if (type == "CERTIFICATE" || type == "TRUSTED CERTIFICATE") {
      X509Ptr cert(type == "CERTIFICATE" ? d2i_X509(nullptr, &p, len) : d2i_X509_AUX(nullptr, &p, len));
      if (cert && SpkiDigestOf(cert.get(), digest)) {
        // X509_NAME_oneline cuts the subject text to fit this buffer.
        char subject[512];
        X509_NAME_oneline(X509_get_subject_name(cert.get()), subject, sizeof(subject));
        pins.Add(digest, subject);
        ++found;
      }
    } else if (type == "PUBLIC KEY") {
      KeyPtr key(d2i_PUBKEY(nullptr, &p, len));
      if (key && SpkiDigestOfKey(key.get(), digest)) {
        pins.Add(digest, "public key from " + path);
        ++found;
      }
    }
    // PEM_read_bio allocates these three buffers each round. They are freed here for every block
    // type, including skipped ones.
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();  // the end of the file reads as an error
  if (found == 0) {
    error = path + " holds no certificate or public key";
    return false;
  }
  return true;
}

}  // namespace zk
