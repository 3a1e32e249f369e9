#include "Window/InstallRules.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>

#include "base/TextConvert.h"
#include "base/Url.h"
#include "log/Log.h"
#include "system/SafeFiles.h"

namespace zk {
namespace {

constexpr std::size_t kProgressBytes = 10;

bool StatFolder(const std::string& path, int& error) {
  struct stat st;
  // "<path>/." resolves only when <path> is a folder.
  std::string probe = path.empty() || path == "/" ? "/." : path + "/.";
  if (::stat(probe.c_str(), &st) == 0) return true;
  error = errno;
  return false;
}

// Whether this process (its effective ids) may create entries in `folder`.
bool CanWriteFolder(const std::string& folder) {
  return ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

}  // namespace

std::wstring NormaliseInstallPath(const std::wstring& text) {
  if (!text.empty() && text.back() == L'/') return text;
  return text + L"/";
}

bool IsInstallPathValid(const std::wstring& path) {
  std::string p = WideToUtf8(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  std::string unsafe;
  if (::geteuid() == 0 && !IsFolderSafeForRoot(p, unsafe)) {
    LOG_INFO("install path refused for root: %s", unsafe.c_str());
    return false;
  }
  int error = 0;
  if (StatFolder(p, error)) return CanWriteFolder(p.empty() ? "/" : p);
  // Not reachable (a parent is a file, no search permission, ...): nothing can be installed there.
  if (error != ENOENT) return false;
  // The folder is missing: fine when its parent is a folder we may create it in.
  auto slash = p.rfind('/');
  std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
  return StatFolder(parent, error) && CanWriteFolder(parent);
}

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
  if (strcasecmp(target.host.c_str(), base.host.c_str()) != 0) {
    why = "not on the download host " + base.host;
    return false;
  }
  const std::string port = base.scheme == "https" ? base.EffectivePort() : std::string("443");
  if (target.EffectivePort() != port) {
    why = "not on port " + port + " of the download host";
    return false;
  }
  return true;
}

int DownloadProgressValue(int downloadRatio, int percent) {
  return static_cast<int>(static_cast<long long>(downloadRatio) * percent / 100);
}

int InstallProgressValue(int downloadRatio, int percent) {
  return downloadRatio + static_cast<int>(static_cast<long long>(100 - downloadRatio) * percent / 100);
}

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
    if (value > INT_MAX) value = INT_MAX;
  }
  return static_cast<int>(negative ? -value : value);
}

bool ReadProgressFile(const std::wstring& path, int& percent) {
  FILE* f = std::fopen(WideToUtf8(path).c_str(), "r");
  if (!f) return false;
  char buf[kProgressBytes];
  std::size_t n = std::fread(buf, 1, sizeof(buf), f);
  std::fclose(f);
  percent = ParseProgressPercent(buf, n);
  return true;
}

}  // namespace zk
