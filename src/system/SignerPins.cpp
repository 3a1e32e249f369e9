#include "system/SignerPins.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <optional>

#include "base/UniqueHandle.h"
#include "log/Log.h"
#include "system/ResourceBlock.h"

namespace zk {
namespace {

using BioPtr = UniqueHandle<BIO*, FnDeleter<void(BIO*), &BIO_free_all>>;
using X509Ptr = UniqueHandle<X509*, FnDeleter<void(X509*), &X509_free>>;
using KeyPtr = UniqueHandle<EVP_PKEY*, FnDeleter<void(EVP_PKEY*), &EVP_PKEY_free>>;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Trim(const std::string& s) {
  auto begin = std::find_if_not(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c); });
  auto end = std::find_if_not(s.rbegin(), s.rend(), [](unsigned char c) { return std::isspace(c); }).base();
  return begin < end ? std::string(begin, end) : std::string();
}

bool DigestOfDer(const unsigned char* der, int len, SignerPins::Digest& digest) {
  unsigned int size = 0;
  return len > 0 && EVP_Digest(der, static_cast<std::size_t>(len), digest.data(), &size, EVP_sha256(), nullptr) == 1 &&
         size == digest.size();
}

bool SpkiDigestOfKey(EVP_PKEY* key, SignerPins::Digest& digest) {
  unsigned char* der = nullptr;
  int len = i2d_PUBKEY(key, &der);
  bool ok = DigestOfDer(der, len, digest);
  OPENSSL_free(der);
  return ok;
}

std::mutex& OverrideLock() {
  static std::mutex m;
  return m;
}
std::optional<SignerPins>& Override() {
  static std::optional<SignerPins> pins;
  return pins;
}

}  // namespace

bool SignerPins::Parse(const std::string& text, SignerPins& out, std::string& error) {
  SignerPins pins;
  std::size_t pos = 0;
  int lineNo = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = Trim(text.substr(pos, end - pos));
    pos = end + 1;
    ++lineNo;
    if (line.empty() || line[0] == '#') continue;
    Digest digest{};
    bool ok = line.size() == digest.size() * 2;
    for (std::size_t i = 0; ok && i < digest.size(); ++i) {
      int hi = HexValue(line[2 * i]);
      int lo = HexValue(line[2 * i + 1]);
      ok = hi >= 0 && lo >= 0;
      digest[i] = static_cast<unsigned char>(hi * 16 + lo);
    }
    if (!ok) {
      error = "line " + std::to_string(lineNo) + " is not a SHA-256 digest of 64 hexadecimal digits";
      return false;
    }
    if (pins.Size() >= kMaxSignerPins) {
      error = "more than " + std::to_string(kMaxSignerPins) + " pins";
      return false;
    }
    pins.Add(digest);
  }
  out = std::move(pins);
  return true;
}

std::string SignerPins::Serialize() const {
  std::string text;
  for (std::size_t i = 0; i < digests_.size(); ++i) {
    if (!notes_[i].empty()) {
      std::string note = notes_[i];
      std::replace(note.begin(), note.end(), '\n', ' ');
      text += "# " + note + "\n";
    }
    text += DigestHex(digests_[i]) + "\n";
  }
  return text;
}

void SignerPins::Add(const Digest& digest, std::string note) {
  if (Contains(digest)) return;
  digests_.push_back(digest);
  notes_.push_back(std::move(note));
}

bool SignerPins::Contains(const Digest& digest) const {
  return std::find(digests_.begin(), digests_.end(), digest) != digests_.end();
}

bool SpkiDigestOf(X509* cert, SignerPins::Digest& digest) {
  if (!cert) return false;
  unsigned char* der = nullptr;
  int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  bool ok = DigestOfDer(der, len, digest);
  OPENSSL_free(der);
  return ok;
}

std::string DigestHex(const SignerPins::Digest& digest) {
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : digest) {
    hex += kHex[b >> 4];
    hex += kHex[b & 15];
  }
  return hex;
}

bool AddPinsFromPemFile(const std::string& path, SignerPins& pins, std::string& error) {
  BioPtr in(BIO_new_file(path.c_str(), "r"));
  if (!in) {
    error = "cannot read " + path;
    ERR_clear_error();
    return false;
  }
  std::size_t found = 0;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(in.get(), &name, &header, &data, &len) != 1) break;
    const std::string type = name;
    const unsigned char* p = data;
    SignerPins::Digest digest{};
    if (type == "CERTIFICATE" || type == "TRUSTED CERTIFICATE") {
      X509Ptr cert(type == "CERTIFICATE" ? d2i_X509(nullptr, &p, len) : d2i_X509_AUX(nullptr, &p, len));
      if (cert && SpkiDigestOf(cert.get(), digest)) {
        char subject[512];
        X509_NAME_oneline(X509_get_subject_name(cert.get()), subject, sizeof(subject));
        pins.Add(digest, subject);
        ++found;
      }
    } else if (type == "PUBLIC KEY") {
      KeyPtr key(d2i_PUBKEY(nullptr, &p, len));
      if (key && SpkiDigestOfKey(key.get(), digest)) {
        pins.Add(digest, "public key from " + path);
        ++found;
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();  // the end of the file reads as an error
  if (found == 0) {
    error = path + " holds no certificate or public key";
    return false;
  }
  return true;
}

bool ReadProgramSignerPins(const std::string& programPath, SignerPins& pins, std::string& error) {
  pins = SignerPins();
  ResourceBlock block;
  std::string why;
  if (!ResourceBlock::ReadFromFile(programPath, block, nullptr, &why)) {
    error = programPath + ": " + why;
    return false;
  }
  const std::string* text = block.Find(kResSignerPins);
  if (!text) {
    error = programPath + " has no signer pin resource (107)";
    return false;
  }
  SignerPins parsed;
  if (!SignerPins::Parse(*text, parsed, why)) {
    error = programPath + ": signer pin resource (107) is malformed: " + why;
    return false;
  }
  pins = std::move(parsed);
  return true;
}

const SignerPins& InstallerSignerPins() {
  {
    std::lock_guard<std::mutex> lock(OverrideLock());
    if (Override()) return *Override();
  }
  static const SignerPins own = [] {
    SignerPins pins;
    const std::string* text = ResourceBlock::Self().Find(kResSignerPins);
    std::string error;
    if (!text) {
      LOG_INFO("this program pins no installer signing key (no resource 107): every installer will be refused");
    } else if (!SignerPins::Parse(*text, pins, error)) {
      LOG_INFO("installer signing pins (resource 107) are malformed, every installer will be refused: %s",
               error.c_str());
    } else if (pins.Empty()) {
      LOG_INFO("installer signing pins (resource 107) list no key: every installer will be refused");
    }
    return pins;
  }();
  return own;
}

void OverrideInstallerSignerPins(const SignerPins& pins) {
  std::lock_guard<std::mutex> lock(OverrideLock());
  Override() = pins;
}

}  // namespace zk
