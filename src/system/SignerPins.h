// The maker's signing identity: the keys an installer's certificate chain must hold before the stub
// runs it (see system/InstallerSignature.h).
//
// A pin is the SHA-256 digest of a certificate's DER-encoded SubjectPublicKeyInfo, so a certificate
// renewed on the same key keeps matching, and a list of pins lets a maker rotate keys (pin the old
// and the new key, sign with the new one, drop the old pin later).
//
// Text form (resource 107 of the stub, the output of `zksign --pins`): UTF-8 lines; each line holds
// one digest as 64 hexadecimal digits (either case); blank lines and lines starting with "#" are
// ignored, and so is white space around a digest. Anything else makes the whole list malformed.
// At most kMaxSignerPins pins.
//
// All functions are thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <vector>

typedef struct x509_st X509;

namespace zk {

inline constexpr std::size_t kMaxSignerPins = 64;

class SignerPins {
 public:
  using Digest = std::array<unsigned char, 32>;

  // Parses the text form into `out`. False (and `error` says which line) when it is malformed.
  static bool Parse(const std::string& text, SignerPins& out, std::string& error);
  // The text form: a "#" line per note (when given), then the digest, for each pin.
  std::string Serialize() const;

  void Add(const Digest& digest, std::string note = {});
  bool Contains(const Digest& digest) const;
  bool Empty() const { return digests_.empty(); }
  std::size_t Size() const { return digests_.size(); }
  const std::vector<Digest>& Digests() const { return digests_; }

 private:
  std::vector<Digest> digests_;
  std::vector<std::string> notes_;
};

// The pin digest of a DER-encoded SubjectPublicKeyInfo. False when it is empty or cannot be hashed.
bool SpkiDigestOfDer(const void* der, std::size_t size, SignerPins::Digest& digest);
// The pin digest of `cert`'s public key (OpenSSL's certificates; Linux). False when the key cannot be
// encoded.
bool SpkiDigestOf(X509* cert, SignerPins::Digest& digest);
std::string DigestHex(const SignerPins::Digest& digest);

// Adds (Linux) the pin of every certificate and public key in the PEM file `path`, with the certificate's
// subject (or the file name) as note. False when the file cannot be read or holds neither.
bool AddPinsFromPemFile(const std::string& path, SignerPins& pins, std::string& error);

// Reads the pins of a built stub from its resource block. False when the program has no block, no
// pin resource, or a malformed one (`error` says which); `pins` is then left empty.
bool ReadProgramSignerPins(const std::string& programPath, SignerPins& pins, std::string& error);

// The pins this program runs installers with: its own pin resource, read once. Empty when it has
// none or a malformed one (logged once); an empty list refuses every installer.
const SignerPins& InstallerSignerPins();
// Replaces what InstallerSignerPins() returns for the rest of the process. For test programs, which
// carry no resource block; the stub never calls it. Call before any installer runs.
void OverrideInstallerSignerPins(const SignerPins& pins);

}  // namespace zk
