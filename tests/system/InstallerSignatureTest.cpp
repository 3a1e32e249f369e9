// Signed installers: what verifies, what is refused, and that a refused installer never runs.
#include "system/InstallerSignature.h"

#include <gtest/gtest.h>
#include <openssl/cms.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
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
#include "system/ResourceBlock.h"
#include "system/SignerPins.h"

namespace {

using zk::SignatureStatus;
using zktest::CertOptions;
using zktest::TestPki;

// A certificate flagged as a CA, usable as an issuer in TestPki::Make.
CertOptions Ca() {
  CertOptions o;
  o.ca = true;
  return o;
}
// Defaults are code-signing usage with day offsets -1 and 30; the expired case passes -30 and -1,
// the not-yet-valid case 1 and 30.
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
  // A negative offset counts from the end: -15 on a 2000-byte file flips byte 1985. XOR with 0x5a
  // always changes the byte.
  std::size_t at = offset >= 0 ? static_cast<std::size_t>(offset) : data.size() - static_cast<std::size_t>(-offset);
  data[at] = static_cast<char>(data[at] ^ 0x5a);
  zktest::WriteFile(path, data, 0755);
}

// True when a folder named with the private-copy prefix remains, which would mean a run did not
// clean up after itself.
bool HasPrivateFolders(const std::string& folder) {
  for (auto& e : std::filesystem::directory_iterator(folder))
    if (e.path().filename().string().rfind(".zk-installer-", 0) == 0) return true;
  return false;
}

class InstallerSignatureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every path below is built under this folder, so an empty path would scatter files elsewhere.
    ASSERT_FALSE(dir_.path().empty());
    ::mkdir((dir_ / "empty").c_str(), 0700);
    ::mkdir((dir_ / "pki").c_str(), 0700);
    pki_ = std::make_unique<TestPki>(dir_ / "pki");
    // The root CA that every trusted chain in these tests ends at.
    root_ = pki_->Make("root", Ca());
    // Only the test root is trusted: the system store is replaced by an empty folder.
    ::setenv("SSL_CERT_FILE", pki_->Bundle("trusted.pem", {&root_}).c_str(), 1);
    ::setenv("SSL_CERT_DIR", (dir_ / "empty").c_str(), 1);
    // The test program carries no pin resource: it runs installers chaining to the test root only.
    ASSERT_TRUE(zk::AddPinsFromPemFile(root_.certPath, rootPin_, error_)) << error_;
    // Runs in this process go through these pins, so only chains holding the root's key are
    // started unless a test overrides them again.
    zk::OverrideInstallerSignerPins(rootPin_);
  }

  // An installer that, when run, records its arguments (one per line) in `marker`.
  std::string WriteInstaller(const std::string& name, const std::string& marker) {
    // The script writes to marker.part and then renames it, so the marker appears all at once and
    // its presence means the installer ran to the end.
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
  zk::SignerPins rootPin_;
  std::string error_;
};

