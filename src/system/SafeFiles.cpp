#include "system/SafeFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace zk {

int CreateNewFile(const std::string& path, mode_t mode) {
  if (path.empty()) {
    errno = ENOENT;
    return -1;
  }
  // unlink never follows a link: it removes the link itself.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return -1;
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
}

bool WriteNewFile(const std::string& path, const std::string& data, mode_t mode, std::string& error) {
  int fd = CreateNewFile(path, mode);
  if (fd < 0) {
    error = "create " + path + ": " + std::strerror(errno);
    return false;
  }
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = "write " + path + ": " + std::strerror(n < 0 ? errno : EIO);
      ::close(fd);
      ::unlink(path.c_str());
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    error = "close " + path + ": " + std::strerror(errno);
    ::unlink(path.c_str());
    return false;
  }
  return true;
}

bool IsFolderSafeForRoot(const std::string& folder, std::string& reason) {
  std::string path = folder;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty() || path[0] != '/') {
    reason = "\"" + folder + "\" is not an absolute path";
    return false;
  }
  // The deepest part that exists; what is missing will be made by root inside it.
  struct stat st {};
  while (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      reason = path + " cannot be examined: " + std::strerror(errno);
      return false;
    }
    std::size_t slash = path.rfind('/');
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
  char real[PATH_MAX];
  if (!::realpath(path.c_str(), real)) {
    reason = path + " cannot be resolved: " + std::strerror(errno);
    return false;
  }
  std::string part = real;
  for (bool deepest = true;; deepest = false) {
    if (::stat(part.c_str(), &st) != 0) {
      reason = part + " cannot be examined: " + std::strerror(errno);
      return false;
    }
    if (!S_ISDIR(st.st_mode)) {
      reason = part + " is not a folder";
      return false;
    }
    if (st.st_uid != 0) {
      reason = part + " belongs to user " + std::to_string(st.st_uid);
      return false;
    }
    // Above the deepest part a sticky folder (/tmp) is fine: others cannot move or remove root's
    // entry in it. The deepest part must be closed to others, who could otherwise make the missing
    // folders, or links in their place, before root does.
    const bool othersWrite = (st.st_mode & S_IWOTH) || ((st.st_mode & S_IWGRP) && st.st_gid != 0);
    if (othersWrite && (deepest || !(st.st_mode & S_ISVTX))) {
      reason = part + " is writable by other users";
      return false;
    }
    if (part == "/") return true;
    std::size_t slash = part.rfind('/');
    part = slash == 0 ? "/" : part.substr(0, slash);
  }
}

}  // namespace zk
