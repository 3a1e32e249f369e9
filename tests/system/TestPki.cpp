/*
 * Makes throw-away P-256 keys and X.509 v3 certificates with OpenSSL and writes each as a PEM
 * certificate file and an unencrypted PEM key file into the folder given to TestPki. Make signs a
 * certificate with its issuer's key, or with its own key when there is no issuer. Serial numbers
 * come from a counter kept per TestPki instance, so one instance never gives two certificates the
 * same serial. Bundle joins certificates already made into one PEM file. Failures that pass
 * through Check throw std::runtime_error with the message prefixed "test certificate: ".
 */
#include "TestPki.h"

#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>

namespace zktest {
namespace {

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

// Builds the extension from OpenSSL's configuration-string syntax. Because the context names both
// issuer and subject, "hash" and "keyid" can be computed from their keys. The nodb setting lets
// this run with no configuration database.
void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  Check(ext != nullptr, "extension");
  // X509_add_ext stores its own copy, so the local extension is freed after it.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

}  // namespace

TestPki::Cert TestPki::Make(const std::string& name, const CertOptions& options, const Cert* issuer) {
  Cert out;
  out.key.reset(EVP_EC_gen("P-256"), EVP_PKEY_free);
  Check(out.key != nullptr, "key");
  out.cert.reset(X509_new(), X509_free);
  X509* x = out.cert.get();
  // The version field counts from zero, so 2 means v3, which the extensions need.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial_++);
  // Days become seconds: the default -1 puts notBefore one day back, and 30 gives notAfter
  // 2,592,000 seconds ahead.
  X509_gmtime_adj(X509_getm_notBefore(x), options.notBeforeDays * 86400L);
  X509_gmtime_adj(X509_getm_notAfter(x), options.notAfterDays * 86400L);
  X509_set_pubkey(x, out.key.get());
  X509_NAME* subject = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(name.c_str()), -1,
                             -1, 0);
  // A self-signed certificate is its own issuer, so its issuer name equals its subject name.
  X509* issuerCert = issuer ? issuer->cert.get() : x;
  X509_set_issuer_name(x, X509_get_subject_name(issuerCert));
  AddExt(x, issuerCert, NID_subject_key_identifier, "hash");
  if (issuer) AddExt(x, issuerCert, NID_authority_key_identifier, "keyid");
  if (options.ca) {
    AddExt(x, issuerCert, NID_basic_constraints, "critical,CA:TRUE");
    // With an empty keyUsage a CA gets "critical,keyCertSign,cRLSign".
    AddExt(x, issuerCert, NID_key_usage,
           "critical," + (options.keyUsage.empty() ? std::string("keyCertSign,cRLSign") : options.keyUsage));
  } else {
    AddExt(x, issuerCert, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(x, issuerCert, NID_key_usage,
           "critical," + (options.keyUsage.empty() ? std::string("digitalSignature") : options.keyUsage));
  }
  if (!options.extKeyUsage.empty()) AddExt(x, issuerCert, NID_ext_key_usage, options.extKeyUsage);
  Check(X509_sign(x, issuer ? issuer->key.get() : out.key.get(), EVP_sha256()) > 0, "sign");

  // For the name "root" the files are folder_/root.pem and folder_/root.key, so an earlier
  // certificate with the same name is overwritten.
  out.certPath = folder_ + "/" + name + ".pem";
  out.keyPath = folder_ + "/" + name + ".key";
  FILE* f = std::fopen(out.certPath.c_str(), "w");
  Check(f && PEM_write_X509(f, x) == 1, "write certificate");
  std::fclose(f);
  f = std::fopen(out.keyPath.c_str(), "w");
  Check(f && PEM_write_PrivateKey(f, out.key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1, "write key");
  std::fclose(f);
  return out;
}

std::string TestPki::Bundle(const std::string& fileName, std::initializer_list<const Cert*> certs) {
  const std::string path = folder_ + "/" + fileName;
  FILE* f = std::fopen(path.c_str(), "w");
  Check(f != nullptr, "bundle");
  // Certificates are written in the order given.
  for (const Cert* c : certs) PEM_write_X509(f, c->cert.get());
  std::fclose(f);
  return path;
}

}  // namespace zktest
