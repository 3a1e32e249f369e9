// The signer pins' text form, the program's own pins and the digest of a key. Reading keys from
// certificates is each platform's: SignerPins_posix.cpp through OpenSSL; on Windows the installer
// check takes them from CryptoAPI.
#include "system/SignerPins.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <optional>

#include "log/Log.h"
#include "system/Digest.h"
#include "system/ResourceBlock.h"

namespace zk {
namespace {

// Maps one hexadecimal digit of either case to 0..15. Any other character gives -1, which makes
// Parse reject the line.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The lambdas take unsigned char, so std::isspace stays defined for bytes above 127. An all-space
// string leaves begin at or past end and returns an empty string, which Parse skips as a blank
// line.
std::string Trim(const std::string& s) {
  auto begin = std::find_if_not(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c); });
  auto end = std::find_if_not(s.rbegin(), s.rend(), [](unsigned char c) { return std::isspace(c); }).base();
  return begin < end ? std::string(begin, end) : std::string();
}

// Function-local statics are built on first use. InstallerSignerPins and
// OverrideInstallerSignerPins therefore share one lock and one slot without depending on static
// initialization order.
std::mutex& OverrideLock() {
  static std::mutex m;
  return m;
}
std::optional<SignerPins>& Override() {
  static std::optional<SignerPins> pins;
  return pins;
}

}  // namespace

// Builds into a local list and moves it into out only at the end, so out is unchanged when any
// line fails. A trailing "\r" is trimmed as white space. Digests are added without notes, and a
// repeated digest is dropped by Add and does not count toward kMaxSignerPins.
bool SignerPins::Parse(const std::string& text, SignerPins& out, std::string& error) {
  SignerPins pins;
  std::size_t pos = 0;
  int lineNo = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = Trim(text.substr(pos, end - pos));
    // Moves pos past the newline. For a last line with no newline, pos becomes size()+1 and the
    // loop ends.
    pos = end + 1;
    ++lineNo;
    if (line.empty() || line[0] == '#') continue;
    Digest digest{};
    // Only a line of exactly digest.size()*2 characters can pass. The loop stops at the first bad
    // pair; for example the pair "aB" gives hi 10, lo 11, byte 171.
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
    // The limit is checked before adding, so kMaxSignerPins distinct digests pass and one more
    // fails.
    if (pins.Size() >= kMaxSignerPins) {
      error = "more than " + std::to_string(kMaxSignerPins) + " pins";
      return false;
    }
    pins.Add(digest);
  }
  out = std::move(pins);
  return true;
}

// Newlines in a note become spaces, so the note stays on one "#" line that Parse skips. Parse
// reads the digests back but not the notes.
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
  // Keeps digests_ and notes_ the same length and aligned by index. For a repeated digest the
  // first note is kept.
  if (Contains(digest)) return;
  digests_.push_back(digest);
  notes_.push_back(std::move(note));
}

// A linear search over every stored digest.
bool SignerPins::Contains(const Digest& digest) const {
  return std::find(digests_.begin(), digests_.end(), digest) != digests_.end();
}

// Empty input is refused before hashing. The SHA-256 result is copied byte by byte into digest.
bool SpkiDigestOfDer(const void* der, std::size_t size, SignerPins::Digest& digest) {
  Sha256Digest out;
  if (size == 0 || !Sha256::Of(der, size, out)) return false;
  std::copy(out.begin(), out.end(), digest.begin());
  return true;
}

// Writes two lower-case digits per byte, high nibble first: byte 171 gives "ab". The output is the
// form Parse accepts.
std::string DigestHex(const SignerPins::Digest& digest) {
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : digest) {
    hex += kHex[b >> 4];
    hex += kHex[b & 15];
  }
  return hex;
}

// Empties pins first, so it is empty on every failure path. Parsing goes into a separate list that
// is moved in only on success. Each error names programPath.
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
    // Every call checks the override under the lock, so an override set at any time wins over the
    // program's own resource from then on.
    std::lock_guard<std::mutex> lock(OverrideLock());
    if (Override()) return *Override();
  }
  // The lambda runs once, guarded by static initialization. When the resource is missing or
  // malformed, pins keeps its empty default, because Parse only assigns on success. Each failure
  // is logged once.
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

// Copies pins into the shared slot under the same lock that InstallerSignerPins reads it with.
void OverrideInstallerSignerPins(const SignerPins& pins) {
  std::lock_guard<std::mutex> lock(OverrideLock());
  Override() = pins;
}

}  // namespace zk
