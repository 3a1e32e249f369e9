// zksign: signs installers, checks signed installers and makes signer pin lists (layout in
// system/InstallerSignature.h, pins in system/SignerPins.h).
//
//   zksign --cert CERT.pem --key KEY.pem [--chain CHAIN.pem] IN OUT
//   zksign --verify FILE [--stub PROGRAM]
//   zksign --pins [--out FILE] ITEM...
//
// --verify checks the signature, the chain and the code-signing usage; with --stub it answers
// whether that built stub would run FILE: the chain must also hold a key pinned in the stub's pin
// resource (107), and a stub without pins refuses everything. Trust comes from OpenSSL's default
// verify paths here (SSL_CERT_FILE / SSL_CERT_DIR), as in the stub.
// --pins writes the pin list of every ITEM to standard output or FILE: an ITEM is a PEM file (each
// certificate or public key in it is pinned) or a pin given as 64 hexadecimal digits. The result is
// what the build puts into the stub and what `zkres replace PROGRAM 107 FILE` takes.
// Exit status: 0 success (for --verify: would run), 1 refused or failed, 2 usage error.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "system/InstallerSignature.h"
#include "system/SignerPins.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: zksign --cert CERT.pem --key KEY.pem [--chain CHAIN.pem] IN OUT\n"
               "       zksign --verify FILE [--stub PROGRAM]\n"
               "       zksign --pins [--out FILE] ITEM...   (ITEM: PEM file or 64 hex digits)\n");
  return 2;
}

int Verify(const std::string& file, const std::string& stub) {
  zk::SignerPins pins;
  std::string error;
  if (!stub.empty() && !zk::ReadProgramSignerPins(stub, pins, error)) {
    std::fprintf(stderr, "%s: refused: %s; that stub runs no installer\n", file.c_str(), error.c_str());
    return 1;
  }
  std::string signer;
  zk::SignatureStatus status = zk::VerifyInstallerFile(file, stub.empty() ? nullptr : &pins, error, &signer);
  if (status != zk::SignatureStatus::kValid) {
    std::fprintf(stderr, "%s: %s: %s\n", file.c_str(), zk::SignatureStatusName(status), error.c_str());
    return 1;
  }
  if (stub.empty())
    std::printf("%s: valid signature by %s (no stub given: pins not checked)\n", file.c_str(), signer.c_str());
  else
    std::printf("%s: valid signature by %s; %s would run it\n", file.c_str(), signer.c_str(), stub.c_str());
  return 0;
}

int MakePins(const std::vector<std::string>& items, const std::string& out) {
  zk::SignerPins pins;
  std::string error;
  for (const std::string& item : items) {
    zk::SignerPins one;
    if (item.size() == 64 && zk::SignerPins::Parse(item, one, error) && one.Size() == 1) {
      pins.Add(one.Digests()[0]);
      continue;
    }
    if (!zk::AddPinsFromPemFile(item, pins, error)) {
      std::fprintf(stderr, "zksign: %s\n", error.c_str());
      return 1;
    }
  }
  if (pins.Empty() || pins.Size() > zk::kMaxSignerPins) {
    std::fprintf(stderr, "zksign: %s\n", pins.Empty() ? "no pin given" : "too many pins");
    return 1;
  }
  const std::string text = pins.Serialize();
  if (out.empty()) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  std::FILE* f = std::fopen(out.c_str(), "wb");
  if (!f) {
    std::fprintf(stderr, "zksign: cannot write %s: %s\n", out.c_str(), std::strerror(errno));
    return 1;
  }
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  ok = std::fclose(f) == 0 && ok;
  if (!ok) std::fprintf(stderr, "zksign: cannot write %s\n", out.c_str());
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cert, key, chain, verify, stub, out;
  bool pins = false;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](std::string& v) {
      if (i + 1 >= argc) return false;
      v = argv[++i];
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
    } else if (arg == "--stub") {
      if (!value(stub)) return Usage();
    } else if (arg == "--out") {
      if (!value(out)) return Usage();
    } else if (arg == "--pins") {
      pins = true;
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

  const bool signing = !cert.empty() || !key.empty() || !chain.empty();
  if (pins) {
    if (files.empty() || signing || !verify.empty() || !stub.empty()) return Usage();
    return MakePins(files, out);
  }
  if (!verify.empty()) {
    if (!files.empty() || signing || !out.empty()) return Usage();
    return Verify(verify, stub);
  }
  if (!stub.empty() || !out.empty() || cert.empty() || key.empty() || files.size() != 2) return Usage();
  std::string error;
  if (!zk::SignInstaller(files[0], files[1], cert, key, chain, error)) {
    std::fprintf(stderr, "zksign: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
