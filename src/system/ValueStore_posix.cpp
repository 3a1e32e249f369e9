/*
 * Keeps the value store in folders and files on Linux. Each operation turns its key path into a
 * folder through KeyFolder and fails when that folder is empty. The process-wide default root sits
 * behind a mutex, so Default and SetDefaultRoot can run on any thread. CreateKey builds the folder
 * chain one level at a time, ReadString reads a bounded regular file, and WriteString hands the
 * whole text to ReplaceFile.
 */
#include "system/ValueStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/FileUtil.h"
#include "base/UniqueHandle.h"

namespace zk {
namespace {

std::mutex g_rootMutex;
std::string g_defaultRoot;  // empty: the standard root

// Creates one folder; true when it exists afterwards. `created` tells whether this call made it.
bool MakeFolder(const std::string& path, bool& created) {
  created = false;
  if (::mkdir(path.c_str(), 0755) == 0) {
    created = true;
    return true;
  }
  // A name that exists as something other than a folder counts as a failure.
  return errno == EEXIST && IsDirectory(path);
}


}  // namespace

ValueStore::ValueStore(std::string root) : root_(std::move(root)) {
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
}

ValueStore ValueStore::Default() {
  std::lock_guard<std::mutex> lock(g_rootMutex);
  return ValueStore(g_defaultRoot.empty() ? StandardRoot() : g_defaultRoot);
}

void ValueStore::SetDefaultRoot(const std::string& root) {
  std::lock_guard<std::mutex> lock(g_rootMutex);
  g_defaultRoot = root;
}

std::string ValueStore::StandardRoot() {
  if (::geteuid() == 0) return "/var/lib/zorkan-registry";
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored, as the XDG base directory rules require.
  if (config && config[0] == '/') return std::string(config) + "/zorkan-registry";
  std::string home = HomeFolder();
  // With no home folder the root is empty, which makes KeyFolder return empty and every operation
  // on the store fail.
  if (home.empty()) return std::string();
  return home + "/.config/zorkan-registry";
}

std::string ValueStore::KeyFolder(const std::string& keyPath) const {
  return JoinKeyPath(root_, keyPath, '/');
}

ValueStore::KeyDisposition ValueStore::CreateKey(const std::string& keyPath) const {
  std::string target = KeyFolder(keyPath);
  if (target.empty()) return KeyDisposition::kFailed;
  if (IsDirectory(target)) {
    return ::access(target.c_str(), W_OK | X_OK) == 0 ? KeyDisposition::kOpenedExisting : KeyDisposition::kFailed;
  }
  // Create the root and every missing folder on the way, the last one being the key itself.
  bool created = false;
  // Each prefix that ends before a "/" is made in turn, and finally the whole path. Starting at 1
  // skips the leading "/". For "/s/A/B" that is "/s", then "/s/A", then "/s/A/B", so created ends
  // up reflecting only the last one, the key.
  for (std::size_t pos = 1; pos <= target.size(); ++pos) {
    if (pos < target.size() && target[pos] != '/') continue;
    if (!MakeFolder(target.substr(0, pos), created)) return KeyDisposition::kFailed;
  }
  if (::access(target.c_str(), W_OK | X_OK) != 0) return KeyDisposition::kFailed;
  // Another process may have created the key between the check above and the mkdir.
  return created ? KeyDisposition::kCreatedNew : KeyDisposition::kOpenedExisting;
}

bool ValueStore::KeyExists(const std::string& keyPath) const {
  std::string folder = KeyFolder(keyPath);
  return !folder.empty() && IsDirectory(folder) && ::access(folder.c_str(), R_OK | X_OK) == 0;
}

bool ValueStore::ReadString(const std::string& keyPath, const std::string& valueName, std::string& value) const {
  std::string folder = KeyFolder(keyPath);
  if (folder.empty() || !ValidName(valueName)) return false;
  // O_NOFOLLOW makes a value file that is a symbolic link fail to open, and the fstat check
  // refuses anything but a regular file.
  UniqueFd fd(::open((folder + "/" + valueName).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return false;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::vector<char> buffer(kMaxValueBytes, '\0');
  std::size_t used = 0;
  // Reads until end of file or kMaxValueBytes, retrying after EINTR; a 3000-byte file yields its
  // first 2048 bytes.
  while (used < buffer.size()) {
    ssize_t n = ::read(fd.get(), buffer.data() + used, buffer.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  // strnlen stops at the first NUL within the bytes read, so a file holding "ab", NUL, "cd" reads
  // as "ab".
  value.assign(buffer.data(), ::strnlen(buffer.data(), used));
  return true;
}

bool ValueStore::WriteString(const std::string& keyPath, const std::string& valueName,
                             const std::string& value) const {
  std::string folder = KeyFolder(keyPath);
  // The key folder must already exist. The error text from ReplaceFile is dropped, and only the
  // result reports failure.
  if (folder.empty() || !ValidName(valueName) || !IsDirectory(folder)) return false;
  std::string error;
  return ReplaceFile(folder + "/" + valueName, value, 0644, error);
}

}  // namespace zk
