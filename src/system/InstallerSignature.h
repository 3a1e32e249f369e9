// Signed installers. On Linux an installer carries the signature trailer below; on Windows it is a
// Windows program signed with Authenticode (see "Windows" at the end of this comment).
//
// File layout (all integers little-endian):
//   payload     the installer's own bytes, exactly as they will be executed
//   signature   a CMS (PKCS#7) SignedData in DER, detached (it carries no content), over the payload
//   trailer     16 bytes: u64 signature length in bytes (1 .. kMaxInstallerSignatureBytes),
//               then the 8-byte magic "ZKCMSIG1"
// A file whose last 16 bytes are not such a trailer is unsigned. A trailer whose length does not fit
// the file is malformed.
//
// Trust: the signer's certificate must chain to a trust anchor of OpenSSL's default verify paths
// (SSL_CERT_FILE / SSL_CERT_DIR when set, else the system store), every certificate of the chain
// must be valid now, and the signer's certificate must carry the extended key usage codeSigning
// (and, when it has a key usage extension, digitalSignature). Certificates embedded in the
// signature serve only as intermediates; they are never trusted by themselves. The content digest
// must be SHA-256, SHA-384 or SHA-512.
//
// Pinning: a trusted chain is not enough to run. The chain that verified (signer, intermediates,
// anchor) must hold a key whose pin is in the stub's pin list (system/SignerPins.h), so a code-signing
// certificate bought from any public CA by someone else is refused. An empty pin list refuses every
// installer. Functions taking `const SignerPins* pins` skip only this step when `pins` is null (for
// tools that check a signature without a stub); the stub always passes its own list.
//
// Running what was verified: MakeVerifiedInstallerCopy copies the payload into a file it creates
// (O_EXCL) inside a fresh 0700 folder, then verifies that copy. Nobody but this user (or root) can
// replace or change the copy between the check and the run, so the file executed is byte for byte
// the one verified. A changed source file after the copy does not matter: it is never executed.
//
// Windows: VerifyInstallerFile and MakeVerifiedInstallerCopy check the file's Authenticode
// signature. WinVerifyTrust checks that the file's digest matches its signature (Wine checks no
// more); then the signer's certificate must chain, through the certificates of the signature as
// intermediates, to a root of the user's or the machine's trusted roots with no error of any kind
// (CertGetCertificateChain, code-signing usage requested, no revocation lookups), pass the
// Authenticode chain policy, allow digital signatures where it limits its key's usage, and the chain
// must hold a pinned key (SubjectPublicKeyInfo from CryptoAPI, hashed as on Linux). The copy is
// made in the same way and stays open without write or delete sharing until it is removed, so the
// verified bytes are the ones CreateProcessW runs. The trailer functions (ReadSignedLayout,
// VerifyInstallerSignature, VerifyDetachedSignature, SignInstaller) are Linux's.
//
// All functions are thread-safe and report failures through their result and `error`.
#pragma once

#include <cstdint>
#include <string>

#include "system/SignerPins.h"

namespace zk {

inline constexpr char kInstallerSignatureMagic[8] = {'Z', 'K', 'C', 'M', 'S', 'I', 'G', '1'};
inline constexpr std::size_t kInstallerSignatureTrailerBytes = 16;
inline constexpr std::uint64_t kMaxInstallerSignatureBytes = 1u << 20;

enum class SignatureStatus {
  kValid,      // signed, and the signature and the signer's certificate check out
  kUnsigned,   // no trailer
  kMalformed,  // trailer or signature cannot be parsed
  kRejected,   // parsed, but the content digest, the chain, a validity period, a usage or the pin fails
  kIoError,    // the file could not be read (or the private copy not written)
};

const char* SignatureStatusName(SignatureStatus status);

struct SignedLayout {
  std::uint64_t payloadBytes = 0;
  std::uint64_t signatureBytes = 0;
};

// Reads the trailer of the regular file open on `fd` (pread only; the file offset is untouched).
SignatureStatus ReadSignedLayout(int fd, SignedLayout& layout, std::string& error);

// Verifies the signed file open on `fd`. `signer` (optional) receives the signer's subject.
SignatureStatus VerifyInstallerSignature(int fd, const SignerPins* pins, std::string& error,
                                         std::string* signer = nullptr);
SignatureStatus VerifyInstallerFile(const std::string& path, const SignerPins* pins, std::string& error,
                                    std::string* signer = nullptr);

// Verifies `payloadBytes` bytes from offset 0 of `payloadFd` against a DER signature held in memory.
SignatureStatus VerifyDetachedSignature(int payloadFd, std::uint64_t payloadBytes, const std::string& signatureDer,
                                        const SignerPins* pins, std::string& error, std::string* signer = nullptr);

// Writes `outPath` = the bytes of `inPath`, a signature over them made with the PEM certificate and
// (unencrypted) PEM private key, and the trailer. `chainPem` (may be empty) names a PEM file of
// intermediate certificates to embed. The output is written beside `outPath` and renamed into place,
// mode 0755. What is signed is read back from the output file, so a source that changes while it is
// signed cannot produce a file whose signature does not match.
bool SignInstaller(const std::string& inPath, const std::string& outPath, const std::string& certPem,
                   const std::string& keyPem, const std::string& chainPem, std::string& error);

// A verified private copy of an installer's payload, ready to execute. Removes the copy and its
// folder when destroyed. Move-only.
class VerifiedInstallerCopy {
 public:
  VerifiedInstallerCopy() = default;
  ~VerifiedInstallerCopy();
  VerifiedInstallerCopy(VerifiedInstallerCopy&& other) noexcept;
  VerifiedInstallerCopy& operator=(VerifiedInstallerCopy&& other) noexcept;
  VerifiedInstallerCopy(const VerifiedInstallerCopy&) = delete;
  VerifiedInstallerCopy& operator=(const VerifiedInstallerCopy&) = delete;

  const std::string& Path() const { return path_; }
  const std::string& Folder() const { return folder_; }
  void Remove();

 private:
  friend SignatureStatus MakeVerifiedInstallerCopy(const std::string&, const SignerPins&, VerifiedInstallerCopy&,
                                                   std::string&);
  std::string folder_;
  std::string path_;
  void* held_ = nullptr;  // Windows: the copy, open without write or delete sharing
};

// Verifies the installer at `installerPath` and leaves an executable (0700) copy of its payload in a
// new 0700 folder beside it (in $TMPDIR or /tmp when that folder is not writable). The copy keeps
// the installer's file name. The chain must hold a key of `pins`. On any status other than kValid no
// copy is left behind.
SignatureStatus MakeVerifiedInstallerCopy(const std::string& installerPath, const SignerPins& pins,
                                          VerifiedInstallerCopy& copy, std::string& error);

}  // namespace zk
