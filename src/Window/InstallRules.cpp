/*
 * Implements the system-independent install rules: it checks a redirect probe's answer against the
 * configured download address, and it maps download and installer percentages onto one bar split
 * at downloadRatio. It also sizes the free-space demand and reads and removes the installer's
 * progress file. ReadProgressFile reads at most kProgressBytes and hands them to
 * ParseProgressPercent; the other functions stand alone.
 */
#include "Window/InstallRules.h"

#include <cctype>
#include <climits>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "base/TextConvert.h"
#include "base/Url.h"

namespace zk {
namespace {

// Caps both the read and the parse, so only the prefix of a longer progress file counts.
constexpr std::size_t kProgressBytes = 10;

bool SameAscii(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

}  // namespace

bool IsProbedUrlAcceptable(const std::wstring& configured, const std::wstring& probed, std::string& why) {
  ParsedUrl base, target;
  if (probed.empty()) {
    why = "the probe named no address";
    return false;
  }
  if (!ParseUrl(WideToUtf8(configured), base)) {
    why = "the configured address does not parse";
    return false;
  }
  if (!ParseUrl(WideToUtf8(probed), target)) {
    why = "not an address";
    return false;
  }
  if (target.scheme != "https") {
    why = "not an https address";
    return false;
  }
  if (!target.userInfo.empty()) {
    why = "it carries user information";
    return false;
  }
  if (!SameAscii(target.host, base.host)) {
    why = "not on the download host " + base.host;
    return false;
  }
  // An http configured address sets no port of its own, so only 443 passes; an https one demands
  // the same effective port.
  const std::string port = base.scheme == "https" ? base.EffectivePort() : std::string("443");
  if (target.EffectivePort() != port) {
    why = "not on port " + port + " of the download host";
    return false;
  }
  return true;
}

int DownloadProgressValue(int downloadRatio, int percent) {
  // Widening to long long keeps the product from overflowing int; example: ratio 40 at 50 % gives
  // 40 * 50 / 100 = 20.
  return static_cast<int>(static_cast<long long>(downloadRatio) * percent / 100);
}

int InstallProgressValue(int downloadRatio, int percent) {
  // The installer fills the rest of the bar above the ratio; example: ratio 40 at 50 % gives 40 +
  // 60 * 50 / 100 = 70, and at 100 % it gives 100.
  return downloadRatio + static_cast<int>(static_cast<long long>(100 - downloadRatio) * percent / 100);
}

// The shift drops partial megabytes first; example: 25 MiB plus one byte gives 25, then 75, and an
// installer under 1 MiB demands 0.
std::int64_t RequiredSpaceMB(std::int64_t installerBytes) { return 3 * (installerBytes >> 20); }

int ParseProgressPercent(const char* bytes, std::size_t size) {
  if (size > kProgressBytes) size = kProgressBytes;
  std::size_t i = 0;
  while (i < size && std::isspace(static_cast<unsigned char>(bytes[i]))) ++i;
  bool negative = false;
  if (i < size && (bytes[i] == '+' || bytes[i] == '-')) negative = bytes[i++] == '-';
  long long value = 0;
  while (i < size && std::isdigit(static_cast<unsigned char>(bytes[i]))) {
    value = value * 10 + (bytes[i++] - '0');
    // Clamping at each digit keeps the later cast to int in range, and the negated clamp is still
    // representable.
    if (value > INT_MAX) value = INT_MAX;
  }
  return static_cast<int>(negative ? -value : value);
}

bool ReadProgressFile(const std::wstring& path, int& percent) {
  std::ifstream in(std::filesystem::u8path(WideToUtf8(path)), std::ios::binary);
  if (!in) return false;
  char buf[kProgressBytes];
  in.read(buf, sizeof(buf));
  // gcount counts only the bytes actually read, so a short file parses just those, and an empty
  // one gives 0.
  percent = ParseProgressPercent(buf, static_cast<std::size_t>(in.gcount()));
  return true;
}

bool RemoveFileIfAny(const std::wstring& path) {
  std::error_code ec;
  std::filesystem::remove(std::filesystem::u8path(WideToUtf8(path)), ec);
  // The error_code overload reports no error for a path that does not exist, so a missing file
  // counts as success.
  return !ec;
}

}  // namespace zk
