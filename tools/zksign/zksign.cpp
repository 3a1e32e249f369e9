// zksign: signs installers and checks signed installers (layout in system/InstallerSignature.h).
//
//   zksign --cert CERT.pem --key KEY.pem [--chain CHAIN.pem] IN OUT
//   zksign --verify FILE
//
// Verification trusts OpenSSL's default verify paths (SSL_CERT_FILE / SSL_CERT_DIR).
// Exit status: 0 success, 1 refused or failed, 2 usage error.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "system/InstallerSignature.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: zksign --cert CERT.pem --key KEY.pem [--chain CHAIN.pem] IN OUT\n"
               "       zksign --verify FILE\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cert, key, chain, verify;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    if (arg == "--cert") {
      if (!value(cert)) return Usage();
    } else if (arg == "--key") {
      if (!value(key)) return Usage();
    } else if (arg == "--chain") {
      if (!value(chain)) return Usage();
    } else if (arg == "--verify") {
      if (!value(verify)) return Usage();
    } else if (arg == "--help" || arg == "-h") {
      Usage();
      return 0;
    } else if (!arg.empty() && arg[0] == '-' && arg != "-") {
      std::fprintf(stderr, "zksign: unknown option %s\n", arg.c_str());
      return Usage();
    } else {
      files.push_back(arg);
    }
  }

  std::string error;
  if (!verify.empty()) {
    if (!files.empty() || !cert.empty() || !key.empty() || !chain.empty()) return Usage();
    std::string signer;
    zk::SignatureStatus status = zk::VerifyInstallerFile(verify, error, &signer);
    if (status != zk::SignatureStatus::kValid) {
      std::fprintf(stderr, "%s: %s: %s\n", verify.c_str(), zk::SignatureStatusName(status), error.c_str());
      return 1;
    }
    std::printf("%s: valid signature by %s\n", verify.c_str(), signer.c_str());
    return 0;
  }

  if (cert.empty() || key.empty() || files.size() != 2) return Usage();
  if (!zk::SignInstaller(files[0], files[1], cert, key, chain, error)) {
    std::fprintf(stderr, "zksign: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
