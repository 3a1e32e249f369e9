// Throw-away certificates made at run time for the TLS tests and the demo service. Nothing here is
// ever committed: every key is generated fresh (EC P-256) into a folder the caller chooses.
//
//   zk::test::TestCa ca;
//   ca.Create(dir + "/ca");                                        // dir/ca.crt, dir/ca.key
//   zk::test::CertFiles srv;
//   ca.Issue(dir + "/srv", {"127.0.1.7"}, srv);                    // IP subjectAltName 127.0.1.7
//   ca.Issue(dir + "/old", {"127.0.1.7"}, old, -30, -1);           // expired yesterday
//   zk::test::WriteCaBundle(dir + "/bundle.pem", {ca.CertPath()});
//   setenv("SSL_CERT_FILE", (dir + "/bundle.pem").c_str(), 1);   // trust store of OpenSSL users
//
// Host names that parse as IPv4/IPv6 addresses become IP subjectAltNames, others DNS names.
// All functions return false on failure and print the OpenSSL error to stderr.
#pragma once

#include <string>
#include <vector>

namespace zk::test {

struct CertFiles {
  std::string certPath;  // PEM certificate (leaf only)
  std::string keyPath;   // PEM private key, unencrypted
};

class TestCa {
 public:
  TestCa();
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  // Makes a self-signed CA valid from yesterday for 10 years; writes <pathBase>.crt and .key.
  bool Create(const std::string& pathBase, const std::string& commonName = "Zorkan Test CA");
  const std::string& CertPath() const { return certPath_; }

  // Issues a server certificate for hosts (the first is also the common name), valid from
  // now + notBeforeDays to now + notAfterDays (days, may be negative). Writes <pathBase>.crt/.key.
  bool Issue(const std::string& pathBase, const std::vector<std::string>& hosts, CertFiles& out,
             int notBeforeDays = -1, int notAfterDays = 365) const;

 private:
  struct Impl;
  Impl* impl_;
  std::string certPath_;
};

// Concatenates the PEM files into one bundle (for SSL_CERT_FILE).
bool WriteCaBundle(const std::string& bundlePath, const std::vector<std::string>& pemFiles);

// Makes a fresh private folder under $TMPDIR (or /tmp) named prefix-XXXXXX; empty on failure. The
// folder and what it holds are removed when the process exits, if the test has not done so before.
std::string MakeTempFolder(const std::string& prefix);
// Removes a folder tree (errors ignored).
void RemoveTree(const std::string& path);

}  // namespace zk::test
