// Authenticode installers on Windows: copies of one small program signed at build time (bin/signing,
// tests/CMakeLists.txt) by the demo signer, by another signer under the demo CA, by a signer whose
// certificate is not for code signing, by a signer under a CA nobody trusts and by a self-signed
// signer. The demo CA is made a trusted root in the CurrentUser Root store of this build tree's own
// Wine prefix and stays there: test programs running at the same time share the prefix, and taking
// it out under another's feet would fail that one.
#include <windows.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/FileUtil.h"
#include "base/TextConvert.h"
#include "support/TestFiles.h"
#include "support/server/TestCerts.h"
#include "system/InstallerSignature.h"
#include "system/ProcessServices.h"
#include "system/SignerPins.h"

namespace {

namespace fs = std::filesystem;

std::string Fixture(const std::string& name) { return zk::ProgramFolder() + "\\signing\\" + name; }

zk::SignerPins::Digest PinOf(const std::string& name) {
  zk::SignerPins pins;
  std::string error;
  EXPECT_TRUE(zk::SignerPins::Parse(zk::test::ReadAll(fs::u8path(Fixture(name + ".pin"))), pins, error)) << error;
  return pins.Empty() ? zk::SignerPins::Digest{} : pins.Digests()[0];
}

zk::SignerPins Pins(std::initializer_list<const char*> names) {
  zk::SignerPins pins;
  for (const char* name : names) pins.Add(PinOf(name));
  return pins;
}

constexpr DWORD kRootLocation = CERT_SYSTEM_STORE_CURRENT_USER;  // Wine's chain engine trusts it

class InstallerSignatureOnWindows : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string pem = zk::test::ReadAll(fs::u8path(Fixture("ca.pem")));
    DWORD size = 0;
    std::vector<BYTE> der;
    if (CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr)) {
      der.resize(size);
      CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr, nullptr);
    }
    PCCERT_CONTEXT ca = der.empty() ? nullptr : CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), size);
    // Written to the registry when the store is committed (a context kept from it would hold it open).
    HCERTSTORE root = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, kRootLocation, L"Root");
    added_ = root && ca && CertAddCertificateContextToStore(root, ca, CERT_STORE_ADD_USE_EXISTING, nullptr) &&
             CertControlStore(root, 0, CERT_STORE_CTRL_COMMIT, nullptr);
    if (root) CertCloseStore(root, 0);
    if (ca) CertFreeCertificateContext(ca);
  }
  void SetUp() override { ASSERT_TRUE(added_) << "the demo CA could not be made a trusted root"; }

  static bool added_;
};
bool InstallerSignatureOnWindows::added_ = false;

