#include "system/SafeFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace zk {

namespace {
// Writes all of `data`; false with errno set.
bool WriteAllTo(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}
}  // namespace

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

namespace {

constexpr int kMaxLinks = 40;

// Whether others than root may change entries in a folder described by `st`.
bool OthersMayWrite(const struct stat& st) {
  return (st.st_mode & S_IWOTH) || ((st.st_mode & S_IWGRP) && st.st_gid != 0);
}

// The rule for one existing folder of a root install path: root's, and closed to others, except that
// a sticky folder is fine where it is not the folder root creates in (`closed` false).
bool JudgeRootFolder(const std::string& path, const struct stat& st, bool closed, std::string& reason) {
  if (!S_ISDIR(st.st_mode)) {
    reason = path + " is not a folder";
    return false;
  }
  if (st.st_uid != 0) {
    reason = path + " belongs to user " + std::to_string(st.st_uid);
    return false;
  }
  if (OthersMayWrite(st) && (closed || !(st.st_mode & S_ISVTX))) {
    reason = path + " is writable by other users";
    return false;
  }
  return true;
}

// The parts of an absolute path: empty and "." parts dropped. False for a relative path or one with
// ".." (what it names would depend on the links before it).
bool SplitAbsolute(const std::string& path, std::vector<std::string>& parts, std::string& reason) {
  parts.clear();
  if (path.empty() || path[0] != '/') {
    reason = "\"" + path + "\" is not an absolute path";
    return false;
  }
  std::size_t pos = 0;
  while (pos < path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    std::string part = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      reason = "\"" + path + "\" climbs with \"..\"";
      return false;
    }
    parts.push_back(part);
  }
  return true;
}

std::string JoinParts(const std::vector<std::string>& parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += "/" + parts[i];
  return out.empty() ? "/" : out;
}

// Judges `path` part by part as written. `closedEnd`: the deepest existing part is where root will
// create (it must be closed, not merely sticky). `mustExist`: every part must exist (a link's target).
bool JudgePathForRoot(const std::string& path, bool closedEnd, bool mustExist, int links, std::string& reason) {
  std::vector<std::string> parts;
  if (!SplitAbsolute(path, parts, reason)) return false;
  // How many parts exist: lstat resolves the links of the parts before, each judged below first.
  std::vector<struct stat> stats(parts.size() + 1);
  std::size_t existing = 0;
  if (::lstat("/", &stats[0]) != 0) {
    reason = std::string("/ cannot be examined: ") + std::strerror(errno);
    return false;
  }
  for (std::size_t i = 1; i <= parts.size(); ++i) {
    const std::string prefix = JoinParts(parts, i);
    if (::lstat(prefix.c_str(), &stats[i]) != 0) {
      if (errno != ENOENT) {
        reason = prefix + " cannot be examined: " + std::strerror(errno);
        return false;
      }
      if (mustExist) {
        reason = prefix + " does not exist";
        return false;
      }
      break;
    }
    existing = i;
  }
  for (std::size_t i = 0; i <= existing; ++i) {
    const std::string prefix = JoinParts(parts, i);
    const bool deepest = i == existing;
    const struct stat& st = stats[i];
    if (!S_ISLNK(st.st_mode)) {
      if (!JudgeRootFolder(prefix, st, deepest && closedEnd, reason)) return false;
      continue;
    }
    // A link is judged itself (root's, in a folder judged above) and then what it names, as typed.
    if (st.st_uid != 0) {
      reason = prefix + " is a link that belongs to user " + std::to_string(st.st_uid);
      return false;
    }
    if (++links > kMaxLinks) {
      reason = path + " goes through too many links";
      return false;
    }
    char target[PATH_MAX];
    const ssize_t n = ::readlink(prefix.c_str(), target, sizeof(target) - 1);
    if (n <= 0) {
      reason = prefix + " cannot be read: " + std::strerror(n < 0 ? errno : EINVAL);
      return false;
    }
    target[n] = '\0';
    const std::string named = target[0] == '/' ? std::string(target) : JoinParts(parts, i - 1) + "/" + target;
    if (!JudgePathForRoot(named, deepest && closedEnd, true, links, reason)) return false;
  }
  return true;
}

