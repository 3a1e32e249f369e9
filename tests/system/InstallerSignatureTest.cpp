// Signed installers: what verifies, what is refused, and that a refused installer never runs.
#include "system/InstallerSignature.h"

#include <gtest/gtest.h>
#include <openssl/cms.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "ProcessTestUtil.h"
#include "TestPki.h"
#include "base/TextConvert.h"
#include "system/ProcessServices.h"

namespace {

using zk::SignatureStatus;
using zktest::CertOptions;
using zktest::TestPki;

CertOptions Ca() {
  CertOptions o;
  o.ca = true;
  return o;
}
CertOptions Leaf(const std::string& eku = "codeSigning", long notBefore = -1, long notAfter = 30) {
  CertOptions o;
  o.extKeyUsage = eku;
  o.notBeforeDays = notBefore;
  o.notAfterDays = notAfter;
  return o;
}

// Flips one byte of a file at `offset` (negative: from the end).
void FlipByte(const std::string& path, long offset) {
  std::string data = zktest::ReadFile(path);
  std::size_t at = offset >= 0 ? static_cast<std::size_t>(offset) : data.size() - static_cast<std::size_t>(-offset);
  data[at] = static_cast<char>(data[at] ^ 0x5a);
  zktest::WriteFile(path, data, 0755);
}

bool HasPrivateFolders(const std::string& folder) {
  for (auto& e : std::filesystem::directory_iterator(folder))
    if (e.path().filename().string().rfind(".zk-installer-", 0) == 0) return true;
  return false;
}

class InstallerSignatureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    ::mkdir((dir_ / "empty").c_str(), 0700);
    ::mkdir((dir_ / "pki").c_str(), 0700);
    pki_ = std::make_unique<TestPki>(dir_ / "pki");
    root_ = pki_->Make("root", Ca());
    // Only the test root is trusted: the system store is replaced by an empty folder.
    ::setenv("SSL_CERT_FILE", pki_->Bundle("trusted.pem", {&root_}).c_str(), 1);
    ::setenv("SSL_CERT_DIR", (dir_ / "empty").c_str(), 1);
  }

  // An installer that, when run, records its arguments (one per line) in `marker`.
  std::string WriteInstaller(const std::string& name, const std::string& marker) {
    const std::string path = dir_ / name;
    zktest::WriteFile(path,
                      "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + marker + ".part' && mv '" + marker + ".part' '" +
                          marker + "'\n",
                      0755);
    return path;
  }

  zktest::TempDir dir_{"zk-signature"};
  std::unique_ptr<TestPki> pki_;
  TestPki::Cert root_;
};

