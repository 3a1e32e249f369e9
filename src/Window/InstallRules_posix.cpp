// The install rules that ask the file system: Linux's folders, root and its permission bits.
#include "Window/InstallRules.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/TextConvert.h"
#include "log/Log.h"
#include "system/SafeFiles.h"

namespace zk {
namespace {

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

bool RunningElevated() { return ::geteuid() == 0; }

}  // namespace zk