// Opens the folder `name` below `dir` without following a link, after making it when missing.
int OpenOrMakeFolderAt(int dir, const std::string& name, mode_t mode) {
  if (::mkdirat(dir, name.c_str(), mode) != 0 && errno != EEXIST) return -1;
  return ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

bool IsFolderSafeForRoot(const std::string& folder, std::string& reason) {
  return JudgePathForRoot(folder, true, false, 0, reason);
}

int MakeFoldersAt(int dir, const std::string& relative, mode_t mode, bool asRoot, std::string& reason) {
  reason.clear();
  int current = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (current < 0) {
    reason = std::string("cannot duplicate a folder descriptor: ") + std::strerror(errno);
    return -1;
  }
  std::size_t pos = 0;
  std::string done;
  while (pos < relative.size()) {
    std::size_t slash = relative.find('/', pos);
    if (slash == std::string::npos) slash = relative.size();
    const std::string part = relative.substr(pos, slash - pos);
    pos = slash + 1;
    if (part.empty() || part == ".") continue;
    done += (done.empty() ? "" : "/") + part;
    if (part == "..") {
      reason = "\"" + relative + "\" climbs with \"..\"";
      ::close(current);
      return -1;
    }
    const int next = OpenOrMakeFolderAt(current, part, mode);
    const int err = errno;
    ::close(current);
    if (next < 0) {
      reason = "cannot make or open " + done + ": " + std::strerror(err);
      return -1;
    }
    current = next;
    struct stat st {};
    if (::fstat(current, &st) != 0 || (asRoot && !JudgeRootFolder(done, st, true, reason))) {
      if (reason.empty()) reason = done + " cannot be examined: " + std::strerror(errno);
      ::close(current);
      return -1;
    }
  }
  return current;
}

int OpenInstallFolder(const std::string& folder, std::string& reason) {
  const bool asRoot = ::geteuid() == 0;
  if (asRoot && !IsFolderSafeForRoot(folder, reason)) return -1;
  std::vector<std::string> parts;
  if (!SplitAbsolute(folder, parts, reason)) return -1;
  // The deepest existing part, opened once; whatever is missing below it is made through descriptors.
  std::size_t existing = parts.size();
  int fd = -1;
  for (;;) {
    const std::string prefix = JoinParts(parts, existing);
    fd = ::open(prefix.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) break;
    if (errno != ENOENT || existing == 0) {
      reason = prefix + " cannot be opened: " + std::strerror(errno);
      return -1;
    }
    --existing;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    reason = JoinParts(parts, existing) + " cannot be examined: " + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  if (asRoot && !JudgeRootFolder(JoinParts(parts, existing), st, true, reason)) {
    ::close(fd);
    return -1;
  }
  std::string rest;
  for (std::size_t i = existing; i < parts.size(); ++i) rest += (rest.empty() ? "" : "/") + parts[i];
  const int result = MakeFoldersAt(fd, rest, 0755, asRoot, reason);
  ::close(fd);
  return result;
}

bool IsSameFolder(const std::string& path, int fd) {
  struct stat a {}, b {};
  return ::stat(path.c_str(), &a) == 0 && ::fstat(fd, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool WriteNewFileAt(int dir, const std::string& name, const std::string& data, mode_t mode, std::string& error) {
  if (name.empty() || name.find('/') != std::string::npos) {
    error = "\"" + name + "\" is not a file name";
    return false;
  }
  if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
    error = "remove " + name + ": " + std::strerror(errno);
    return false;
  }
  const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    error = "create " + name + ": " + std::strerror(errno);
    return false;
  }
  bool ok = WriteAllTo(fd, data);
  if (!ok) error = "write " + name + ": " + std::strerror(errno);
  if (::close(fd) != 0 && ok) {
    ok = false;
    error = "close " + name + ": " + std::strerror(errno);
  }
  if (!ok) ::unlinkat(dir, name.c_str(), 0);
  return ok;
}

}  // namespace zk