TEST_F(InstallerSignatureTest, OnlyTrustedUnchangedCodeSigningInstallersRun) {
  TestPki::Cert good = pki_->Make("good", Leaf(), &root_);
  TestPki::Cert inter = pki_->Make("intermediate", Ca(), &root_);
  TestPki::Cert viaInter = pki_->Make("via-intermediate", Leaf(), &inter);
  TestPki::Cert otherRoot = pki_->Make("other-root", Ca());
  TestPki::Cert untrusted = pki_->Make("untrusted", Leaf(), &otherRoot);
  TestPki::Cert expired = pki_->Make("expired", Leaf("codeSigning", -30, -1), &root_);
  TestPki::Cert future = pki_->Make("future", Leaf("codeSigning", 1, 30), &root_);
  TestPki::Cert noEku = pki_->Make("no-eku", Leaf(""), &root_);
  TestPki::Cert serverAuth = pki_->Make("server-auth", Leaf("serverAuth"), &root_);
  // A leaf used as an issuer: the chain is complete but its middle is not a CA.
  TestPki::Cert leafAsIssuer = pki_->Make("leaf-as-issuer", Leaf(), &root_);
  TestPki::Cert fromLeaf = pki_->Make("from-leaf", Leaf(), &leafAsIssuer);
  const std::string interChain = pki_->Bundle("inter-chain.pem", {&inter});
  const std::string leafChain = pki_->Bundle("leaf-chain.pem", {&leafAsIssuer});

  struct Case {
    const char* name;
    const TestPki::Cert* signer;  // null: left unsigned
    std::string chain;
    std::function<void(const std::string&)> mutate;
    bool valid;
  };
  const Case cases[] = {
      {"valid", &good, "", nullptr, true},
      {"valid-through-intermediate", &viaInter, interChain, nullptr, true},
      {"intermediate-missing", &viaInter, "", nullptr, false},
      {"untrusted-ca", &untrusted, "", nullptr, false},
      {"expired", &expired, "", nullptr, false},
      {"not-yet-valid", &future, "", nullptr, false},
      {"no-extended-key-usage", &noEku, "", nullptr, false},
      {"server-auth-only", &serverAuth, "", nullptr, false},
      {"issuer-not-a-ca", &fromLeaf, leafChain, nullptr, false},
      {"unsigned", nullptr, "", nullptr, false},
      {"first-byte-changed", &good, "", [](const std::string& p) { FlipByte(p, 0); }, false},
      {"middle-byte-changed", &good, "", [](const std::string& p) { FlipByte(p, 30); }, false},
      {"signature-byte-changed", &good, "", [](const std::string& p) { FlipByte(p, -100); }, false},
      {"trailer-length-changed", &good, "", [](const std::string& p) { FlipByte(p, -15); }, false},
      {"bytes-appended", &good, "",
       [](const std::string& p) { zktest::WriteFile(p, zktest::ReadFile(p) + "#", 0755); }, false},
      {"payload-truncated", &good, "",
       [](const std::string& p) {
         std::string d = zktest::ReadFile(p);
         zktest::WriteFile(p, d.substr(1), 0755);
       },
       false},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string marker = dir_ / (std::string(c.name) + ".ran");
    const std::string script = WriteInstaller(std::string(c.name) + ".src", marker);
    const std::string installer = dir_ / (std::string(c.name) + ".installer");
    if (c.signer) {
      std::string error;
      ASSERT_TRUE(zk::SignInstaller(script, installer, c.signer->certPath, c.signer->keyPath, c.chain, error)) << error;
    } else {
      zktest::WriteFile(installer, zktest::ReadFile(script), 0755);
    }
    if (c.mutate) c.mutate(installer);

    std::string error;
    SignatureStatus status = zk::VerifyInstallerFile(installer, error);
    EXPECT_EQ(status == SignatureStatus::kValid, c.valid) << zk::SignatureStatusName(status) << ": " << error;
    if (!c.signer) {
      EXPECT_EQ(status, SignatureStatus::kUnsigned);
    }

    EXPECT_TRUE(RunInstallerSilently(zk::Utf8ToWide(installer), L"/opt/x/", L"/tmp/p"));
    EXPECT_EQ(zktest::Exists(marker), c.valid);
    EXPECT_FALSE(HasPrivateFolders(dir_.path()));
  }
}