TEST_F(InstallerSignatureOnWindows, OnlyATrustedCodeSigningChainWithAPinnedKeyPasses) {
  const std::string folder = zk::test::MakeTempFolder("zk-authenticode");
  // The good file with one byte of its code changed after signing.
  const std::string good = zk::ProgramFolder() + "\\zk_signed_driver.exe";
  std::string bytes = zk::test::ReadAll(fs::u8path(good));
  ASSERT_GT(bytes.size(), 0x500u);
  bytes[0x480] = static_cast<char>(bytes[0x480] ^ 0x5a);
  const std::string tampered = folder + "\\tampered.exe";
  zk::test::WriteAll(fs::u8path(tampered), bytes);
  zk::test::WriteAll(fs::u8path(folder + "\\text.exe"), "not a program");

  struct Case {
    const char* what;
    std::string file;
    zk::SignerPins pins;
    zk::SignatureStatus status;
  } cases[] = {
      {"demo signer, CA pinned", good, Pins({"ca"}), zk::SignatureStatus::kValid},
      {"demo signer, itself pinned", good, Pins({"signer"}), zk::SignatureStatus::kValid},
      {"demo signer, nothing pinned", good, zk::SignerPins(), zk::SignatureStatus::kRejected},
      {"demo signer, other keys pinned", good, Pins({"other", "untrusted-ca"}), zk::SignatureStatus::kRejected},
      {"another signer under the CA, CA pinned", Fixture("other.exe"), Pins({"ca"}), zk::SignatureStatus::kValid},
      {"another signer under the CA, unpinned", Fixture("other.exe"), Pins({"signer"}), zk::SignatureStatus::kRejected},
      {"not for code signing", Fixture("nousage.exe"), Pins({"ca"}), zk::SignatureStatus::kRejected},
      {"untrusted CA, pinned", Fixture("untrusted.exe"), Pins({"untrusted-ca", "untrusted"}),
       zk::SignatureStatus::kRejected},
      {"self-signed, pinned", Fixture("selfsigned.exe"), Pins({"selfsigned"}), zk::SignatureStatus::kRejected},
      {"tampered after signing", tampered, Pins({"ca"}), zk::SignatureStatus::kRejected},
      {"unsigned program", zk::ProgramFolder() + "\\zk_process_driver.exe", Pins({"ca"}),
       zk::SignatureStatus::kUnsigned},
      {"not a program", folder + "\\text.exe", Pins({"ca"}), zk::SignatureStatus::kUnsigned},
      {"missing", folder + "\\missing.exe", Pins({"ca"}), zk::SignatureStatus::kIoError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error, signer;
    const zk::SignatureStatus status = zk::VerifyInstallerFile(c.file, &c.pins, error, &signer);
    EXPECT_EQ(zk::SignatureStatusName(status), std::string(zk::SignatureStatusName(c.status))) << error;
    if (status == zk::SignatureStatus::kValid) {
      EXPECT_NE(signer.find("Zorkan Demo"), std::string::npos) << signer;
    } else {
      EXPECT_FALSE(error.empty());
    }
    // The copy to run is made only of what passes, and only then left behind.
    zk::VerifiedInstallerCopy copy;
    EXPECT_EQ(zk::MakeVerifiedInstallerCopy(c.file, c.pins, copy, error), c.status == zk::SignatureStatus::kValid
                                                                              ? zk::SignatureStatus::kValid
                                                                              : status)
        << error;
    EXPECT_EQ(copy.Path().empty(), status != zk::SignatureStatus::kValid);
  }
  // Untrusted and self-signed signers are refused for their chain, whatever is pinned.
  std::string error;
  zk::SignerPins all = Pins({"untrusted-ca", "untrusted", "selfsigned", "ca"});
  EXPECT_EQ(zk::VerifyInstallerFile(Fixture("untrusted.exe"), &all, error), zk::SignatureStatus::kRejected);
  EXPECT_NE(error.find("not trusted"), std::string::npos) << error;
  EXPECT_EQ(zk::VerifyInstallerFile(Fixture("selfsigned.exe"), &all, error), zk::SignatureStatus::kRejected);
  EXPECT_EQ(zk::VerifyInstallerFile(tampered, &all, error), zk::SignatureStatus::kRejected);
  EXPECT_NE(error.find("changed after signing"), std::string::npos) << error;
  // No copy of a refused file was left beside it.
  for (const auto& entry : fs::directory_iterator(fs::u8path(folder))) {
    EXPECT_EQ(entry.path().filename().u8string().find(".zk-installer-"), std::string::npos) << entry.path().u8string();
  }
  zk::test::RemoveTree(folder);
}

// The copy that runs is the one verified: it stays open for readers only, so nobody can change or
// replace it before it runs, and it goes with its folder afterwards.
TEST_F(InstallerSignatureOnWindows, TheVerifiedCopyCannotBeChangedUntilItIsRemoved) {
  const std::string folder = zk::test::MakeTempFolder("zk-authenticode");
  const std::string installer = folder + "\\zorkan-download.exe";
  fs::copy_file(fs::u8path(zk::ProgramFolder() + "\\zk_signed_driver.exe"), fs::u8path(installer));
  std::string error;
  zk::VerifiedInstallerCopy copy;
  ASSERT_EQ(zk::MakeVerifiedInstallerCopy(installer, Pins({"ca"}), copy, error), zk::SignatureStatus::kValid) << error;
  EXPECT_NE(copy.Path(), installer);
  EXPECT_EQ(zk::FolderOf(copy.Path()), copy.Folder());
  EXPECT_EQ(zk::test::ReadAll(fs::u8path(copy.Path())), zk::test::ReadAll(fs::u8path(installer)));
  const std::wstring path = zk::Utf8ToWide(copy.Path());
  HANDLE writer = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
  if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
  EXPECT_FALSE(DeleteFileW(path.c_str()));
  EXPECT_FALSE(MoveFileW(path.c_str(), (path + L".moved").c_str()));
  const std::string made = copy.Folder();
  copy.Remove();
  EXPECT_FALSE(fs::exists(fs::u8path(made)));
  zk::test::RemoveTree(folder);
}

// The whole run: a signed installer runs from its verified copy with the installer's arguments; an
// unsigned one never runs.
TEST_F(InstallerSignatureOnWindows, OnlyAVerifiedInstallerRuns) {
  zk::OverrideInstallerSignerPins(Pins({"ca"}));
  const std::string folder = zk::test::MakeTempFolder("zk-authenticode");
  struct Case {
    const char* what;
    std::string source;
    InstallerOutcome outcome;
  } cases[] = {
      {"signed", zk::ProgramFolder() + "\\zk_signed_driver.exe", InstallerOutcome::kSucceeded},
      {"unsigned", zk::ProgramFolder() + "\\zk_process_driver.exe", InstallerOutcome::kNotTrusted},
      {"untrusted", Fixture("untrusted.exe"), InstallerOutcome::kNotTrusted},
      {"missing", folder + "\\missing.exe", InstallerOutcome::kNotTrusted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string work = folder + "\\" + c.what;
    ASSERT_TRUE(zk::CreateFolderTree(work));
    const std::string installer = work + "\\zorkan-download.exe";
    if (fs::exists(fs::u8path(c.source))) fs::copy_file(fs::u8path(c.source), fs::u8path(installer));
    const std::string progress = work + "\\temp.progress";
    EXPECT_EQ(RunInstallerForOutcome(zk::Utf8ToWide(installer), L"C:\\Program Files\\Zorkan Notes\\",
                                     zk::Utf8ToWide(progress)),
              c.outcome);
    // The classic form answers true whatever happened, and runs nothing more.
    EXPECT_TRUE(RunInstallerSilently(zk::Utf8ToWide(installer + ".absent"), L"C:\\x\\", zk::Utf8ToWide(progress)));
    const std::string seen = zk::test::ReadAll(fs::u8path(progress));
    if (c.outcome != InstallerOutcome::kSucceeded) {
      EXPECT_TRUE(seen.empty());
      continue;
    }
    // Its own copy ran (not the file checked), and the folder's final backslash arrived intact.
    std::vector<std::string> args;
    for (std::size_t pos = 0; pos < seen.size();) {
      const std::size_t end = seen.find('\0', pos);
      args.push_back(seen.substr(pos, end - pos));
      pos = end + 1;
    }
    ASSERT_EQ(args.size(), 6u);
    EXPECT_NE(args[0], installer);
    EXPECT_NE(args[0].find("\\.zk-installer-"), std::string::npos) << args[0];
    EXPECT_EQ(args[4], "/path=C:\\Program Files\\Zorkan Notes\\");
    EXPECT_EQ(args[5], "/progress=" + progress);
    // The copy and its folder are gone once it has run.
    EXPECT_FALSE(fs::exists(fs::u8path(zk::FolderOf(args[0]))));
  }
  zk::test::RemoveTree(folder);
}

}  // namespace