TEST_F(InstallerSignatureTest, OnlyTrustedUnchangedCodeSigningInstallersRun) {
  // One certificate per way a signer can fail: wrong chain, wrong dates, wrong usage or a non-CA
  // issuer, next to the ones that should pass.
  TestPki::Cert good = pki_->Make("good", Leaf(), &root_);
  TestPki::Cert inter = pki_->Make("intermediate", Ca(), &root_);
  TestPki::Cert viaInter = pki_->Make("via-intermediate", Leaf(), &inter);
  TestPki::Cert otherRoot = pki_->Make("other-root", Ca());
  TestPki::Cert untrusted = pki_->Make("untrusted", Leaf(), &otherRoot);
  TestPki::Cert expired = pki_->Make("expired", Leaf("codeSigning", -30, -1), &root_);
  TestPki::Cert future = pki_->Make("future", Leaf("codeSigning", 1, 30), &root_);
  TestPki::Cert noEku = pki_->Make("no-eku", Leaf(""), &root_);
  TestPki::Cert serverAuth = pki_->Make("server-auth", Leaf("serverAuth"), &root_);
  // Code signing by its extended usage, but a key meant for encryption only (or also for signing).
  CertOptions enciphermentOnly = Leaf();
  enciphermentOnly.keyUsage = "keyEncipherment";
  TestPki::Cert encipherOnly = pki_->Make("key-encipherment-only", enciphermentOnly, &root_);
  CertOptions bothUsages = Leaf();
  bothUsages.keyUsage = "digitalSignature,keyEncipherment";
  TestPki::Cert signAndEncipher = pki_->Make("sign-and-encipher", bothUsages, &root_);
  // A leaf used as an issuer: the chain is complete but its middle is not a CA.
  TestPki::Cert leafAsIssuer = pki_->Make("leaf-as-issuer", Leaf(), &root_);
  TestPki::Cert fromLeaf = pki_->Make("from-leaf", Leaf(), &leafAsIssuer);
  // The intermediate must travel inside the signature as extra chain certificates, since the trust
  // store holds only the root.
  const std::string interChain = pki_->Bundle("inter-chain.pem", {&inter});
  const std::string leafChain = pki_->Bundle("leaf-chain.pem", {&leafAsIssuer});

  struct Case {
    const char* name;
    const TestPki::Cert* signer;  // null: left unsigned
    std::string chain;
    std::function<void(const std::string&)> mutate;
    bool valid;
  };
  // Tampering cases all start from the good signer, so only the change made after signing can
  // explain a refusal.
  const Case cases[] = {
      {"valid", &good, "", nullptr, true},
      {"valid-through-intermediate", &viaInter, interChain, nullptr, true},
      {"intermediate-missing", &viaInter, "", nullptr, false},
      {"untrusted-ca", &untrusted, "", nullptr, false},
      {"expired", &expired, "", nullptr, false},
      {"not-yet-valid", &future, "", nullptr, false},
      {"no-extended-key-usage", &noEku, "", nullptr, false},
      {"server-auth-only", &serverAuth, "", nullptr, false},
      {"key-encipherment-only", &encipherOnly, "", nullptr, false},
      {"signing-and-encipherment", &signAndEncipher, "", nullptr, true},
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
    // A null signer leaves the script unsigned, which must be reported as kUnsigned rather than as
    // some other failure.
    if (c.signer) {
      std::string error;
      ASSERT_TRUE(zk::SignInstaller(script, installer, c.signer->certPath, c.signer->keyPath, c.chain, error)) << error;
    } else {
      zktest::WriteFile(installer, zktest::ReadFile(script), 0755);
    }
    // The mutation runs after signing so that it alters the finished file, payload or trailer
    // alike.
    if (c.mutate) c.mutate(installer);

    std::string error;
    SignatureStatus status = zk::VerifyInstallerFile(installer, &rootPin_, error);
    EXPECT_EQ(status == SignatureStatus::kValid, c.valid) << zk::SignatureStatusName(status) << ": " << error;
    if (!c.signer) {
      EXPECT_EQ(status, SignatureStatus::kUnsigned);
    }

    // RunInstallerSilently returns true in every case here, refused or not, so whether the
    // installer ran is read from the marker.
    EXPECT_TRUE(RunInstallerSilently(zk::Utf8ToWide(installer), L"/opt/x/", L"/tmp/p"));
    EXPECT_EQ(zktest::Exists(marker), c.valid);
    // Checked after each case so a leftover private copy is tied to the case that made it.
    EXPECT_FALSE(HasPrivateFolders(dir_.path()));
  }
}

