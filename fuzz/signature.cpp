// The signed-installer layout, its detached signature and the signer pins (resource 107): any file
// gives a layout that fits it or a refusal, no bytes the fuzzer can write are ever accepted as
// validly signed, and pins that parse write back to pins that parse to the same digests.
#include <stdlib.h>

#include "FuzzCheck.h"
#include "MemFile.h"
#include "system/InstallerSignature.h"
#include "system/SignerPins.h"

// An empty trust store: loading the system's for every input would leave a few runs a second, and
// with no anchor at all nothing may verify either.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("SSL_CERT_FILE", "/dev/null", 1);
  setenv("SSL_CERT_DIR", "/nonexistent", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  zk::SignerPins pins;
  std::string pinError;
  if (zk::SignerPins::Parse(zk::fuzz::Bytes(data, size), pins, pinError)) {
    zk::SignerPins again;
    ZK_FUZZ_CHECK(pins.Size() <= zk::kMaxSignerPins);
    ZK_FUZZ_CHECK(zk::SignerPins::Parse(pins.Serialize(), again, pinError) && again.Digests() == pins.Digests());
  }
  std::string file;
  std::string der;
  if (data[0] & 1) {
    file = zk::fuzz::Bytes(data + 1, size - 1);
  } else {
    // payload NUL signature: laid out with a trailer that fits, so the signature parser is reached.
    std::vector<std::string> parts = zk::fuzz::Split(data + 1, size - 1, 2);
    der = parts[1];
    file = parts[0] + der;
    for (int i = 0; i < 8; ++i) file.push_back(static_cast<char>((der.size() >> (8 * i)) & 0xFF));
    file.append(zk::kInstallerSignatureMagic, sizeof(zk::kInstallerSignatureMagic));
  }
  zk::fuzz::MemFile f(file.data(), file.size());
  zk::SignedLayout layout;
  std::string error;
  zk::SignatureStatus status = zk::ReadSignedLayout(f.Fd(), layout, error);
  if (status == zk::SignatureStatus::kValid) {
    ZK_FUZZ_CHECK(layout.signatureBytes >= 1 && layout.signatureBytes <= zk::kMaxInstallerSignatureBytes);
    ZK_FUZZ_CHECK(layout.payloadBytes + layout.signatureBytes + zk::kInstallerSignatureTrailerBytes == file.size());
  } else {
    ZK_FUZZ_CHECK(!error.empty());
  }
  ZK_FUZZ_CHECK(zk::VerifyInstallerSignature(f.Fd(), nullptr, error) != zk::SignatureStatus::kValid);
  if (!der.empty()) {
    ZK_FUZZ_CHECK(zk::VerifyDetachedSignature(f.Fd(), file.size() - der.size() - 16, der, nullptr, error) !=
                  zk::SignatureStatus::kValid);
  }
  return 0;
}