TEST_F(InstallerSignatureTest, InstallerGetsExactArgumentsAndRunsFromAVerifiedCopy) {
  TestPki::Cert good = pki_->Make("good", Leaf(), &root_);
  const std::string marker = dir_ / "args";
  const std::string installer = dir_ / "zorkan-download.exe";
  std::string error;
  ASSERT_TRUE(zk::SignInstaller(WriteInstaller("src", marker), installer, good.certPath, good.keyPath, "", error));

  // Values reach the installer untouched: no shell, no quoting, no expansion.
  const std::wstring folder = L"/opt/My \"Apps\" $HOME/";
  const std::wstring progress = L"/w d/temp.progress";
  EXPECT_TRUE(RunInstallerSilently(zk::Utf8ToWide(installer), folder, progress));
  EXPECT_EQ(zktest::ReadFile(marker),
            "/verysilent\n/zorkan_down\n/wait_run\n/path=/opt/My \"Apps\" $HOME/\n/progress=/w d/temp.progress\n");

  // The copy that runs is the payload only, private, and gone once it is destroyed.
  zk::VerifiedInstallerCopy copy;
  ASSERT_EQ(zk::MakeVerifiedInstallerCopy(installer, copy, error), SignatureStatus::kValid) << error;
  struct stat st {};
  ASSERT_EQ(::stat(copy.Folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(copy.Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(zktest::ReadFile(copy.Path()), zktest::ReadFile(dir_ / "src"));
  const std::string folderPath = copy.Folder();
  copy.Remove();
  EXPECT_FALSE(zktest::Exists(folderPath));
}

// Builds a signed file by the documented layout alone, with a chosen content digest.
std::string SignByHand(const std::string& payload, const TestPki::Cert& signer, const EVP_MD* digest) {
  BIO* data = BIO_new_mem_buf(payload.data(), static_cast<int>(payload.size()));
  const unsigned flags = CMS_BINARY | CMS_DETACHED | CMS_PARTIAL;
  CMS_ContentInfo* cms = CMS_sign(nullptr, nullptr, nullptr, nullptr, flags);
  CMS_add1_signer(cms, signer.cert.get(), signer.key.get(), digest, flags);
  CMS_final(cms, data, nullptr, flags);
  unsigned char* der = nullptr;
  int len = i2d_CMS_ContentInfo(cms, &der);
  std::string out = payload + std::string(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
  for (int i = 0; i < 8; ++i) out += static_cast<char>((static_cast<std::uint64_t>(len) >> (8 * i)) & 0xff);
  out += "ZKCMSIG1";
  OPENSSL_free(der);
  CMS_ContentInfo_free(cms);
  BIO_free(data);
  return out;
}

TEST_F(InstallerSignatureTest, LayoutIsAsDocumentedAndWeakDigestsAreRefused) {
  TestPki::Cert good = pki_->Make("good", Leaf(), &root_);
  struct Case {
    const char* name;
    const EVP_MD* digest;
    bool valid;
  };
  const Case cases[] = {{"sha256", EVP_sha256(), true}, {"sha512", EVP_sha512(), true}, {"sha1", EVP_sha1(), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir_ / c.name;
    zktest::WriteFile(file, SignByHand("#!/bin/sh\nexit 0\n", good, c.digest));
    std::string error;
    EXPECT_EQ(zk::VerifyInstallerFile(file, error) == SignatureStatus::kValid, c.valid) << error;
  }
}

TEST_F(InstallerSignatureTest, FileSwappedDuringTheRunNeverRunsTheUnsignedBytes) {
  TestPki::Cert good = pki_->Make("good", Leaf(), &root_);
  const std::string goodMarker = dir_ / "good.ran";
  const std::string evilMarker = dir_ / "evil.ran";
  std::string error;
  ASSERT_TRUE(zk::SignInstaller(WriteInstaller("good.src", goodMarker), dir_ / "good.signed", good.certPath,
                                good.keyPath, "", error));
  // The evil file keeps the good file's signature block, so it even looks signed.
  const std::string goodBytes = zktest::ReadFile(dir_ / "good.signed");
  const std::string goodPayload = zktest::ReadFile(dir_ / "good.src");
  const std::string evilPayload = zktest::ReadFile(WriteInstaller("evil.src", evilMarker));
  zktest::WriteFile(dir_ / "evil.signed", evilPayload + goodBytes.substr(goodPayload.size()), 0755);

  // Another process keeps replacing the installer while it is checked and run.
  const std::string installer = dir_ / "zorkan-download.exe";
  zktest::WriteFile(installer, goodBytes, 0755);
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    for (unsigned i = 0; !stop; ++i) {
      const std::string from = (i % 2 ? dir_ / "good.signed" : dir_ / "evil.signed");
      const std::string tmp = dir_ / "swap.tmp";
      ::unlink(tmp.c_str());
      if (::link(from.c_str(), tmp.c_str()) == 0) ::rename(tmp.c_str(), installer.c_str());
    }
  });
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  while (std::chrono::steady_clock::now() < until && !zktest::Exists(evilMarker))
    RunInstallerSilently(zk::Utf8ToWide(installer), L"/opt/", L"/tmp/p");
  stop = true;
  swapper.join();
  EXPECT_FALSE(zktest::Exists(evilMarker));
}

TEST_F(InstallerSignatureTest, MissingOrUnreadableInstallerIsReportedNotRun) {
  std::string error;
  EXPECT_EQ(zk::VerifyInstallerFile(dir_ / "absent", error), SignatureStatus::kIoError);
  EXPECT_TRUE(RunInstallerSilently(zk::Utf8ToWide(dir_ / "absent"), L"/opt/", L"/tmp/p"));
  // A folder is not an installer.
  EXPECT_NE(zk::VerifyInstallerFile(dir_.path(), error), SignatureStatus::kValid);
  EXPECT_TRUE(RunInstallerSilently(zk::Utf8ToWide(dir_.path()), L"/opt/", L"/tmp/p"));
  // Correctly signed bytes that are no program: the start fails, the private copy is removed.
  TestPki::Cert good = pki_->Make("good", Leaf(), &root_);
  zktest::WriteFile(dir_ / "garbage", std::string(4096, '\x17'));
  ASSERT_TRUE(zk::SignInstaller(dir_ / "garbage", dir_ / "garbage.signed", good.certPath, good.keyPath, "", error));
  EXPECT_TRUE(RunInstallerSilently(zk::Utf8ToWide(dir_ / "garbage.signed"), L"/opt/", L"/tmp/p"));
  EXPECT_FALSE(HasPrivateFolders(dir_.path()));
}

TEST_F(InstallerSignatureTest, SigningRefusesMismatchedKeyAndMissingFiles) {
  TestPki::Cert a = pki_->Make("a", Leaf(), &root_);
  TestPki::Cert b = pki_->Make("b", Leaf(), &root_);
  const std::string in = dir_ / "in";
  zktest::WriteFile(in, "payload");
  std::string error;
  EXPECT_FALSE(zk::SignInstaller(in, dir_ / "out1", a.certPath, b.keyPath, "", error));
  EXPECT_FALSE(zk::SignInstaller(dir_ / "nope", dir_ / "out2", a.certPath, a.keyPath, "", error));
  EXPECT_FALSE(zk::SignInstaller(in, dir_ / "out3", a.certPath, a.keyPath, dir_ / "nope.pem", error));
  EXPECT_FALSE(zktest::Exists(dir_ / "out1") || zktest::Exists(dir_ / "out2") || zktest::Exists(dir_ / "out3"));
  // A failed attempt leaves no temporary file behind.
  for (auto& e : std::filesystem::directory_iterator(dir_.path()))
    EXPECT_EQ(e.path().filename().string().rfind("out", 0), std::string::npos) << e.path();
}

}  // namespace

TEST(InstallerArguments, BuiltInOrderWithValuesExactlyAsPassed) {
  struct Case {
    std::wstring installer, folder, progress;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {L"/opt/zorkan_down/zkstub/zorkan-download.exe", L"/opt/", L"/opt/zorkan_down/zkstub/temp.progress",
       {"/opt/zorkan_down/zkstub/zorkan-download.exe", "/verysilent", "/zorkan_down", "/wait_run", "/path=/opt/",
        "/progress=/opt/zorkan_down/zkstub/temp.progress"}},
      {L"/i", L"/home/a b/Ünïcode \"q\"/", L"", {"/i", "/verysilent", "/zorkan_down", "/wait_run",
                                                  "/path=/home/a b/Ünïcode \"q\"/", "/progress="}},
  };
  for (const Case& c : cases) EXPECT_EQ(BuildInstallerArguments(c.installer, c.folder, c.progress), c.expected);
}
