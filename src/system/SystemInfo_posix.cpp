/*
 * Implements SystemInfo on Linux. Environment variables, /etc/os-release, uname and statvfs supply
 * the machine facts, the program's resource block supplies the version record, and OpenSSL
 * computes MD5. GetFileVersion and GetFileDescription both load the record through
 * ReadVersionRecord. They then apply FileVersionFromRecord or FileDescriptionFromRecord, which
 * both require a FileVersion of four dotted parts.
 */
#include "system/SystemInfo.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "base/FileUtil.h"
#include "base/TextConvert.h"
#include "base/UniqueHandle.h"
#include "system/ResourceBlock.h"

namespace zk {
namespace {

// Parses "a.b.c.d" with each part 0..65535.
bool ParseFourPartVersion(const std::string& text, unsigned parts[4]) {
  std::size_t pos = 0;
  for (int i = 0; i < 4; ++i) {
    if (pos >= text.size() || !std::isdigit(static_cast<unsigned char>(text[pos]))) return false;
    unsigned long v = 0;
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
      v = v * 10 + static_cast<unsigned>(text[pos] - '0');
      if (v > 65535) return false;
      ++pos;
    }
    parts[i] = static_cast<unsigned>(v);
    if (i < 3) {
      if (pos >= text.size() || text[pos] != '.') return false;
      ++pos;
    }
  }
  return pos == text.size();
}

// Copies the version resource's text. Returns false when the file has no readable block or no
// version record.
bool ReadVersionRecord(const std::wstring& path, std::string& record) {
  ResourceBlock block;
  if (!ResourceBlock::ReadFromFile(WideToUtf8(path), block, nullptr, nullptr)) return false;
  const std::string* data = block.Find(kResVersion);
  if (!data) return false;
  record = *data;
  return true;
}

}  // namespace

std::wstring FileVersionFromRecord(const std::string& record) {
  VersionRecord vr;
  if (!VersionRecord::Parse(record, vr)) return std::wstring();
  // A record without a Translation entry gives no version, as the header requires.
  if (vr.Get("Translation").empty()) return std::wstring();
  unsigned parts[4];
  if (!ParseFourPartVersion(vr.Get("FileVersion"), parts)) return std::wstring();
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%u.%u.%u.%u", parts[0], parts[1], parts[2], parts[3]);
  return Utf8ToWide(buf);
}

std::wstring FileDescriptionFromRecord(const std::string& record) {
  VersionRecord vr;
  if (!VersionRecord::Parse(record, vr)) return std::wstring();
  // The description is returned only when FileVersion parses; the parsed parts are not used
  // further.
  unsigned parts[4];
  if (!ParseFourPartVersion(vr.Get("FileVersion"), parts)) return std::wstring();
  return Utf8ToWide(vr.Get("StringFileInfo/040904b0/FileDescription"));
}

}  // namespace zk

// Root gets /opt. Other users get XDG_DATA_HOME when it is absolute, else the home folder plus
// "/.local/share". Trailing slashes are trimmed before one is added, so "/data//" gives "/data/".
std::wstring GetProgFilesFolder() {
  std::string folder;
  if (::geteuid() == 0) {
    folder = "/opt";
  } else {
    const char* data = std::getenv("XDG_DATA_HOME");
    if (data && *data == '/') {
      folder = data;
    } else {
      std::string home = zk::HomeFolder();
      if (!home.empty()) folder = home + "/.local/share";
    }
  }
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  if (folder.empty()) return L"/";
  return zk::Utf8ToWide(folder + "/");
}

// Uses the first non-empty value among the three variables. With none set, the empty locale maps
// to 1033.
std::wstring GetUiLanguageCode() {
  const char* vars[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
  std::string locale;
  for (const char* v : vars) {
    const char* value = std::getenv(v);
    if (value && *value) {
      locale = value;
      break;
    }
  }
  return std::to_wstring(zk::WindowsLanguageIdForLocale(locale));
}

std::wstring GetOsProductName() {
  std::ifstream in("/etc/os-release");
  std::string line;
  while (std::getline(in, line)) {
    // The first PRETTY_NAME line wins. One matching pair of enclosing quotes is removed:
    // PRETTY_NAME="My OS 1" gives My OS 1.
    if (line.compare(0, 12, "PRETTY_NAME=") != 0) continue;
    std::string value = line.substr(12);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    return zk::Utf8ToWide(value);
  }
  return std::wstring();
}

bool Is64BitWindows() {
  struct utsname u;
  // A failed uname reads as not 64-bit.
  if (::uname(&u) != 0) return false;
  return std::strcmp(u.machine, "x86_64") == 0 || std::strcmp(u.machine, "ia64") == 0;
}

std::wstring GetFileVersion(const std::wstring& path) {
  std::string record;
  if (!zk::ReadVersionRecord(path, record)) return std::wstring();
  return zk::FileVersionFromRecord(record);
}

std::wstring GetFileDescription(const std::wstring& path) {
  std::string record;
  if (!zk::ReadVersionRecord(path, record)) return std::wstring();
  return zk::FileDescriptionFromRecord(record);
}

// An empty path fails. Otherwise the loop climbs until statvfs succeeds: "/opt/a/b" tries
// "/opt/a", then "/opt", then "/".
bool GetFreeSpaceMB(const std::wstring& path, std::uint32_t& megabytes) {
  std::string p = zk::WideToUtf8(path);
  if (p.empty()) return false;
  // The install folder usually does not exist yet: ask the nearest existing parent.
  for (;;) {
    struct statvfs st;
    if (::statvfs(p.c_str(), &st) == 0) {
      megabytes = zk::FreeMegabytes(st.f_bfree, st.f_frsize);
      return true;
    }
    // Only a missing component climbs further. Any other error, such as permission denied, fails
    // at once, leaving megabytes untouched.
    if (errno != ENOENT && errno != ENOTDIR) return false;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    auto slash = p.rfind('/');
    if (slash == std::string::npos) return false;
    p = slash == 0 ? "/" : p.substr(0, slash);
  }
}

bool FileExists(const std::wstring& path) {
  FILE* f = std::fopen(zk::WideToUtf8(path).c_str(), "r");
  if (!f) return false;
  std::fclose(f);
  return true;
}

std::string GetFileMd5(const std::wstring& path) {
  zk::UniqueFd fd(::open(zk::WideToUtf8(path).c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st;
  // A folder opens here but not on Windows: it is no file to digest there either.
  if (!fd || ::fstat(fd.get(), &st) != 0 || S_ISDIR(st.st_mode)) return std::string();
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  zk::UniqueHandle<EVP_MD_CTX*, zk::FnDeleter<void(EVP_MD_CTX*), &EVP_MD_CTX_free>> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return std::string();
  unsigned char buf[4096];
  // Reads in 4096-byte chunks and retries reads interrupted by a signal. End of file or any other
  // error ends the loop, so the digest covers the bytes read so far.
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (EVP_DigestUpdate(ctx.get(), buf, static_cast<std::size_t>(n)) != 1) return std::string();
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) return std::string();
  // MD5 gives len 16, so the result is 32 lower-case digits.
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}