// Among chains the trust store accepts, only one holding a pinned key runs: a code-signing
// certificate from another trusted CA (anyone can buy one) is refused and never started.
TEST_F(InstallerSignatureTest, OnlyAChainHoldingAPinnedKeyRuns) {
  // A second root that the trust store also accepts, so chains to it pass the store but not the
  // pins.
  TestPki::Cert otherRoot = pki_->Make("other-trusted-root", Ca());
  ::setenv("SSL_CERT_FILE", pki_->Bundle("two-roots.pem", {&root_, &otherRoot}).c_str(), 1);
  TestPki::Cert inter = pki_->Make("intermediate", Ca(), &root_);
  TestPki::Cert direct = pki_->Make("direct", Leaf(), &root_);
  TestPki::Cert viaInter = pki_->Make("via-intermediate", Leaf(), &inter);
  TestPki::Cert stranger = pki_->Make("somebody-else", Leaf(), &otherRoot);
  const std::string interChain = pki_->Bundle("inter-chain.pem", {&inter});

  // Collects the key pins of the given certificates; the EXPECT inside reports a certificate that
  // yields no pin.
  auto pinsOf = [](std::initializer_list<const TestPki::Cert*> certs) {
    zk::SignerPins pins;
    std::string error;
    for (const TestPki::Cert* c : certs) EXPECT_TRUE(zk::AddPinsFromPemFile(c->certPath, pins, error)) << error;
    return pins;
  };
  struct Case {
    const char* name;
    zk::SignerPins pins;
    const TestPki::Cert* signer;
    std::string chain;
    bool runs;
  };
  // Rotation: with both roots pinned, a signer under the other root runs; with no pins at all,
  // nothing runs.
  const Case cases[] = {
      {"root-pinned", pinsOf({&root_}), &direct, "", true},
      {"root-pinned-via-intermediate", pinsOf({&root_}), &viaInter, interChain, true},
      {"trusted-but-unpinned-ca", pinsOf({&root_}), &stranger, "", false},
      {"intermediate-pinned", pinsOf({&inter}), &viaInter, interChain, true},
      {"intermediate-pinned-other-branch", pinsOf({&inter}), &direct, "", false},
      {"signer-key-pinned", pinsOf({&stranger}), &stranger, "", true},
      {"rotation-old-and-new", pinsOf({&otherRoot, &root_}), &stranger, "", true},
      {"no-pin-at-all", zk::SignerPins(), &direct, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string marker = dir_ / (std::string(c.name) + ".ran");
    const std::string installer = dir_ / (std::string(c.name) + ".installer");
    std::string error;
    ASSERT_TRUE(zk::SignInstaller(WriteInstaller(std::string(c.name) + ".src", marker), installer, c.signer->certPath,
                                  c.signer->keyPath, c.chain, error))
        << error;
    // Without pins (what a tool checks) every one of these chains is good.
    EXPECT_EQ(zk::VerifyInstallerFile(installer, nullptr, error), SignatureStatus::kValid) << error;
    // The same file is checked again with this case's pins; refusal must come back as kRejected,
    // not as a chain error.
    SignatureStatus status = zk::VerifyInstallerFile(installer, &c.pins, error);
    EXPECT_EQ(status, c.runs ? SignatureStatus::kValid : SignatureStatus::kRejected) << error;
    if (!c.runs) {
      // The error text differs for an empty pin list and for a chain that holds none of the pins.
      EXPECT_NE(error.find(c.pins.Empty() ? "no signing key is pinned" : "no pinned"), std::string::npos) << error;
    }

    // The run uses the overridden pins, not c.pins directly, so they are set here for each case.
    zk::OverrideInstallerSignerPins(c.pins);
    EXPECT_TRUE(RunInstallerSilently(zk::Utf8ToWide(installer), L"/opt/x/", L"/tmp/p"));
    EXPECT_EQ(zktest::Exists(marker), c.runs);
    EXPECT_FALSE(HasPrivateFolders(dir_.path()));
  }
}

// What a maker checks before publishing: would this built stub run this installer?
TEST_F(InstallerSignatureTest, ZksignAnswersWhetherAStubWouldRunAnInstaller) {
  const std::string zksign = std::string(ZK_BIN_DIR) + "/zksign";
  if (!zktest::Exists(zksign)) GTEST_SKIP() << "zksign not built";
  TestPki::Cert otherRoot = pki_->Make("other-trusted-root", Ca());
  ::setenv("SSL_CERT_FILE", pki_->Bundle("two-roots.pem", {&root_, &otherRoot}).c_str(), 1);
  TestPki::Cert ours = pki_->Make("ours", Leaf(), &root_);
  TestPki::Cert stranger = pki_->Make("somebody-else", Leaf(), &otherRoot);
  std::string error;
  const std::string payload = WriteInstaller("payload", dir_ / "never");
  ASSERT_TRUE(zk::SignInstaller(payload, dir_ / "ours.signed", ours.certPath, ours.keyPath, "", error)) << error;
  ASSERT_TRUE(zk::SignInstaller(payload, dir_ / "stranger.signed", stranger.certPath, stranger.keyPath, "", error));

  // The pin list as the build makes it, from a PEM file and a pin given as text.
  auto run = [&](const std::string& args) {
    // std::system returns a wait status: the exit code is taken only on a normal exit, and -1
    // stands for death by a signal.
    int rc = std::system((zksign + " " + args + " >/dev/null 2>&1").c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  };
  const std::string pinFile = dir_ / "pins.txt";
  // Writes the pin file from the root certificate; it must parse back into exactly one pin.
  ASSERT_EQ(run("--pins --out '" + pinFile + "' '" + root_.certPath + "'"), 0);
  zk::SignerPins pins;
  ASSERT_TRUE(zk::SignerPins::Parse(zktest::ReadFile(pinFile), pins, error)) << error;
  EXPECT_EQ(pins.Size(), 1u);
  // The root is named twice, once as a PEM file and once as its digest in hex, plus the other
  // root: two distinct keys, so two pins.
  EXPECT_EQ(run("--pins --out '" + (dir_ / "two.txt") + "' '" + root_.certPath + "' " +
                zk::DigestHex(pins.Digests()[0]) + " '" + otherRoot.certPath + "'"),
            0);
  ASSERT_TRUE(zk::SignerPins::Parse(zktest::ReadFile(dir_ / "two.txt"), pins, error));
  EXPECT_EQ(pins.Size(), 2u);  // the same key named twice is one pin
  // A PEM file that does not exist must give a non-zero exit.
  EXPECT_NE(run("--pins '" + (dir_ / "absent.pem") + "'"), 0);

  // Stubs: pinned to our root, pinned to nothing (no resource 107), and with a broken pin resource.
  auto makeStub = [&](const std::string& name, const std::string* pinText) {
    // The stub's pins are read from this serialized resource block at the end of the file; leaving
    // the pin entry out gives a stub with no pins.
    zk::ResourceBlock block;
    block.Set(zk::kResDomain, "demo");
    if (pinText) block.Set(zk::kResSignerPins, *pinText);
    zktest::WriteFile(dir_ / name, "\x7f" "ELF stand-in" + block.Serialize(), 0755);
    return dir_ / name;
  };
  const std::string pinText = zktest::ReadFile(pinFile);
  const std::string broken = "not a pin\n";
  const std::string pinned = makeStub("pinned-stub", &pinText);
  const std::string unpinned = makeStub("unpinned-stub", nullptr);
  const std::string malformed = makeStub("malformed-stub", &broken);

  // Exit 0 means the stub would run the file; each refusal below gives exactly 1.
  EXPECT_EQ(run("--verify '" + (dir_ / "ours.signed") + "' --stub '" + pinned + "'"), 0);
  EXPECT_EQ(run("--verify '" + (dir_ / "stranger.signed") + "' --stub '" + pinned + "'"), 1);
  EXPECT_EQ(run("--verify '" + (dir_ / "ours.signed") + "' --stub '" + unpinned + "'"), 1);
  EXPECT_EQ(run("--verify '" + (dir_ / "ours.signed") + "' --stub '" + malformed + "'"), 1);
  // The payload itself carries no signature, so even the pinned stub refuses it.
  EXPECT_EQ(run("--verify '" + payload + "' --stub '" + pinned + "'"), 1);
  // Without a stub only the signature and the chain are checked.
  EXPECT_EQ(run("--verify '" + (dir_ / "stranger.signed") + "'"), 0);
  // --stub with no file after it is a usage error and exits with 2, not 1.
  EXPECT_EQ(run("--verify '" + (dir_ / "ours.signed") + "' --stub"), 2);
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
  // Five arguments in a fixed order, one per line as printf writes them.
  EXPECT_EQ(zktest::ReadFile(marker),
            "/verysilent\n/zorkan_down\n/wait_run\n/path=/opt/My \"Apps\" $HOME/\n/progress=/w d/temp.progress\n");

  // The verified copy runs under its own name, with a fixed PATH, the locale and HOME and nothing
  // else of our environment.
  const std::string envMarker = dir_ / "env";
  zktest::WriteFile(dir_ / "env.src",
                    "#!/bin/sh\n{ echo \"argv0=$0\"; env; } > '" + envMarker + ".part' && mv '" + envMarker + ".part' '" +
                        envMarker + "'\n",
                    0755);
  ASSERT_TRUE(zk::SignInstaller(dir_ / "env.src", installer, good.certPath, good.keyPath, "", error)) << error;
  // Restores these variables when the test ends, so the planted values do not leak into later
  // tests.
  zktest::EnvGuard env{"ZK_PLANTED", "LD_LIBRARY_PATH", "LANG", "LC_MESSAGES", "HOME", "PATH"};
  ::setenv("ZK_PLANTED", "x", 1);
  ::setenv("LD_LIBRARY_PATH", "/nonexistent", 1);
  ::setenv("LANG", "de_DE.UTF-8", 1);
  ::setenv("LC_MESSAGES", "fr_FR.UTF-8", 1);
  ::setenv("HOME", "/home/someone", 1);
  ::setenv("PATH", (dir_.path() + ":/usr/bin:/bin").c_str(), 1);
  EXPECT_TRUE(RunInstallerSilently(zk::Utf8ToWide(installer), folder, progress));
  const std::string seen = zktest::ReadFile(envMarker);
  // The script runs from inside a private .zk-installer- folder in the installer's own folder,
  // under the installer's file name.
  EXPECT_NE(seen.find("argv0=" + dir_.path() + "/.zk-installer-"), std::string::npos) << seen;
  EXPECT_NE(seen.find("/zorkan-download.exe\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find(std::string("\n") + zk::kInstallerPath + "\n"), std::string::npos) << seen;
  for (const char* kept : {"LANG=de_DE.UTF-8\n", "LC_MESSAGES=fr_FR.UTF-8\n", "HOME=/home/someone\n"})
    EXPECT_NE(seen.find(kept), std::string::npos) << kept << seen;
  // SSL_CERT_FILE, set in SetUp, must be dropped too, along with the planted names and the
  // caller's PATH.
  for (const std::string& gone : {std::string("ZK_PLANTED"), std::string("LD_LIBRARY_PATH"),
                                  std::string("SSL_CERT_FILE"), "PATH=" + dir_.path()})
    EXPECT_EQ(seen.find(gone), std::string::npos) << gone << seen;

  // The copy that runs is the payload only, private, and gone once it is destroyed.
  zk::VerifiedInstallerCopy copy;
  // The copy is made on its own here to inspect what a run would start.
  ASSERT_EQ(zk::MakeVerifiedInstallerCopy(installer, rootPin_, copy, error), SignatureStatus::kValid) << error;
  struct stat st {};
  ASSERT_EQ(::stat(copy.Folder().c_str(), &st), 0);
  // Folder and file are mode 0700 exactly, with no other permission bits.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(copy.Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // The copy holds the script bytes alone: the signature block and trailer are stripped.
  EXPECT_EQ(zktest::ReadFile(copy.Path()), zktest::ReadFile(dir_ / "env.src"));
  const std::string folderPath = copy.Folder();
  // Remove deletes the whole private folder, not only the file.
  copy.Remove();
  EXPECT_FALSE(zktest::Exists(folderPath));
}

// Builds a signed file by the documented layout alone, with a chosen content digest.
std::string SignByHand(const std::string& payload, const TestPki::Cert& signer, const EVP_MD* digest) {
  BIO* data = BIO_new_mem_buf(payload.data(), static_cast<int>(payload.size()));
  // Binary keeps the payload bytes unconverted, detached keeps them out of the CMS structure, and
  // partial lets a signer with a chosen digest be added before CMS_final.
  const unsigned flags = CMS_BINARY | CMS_DETACHED | CMS_PARTIAL;
  CMS_ContentInfo* cms = CMS_sign(nullptr, nullptr, nullptr, nullptr, flags);
  CMS_add1_signer(cms, signer.cert.get(), signer.key.get(), digest, flags);
  CMS_final(cms, data, nullptr, flags);
  unsigned char* der = nullptr;
  // With der null, i2d allocates the buffer and returns its length; it is released with
  // OPENSSL_free below.
  int len = i2d_CMS_ContentInfo(cms, &der);
  std::string out = payload + std::string(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
  // The CMS length goes out as 8 bytes, least significant first: a 1200-byte block (0x4B0) is
  // written B0 04 00 00 00 00 00 00. So the file ends with payload, CMS, length, then the 8-byte
  // tag.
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
  // The same good signer signs each file; only the digest decides, and SHA-1 must be refused.
  const Case cases[] = {{"sha256", EVP_sha256(), true}, {"sha512", EVP_sha512(), true}, {"sha1", EVP_sha1(), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir_ / c.name;
    // A two-line script as payload, so a file that passed could also be started.
    zktest::WriteFile(file, SignByHand("#!/bin/sh\nexit 0\n", good, c.digest));
    std::string error;
    EXPECT_EQ(zk::VerifyInstallerFile(file, &rootPin_, error) == SignatureStatus::kValid, c.valid) << error;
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
  // The evil file is the evil payload followed by everything after the good payload in the signed
  // file, i.e. the good file's CMS block, length and tag.
  zktest::WriteFile(dir_ / "evil.signed", evilPayload + goodBytes.substr(goodPayload.size()), 0755);

  // Another process keeps replacing the installer while it is checked and run.
  const std::string installer = dir_ / "zorkan-download.exe";
  zktest::WriteFile(installer, goodBytes, 0755);
  std::atomic<bool> stop{false};
  // Hard link plus rename replaces the installer path in one step, so every open finds one
  // complete file, alternating between good and evil.
  std::thread swapper([&] {
    for (unsigned i = 0; !stop; ++i) {
      const std::string from = (i % 2 ? dir_ / "good.signed" : dir_ / "evil.signed");
      const std::string tmp = dir_ / "swap.tmp";
      ::unlink(tmp.c_str());
      if (::link(from.c_str(), tmp.c_str()) == 0) ::rename(tmp.c_str(), installer.c_str());
    }
  });
  // Keeps running for 1.5 seconds, or until the evil marker appears, to give the swaps many
  // chances to land between checking and starting.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  while (std::chrono::steady_clock::now() < until && !zktest::Exists(evilMarker))
    RunInstallerSilently(zk::Utf8ToWide(installer), L"/opt/", L"/tmp/p");
  stop = true;
  swapper.join();
  EXPECT_FALSE(zktest::Exists(evilMarker));
}

TEST_F(InstallerSignatureTest, MissingOrUnreadableInstallerIsReportedNotRun) {
  std::string error;
  // A missing file is an I/O error; running it still returns true and starts nothing.
  EXPECT_EQ(zk::VerifyInstallerFile(dir_ / "absent", &rootPin_, error), SignatureStatus::kIoError);
  EXPECT_TRUE(RunInstallerSilently(zk::Utf8ToWide(dir_ / "absent"), L"/opt/", L"/tmp/p"));
  // A folder is not an installer.
  EXPECT_NE(zk::VerifyInstallerFile(dir_.path(), &rootPin_, error), SignatureStatus::kValid);
  EXPECT_TRUE(RunInstallerSilently(zk::Utf8ToWide(dir_.path()), L"/opt/", L"/tmp/p"));
  // Correctly signed bytes that are no program: the start fails, the private copy is removed.
  TestPki::Cert good = pki_->Make("good", Leaf(), &root_);
  // 4096 identical bytes with no script header; the signature is valid, so the failure comes only
  // at start.
  zktest::WriteFile(dir_ / "garbage", std::string(4096, '\x17'));
  ASSERT_TRUE(zk::SignInstaller(dir_ / "garbage", dir_ / "garbage.signed", good.certPath, good.keyPath, "", error));
  EXPECT_TRUE(RunInstallerSilently(zk::Utf8ToWide(dir_ / "garbage.signed"), L"/opt/", L"/tmp/p"));
  EXPECT_FALSE(HasPrivateFolders(dir_.path()));
}

// How a run went, as the window needs it: only an installer that ran and exited with 0 succeeded.
TEST_F(InstallerSignatureTest, RunReportsTheInstallersOutcome) {
  TestPki::Cert good = pki_->Make("good", Leaf(), &root_);
  TestPki::Cert otherRoot = pki_->Make("other-root", Ca());
  TestPki::Cert unpinned = pki_->Make("unpinned", Leaf(), &otherRoot);
  std::string error;
  // Writes the script with mode 0755, signs it with the given certificate and returns the signed
  // file's path.
  auto sign = [&](const std::string& name, const std::string& content, const TestPki::Cert& by) {
    zktest::WriteFile(dir_ / (name + ".src"), content, 0755);
    const std::string out = dir_ / name;
    EXPECT_TRUE(zk::SignInstaller(dir_ / (name + ".src"), out, by.certPath, by.keyPath, "", error)) << error;
    return out;
  };
  const std::string marker = dir_ / "ran";
  struct Case {
    const char* name;
    std::string installer;
    InstallerOutcome outcome;
    bool runs;
  } cases[] = {
      {"exit 0", sign("ok", "#!/bin/sh\ntouch '" + marker + "'\nexit 0\n", good), InstallerOutcome::kSucceeded, true},
      {"exit 1", sign("fails", "#!/bin/sh\ntouch '" + marker + "'\nexit 1\n", good), InstallerOutcome::kFailed, true},
      {"killed", sign("killed", "#!/bin/sh\ntouch '" + marker + "'\nkill -9 $$\n", good), InstallerOutcome::kFailed,
       true},
      {"untrusted signer", sign("unpinned", "#!/bin/sh\ntouch '" + marker + "'\n", unpinned),
       InstallerOutcome::kNotTrusted, false},
      {"missing", dir_ / "absent", InstallerOutcome::kNotTrusted, false},
      {"no program", sign("garbage", std::string(4096, '\x17'), good), InstallerOutcome::kNotStarted, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(marker.c_str());
    EXPECT_EQ(RunInstallerForOutcome(zk::Utf8ToWide(c.installer), L"/opt/x/", L"/tmp/p"), c.outcome);
    EXPECT_EQ(zktest::Exists(marker), c.runs);
  }
  // Checked once, after all cases, including the two that never passed verification.
  EXPECT_FALSE(HasPrivateFolders(dir_.path()));
}

TEST_F(InstallerSignatureTest, SigningRefusesMismatchedKeyAndMissingFiles) {
  TestPki::Cert a = pki_->Make("a", Leaf(), &root_);
  TestPki::Cert b = pki_->Make("b", Leaf(), &root_);
  const std::string in = dir_ / "in";
  zktest::WriteFile(in, "payload");
  std::string error;
  // The certificate of a with the key of b must be refused, not just produce a signature that
  // fails later.
  EXPECT_FALSE(zk::SignInstaller(in, dir_ / "out1", a.certPath, b.keyPath, "", error));
  EXPECT_FALSE(zk::SignInstaller(dir_ / "nope", dir_ / "out2", a.certPath, a.keyPath, "", error));
  // A chain file that does not exist fails the signing instead of being skipped.
  EXPECT_FALSE(zk::SignInstaller(in, dir_ / "out3", a.certPath, a.keyPath, dir_ / "nope.pem", error));
  // None of the three failed attempts may leave its output file.
  EXPECT_FALSE(zktest::Exists(dir_ / "out1") || zktest::Exists(dir_ / "out2") || zktest::Exists(dir_ / "out3"));
  // A failed attempt leaves no temporary file behind.
  for (auto& e : std::filesystem::directory_iterator(dir_.path()))
    EXPECT_EQ(e.path().filename().string().rfind("out", 0), std::string::npos) << e.path();
}

}  // namespace
