/*
 * Creates throw-away TLS material with OpenSSL: NewCert builds an unsigned certificate around a
 * fresh EC P-256 key, TestCa::Create makes it a self-signed CA and keeps its key and certificate
 * in Impl, and TestCa::Issue signs server certificates with that kept key. Create must succeed
 * before Issue, which otherwise returns false. WritePair writes every certificate and key as PEM,
 * and WriteCaBundle concatenates PEM files into one bundle. MakeTempFolder records each folder it
 * creates in one process-wide list, and an exit handler removes those folders.
 */
#include "support/server/TestCerts.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <vector>

#include "base/UniqueHandle.h"

namespace zk::test {

namespace {

using PkeyPtr = zk::UniqueHandle<EVP_PKEY*, zk::FnDeleter<void(EVP_PKEY*), &EVP_PKEY_free>>;
using X509Ptr = zk::UniqueHandle<X509*, zk::FnDeleter<void(X509*), &X509_free>>;
using FilePtr = zk::UniqueHandle<FILE*, zk::FnDeleter<int(FILE*), &fclose>>;

// Prints and empties OpenSSL's error queue, then returns false so that callers can end with
// `return Fail(...)`.
bool Fail(const char* what) {
  std::fprintf(stderr, "TestCerts: %s failed:", what);
  ERR_print_errors_fp(stderr);
  std::fprintf(stderr, "\n");
  return false;
}

bool IsIpAddress(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Setting both issuer and subject in the context lets values such as "hash" (subject key
// identifier) be worked out from the certificates. The built extension is freed here whether or
// not it was added.
bool AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// Both FILE handles close when they go out of scope. The key is written without a cipher, so it is
// unencrypted. If writing the certificate fails, no key file is written.
bool WritePair(const std::string& pathBase, X509* cert, EVP_PKEY* key) {
  FilePtr c(std::fopen((pathBase + ".crt").c_str(), "wb"));
  if (!c || PEM_write_X509(c.get(), cert) != 1) return Fail("writing the certificate");
  FilePtr k(std::fopen((pathBase + ".key").c_str(), "wb"));
  if (!k || PEM_write_PrivateKey(k.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return Fail("writing the key");
  return true;
}

// A certificate shell: random serial, subject CN, validity in days from now, public key.
X509Ptr NewCert(EVP_PKEY* key, const std::string& cn, int fromDays, int toDays) {
  X509Ptr cert(X509_new());
  if (!cert) return {};
  // X.509 versions count from 0, so 2 means v3, which the extensions need.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the 16-byte serial positive when it is read as a DER integer.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Offsets are in seconds, computed in long: fromDays -1 gives notBefore = now - 86400.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), static_cast<long>(fromDays) * 86400);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(toDays) * 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Zorkan Tests"), -1,
                             -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                             -1, 0);
  return cert;
}

}  // namespace

struct TestCa::Impl {
  PkeyPtr key;
  X509Ptr cert;
};

TestCa::TestCa() : impl_(new Impl) {}
TestCa::~TestCa() { delete impl_; }

bool TestCa::Create(const std::string& pathBase, const std::string& commonName) {
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return Fail("CA key generation");
  X509Ptr cert = NewCert(key.get(), commonName, -1, 3650);
  if (!cert) return Fail("CA certificate");
  // Self-signed: the issuer is the CA's own subject, which is why the same certificate is passed
  // as both issuer and subject below.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  if (!AddExtension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !AddExtension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !AddExtension(cert.get(), cert.get(), NID_subject_key_identifier, "hash"))
    return Fail("CA extensions");
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return Fail("CA signing");
  if (!WritePair(pathBase, cert.get(), key.get())) return false;
  // The key and certificate are kept only after both files are written, so a failed Create leaves
  // impl_ as it was.
  impl_->key = std::move(key);
  impl_->cert = std::move(cert);
  certPath_ = pathBase + ".crt";
  return true;
}

bool TestCa::Issue(const std::string& pathBase, const std::vector<std::string>& hosts, CertFiles& out,
                   int notBeforeDays, int notAfterDays) const {
  // The first host becomes the common name, so an empty list is refused, as is a CA that was never
  // created.
  if (!impl_->cert || hosts.empty()) return false;
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return Fail("server key generation");
  X509Ptr cert = NewCert(key.get(), hosts.front(), notBeforeDays, notAfterDays);
  if (!cert) return Fail("server certificate");
  X509_set_issuer_name(cert.get(), X509_get_subject_name(impl_->cert.get()));
  std::string san;
  for (const auto& h : hosts) {
    if (!san.empty()) san += ",";
    san += (IsIpAddress(h) ? "IP:" : "DNS:") + h;
  }
  if (!AddExtension(cert.get(), impl_->cert.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !AddExtension(cert.get(), impl_->cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment") ||
      !AddExtension(cert.get(), impl_->cert.get(), NID_ext_key_usage, "serverAuth") ||
      !AddExtension(cert.get(), impl_->cert.get(), NID_subject_alt_name, san))
    return Fail("server extensions");
  // The certificate is signed with the CA's key, but the leaf's own key is what gets written to
  // <pathBase>.key.
  if (X509_sign(cert.get(), impl_->key.get(), EVP_sha256()) == 0) return Fail("server signing");
  if (!WritePair(pathBase, cert.get(), key.get())) return false;
  out.certPath = pathBase + ".crt";
  out.keyPath = pathBase + ".key";
  return true;
}

// The bundle is truncated first. If an input cannot be opened, the function returns false and the
// files before it stay in the bundle. An empty list gives an empty file.
bool WriteCaBundle(const std::string& bundlePath, const std::vector<std::string>& pemFiles) {
  std::ofstream out(bundlePath, std::ios::binary | std::ios::trunc);
  for (const auto& f : pemFiles) {
    std::ifstream in(f, std::ios::binary);
    if (!in) return false;
    out << in.rdbuf();
  }
  return static_cast<bool>(out);
}

namespace {

// Folders made by MakeTempFolder, removed when the process that made them exits (a forked child
// that exits runs the same handlers: it leaves them alone).
struct MadeFolders {
  std::mutex mu;
  std::vector<std::string> paths;
  // The pid of the process that first called Made(); a forked child inherits the list but has a
  // different pid.
  pid_t owner = getpid();
};

// Made() is created once, and the handler is registered on that first call; the captureless lambda
// converts to the function pointer that atexit needs. Inside the handler, Made() returns the same
// leaked object.
MadeFolders& Made() {
  static MadeFolders* made = [] {
    auto* m = new MadeFolders;  // never destroyed: the exit handler below may run after statics go
    std::atexit([] {
      MadeFolders& f = Made();
      if (getpid() != f.owner) return;
      std::lock_guard<std::mutex> lock(f.mu);
      for (const auto& p : f.paths) RemoveTree(p);
    });
    return m;
  }();
  return *made;
}

}  // namespace

// An empty TMPDIR counts as unset. mkdtemp replaces the six X's in place and creates the folder
// for the owner only: prefix "tls" gives something like "/tmp/tls-k3Pz9Q". The path is recorded
// only when creation succeeded.
std::string MakeTempFolder(const std::string& prefix) {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
  if (!mkdtemp(tmpl.data())) return {};
  MadeFolders& made = Made();
  std::lock_guard<std::mutex> lock(made.mu);
  made.paths.push_back(tmpl);
  return tmpl;
}

// The error_code overload does not throw, and a path that does not exist is not an error.
void RemoveTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

}  // namespace zk::test
