// The file helpers on Linux (POSIX calls); the portable parts are in FileUtil.cpp.
#include "base/FileUtil.h"

#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/UniqueHandle.h"

namespace zk {
namespace {

// Must run right after the failing call, before anything else can change errno.
std::string Reason(const std::string& step) { return step + ": " + std::strerror(errno); }

}  // namespace

void CloseFd(int fd) { ::close(fd); }

bool WriteAll(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // A write that moves nothing would otherwise loop for ever; it is reported as EIO.
    if (n == 0) {
      errno = EIO;
      return false;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool ReadAllAt(int fd, void* out, std::size_t size, std::uint64_t offset) {
  auto* p = static_cast<char*>(out);
  while (size > 0) {
    ssize_t n = ::pread(fd, p, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;  // the file ends before the range does
      return false;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

bool ReadWholeFile(const std::string& path, std::string& out, std::string& error) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st;
  // An open failure and an fstat failure both come back as "cannot open", with errno's text.
  if (!fd || ::fstat(fd.get(), &st) != 0) {
    error = Reason("cannot open " + path);
    return false;
  }
  // Folders, pipes and devices are refused before anything is read.
  if (!S_ISREG(st.st_mode)) {
    error = path + " is not a regular file";
    return false;
  }
  // `out` is untouched on the failures above; after a read error it holds whatever arrived before
  // it.
  out.clear();
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = Reason("cannot read " + path);
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

FileReplacer::~FileReplacer() { Discard(); }

void FileReplacer::Discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

bool FileReplacer::Open(const std::string& path, std::string& error) {
  // Opening again first drops any previous temporary file.
  Discard();
  path_ = path;
  // Hidden, so that a reader listing the folder never takes it for a finished file.
  const std::size_t nameAt = path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1;
  // "/a/b.txt" gives "/a/.b.txt.XXXXXX" and "b.txt" gives ".b.txt.XXXXXX"; mkostemp replaces the
  // X's and creates the file exclusively with mode 0600.
  std::string tmpl = path.substr(0, nameAt) + "." + path.substr(nameAt) + ".XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  fd_ = ::mkostemp(buf.data(), O_CLOEXEC);
  if (fd_ < 0) {
    error = Reason("cannot create a new file beside " + path);
    return false;
  }
  temp_ = buf.data();
  return true;
}

bool FileReplacer::Commit(FileMode mode, std::string& error, OwnerId uid, OwnerId gid) {
  if (fd_ < 0) {
    error = "no file is open for " + path_;
    return false;
  }
  if (uid != kKeepOwner || gid != kKeepOwner) {
    if (::fchown(fd_, static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0) {
      // Best effort, as stated: the mode below is what matters.
    }
  }
  // fchmod comes after fchown, which can clear set-ID bits, so the file ends up with exactly
  // `mode`.
  if (::fchmod(fd_, static_cast<mode_t>(mode)) != 0) {
    error = Reason("cannot set the mode of " + temp_);
    return false;
  }
  // The content is on disk before the rename makes it visible under the target's name.
  if (::fsync(fd_) != 0) {
    error = Reason("cannot flush " + temp_);
    return false;
  }
  int fd = fd_;
  // Cleared before close, so Discard never closes the descriptor a second time; temp_ is kept so
  // that a failure here still removes the temporary file.
  fd_ = -1;
  if (::close(fd) != 0) {
    error = Reason("cannot close " + temp_);
    return false;
  }
  if (::rename(temp_.c_str(), path_.c_str()) != 0) {
    error = Reason("cannot rename the new file over " + path_);
    return false;
  }
  // Once renamed, the temporary name is gone, and Discard must not unlink it again.
  temp_.clear();
  UniqueFd dir(::open(FolderOf(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The result is ignored, as the header's durability policy states.
  if (dir) ::fsync(dir.get());
  return true;
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string FolderOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // "a" gives ".", "/a" gives "/", "/a/b" gives "/a".
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool CreateFolderTree(const std::string& path) {
  // Collapse doubled separators and drop one trailing separator.
  std::string norm;
  for (char c : path) {
    if (c == '\\') c = '/';
    if (c == '/' && !norm.empty() && norm.back() == '/') continue;
    norm.push_back(c);
  }
  // For example "//x//y/" becomes "/x/y"; a lone "/" stays as it is.
  if (norm.size() >= 2 && norm.back() == '/') norm.pop_back();
  if (norm.empty()) return false;
  if (IsDirectory(norm)) return true;
  // Starting at 1 skips the leading "/" of an absolute path. Failed mkdir calls are not checked,
  // because the last IsDirectory alone decides the result.
  for (std::size_t i = 1; i < norm.size(); ++i) {
    if (norm[i] == '/') {
      std::string part = norm.substr(0, i);
      if (!IsDirectory(part)) ::mkdir(part.c_str(), 0755);
    }
  }
  ::mkdir(norm.c_str(), 0755);
  return IsDirectory(norm);
}

std::string HomeFolder() {
  const char* home = std::getenv("HOME");
  if (home && *home) return home;
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  // A password entry that does not fit the 16384-byte buffer, or is missing, gives the empty
  // result.
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir) {
    return found->pw_dir;
  }
  return std::string();
}

std::string ProgramPath() {
  char buf[PATH_MAX];
  // readlink writes no NUL, so the length it returns bounds the string.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return std::string();
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string ProgramFolder() {
  std::string p = ProgramPath();
  auto pos = p.rfind('/');
  return pos == std::string::npos ? std::string(".") : p.substr(0, pos);
}

}  // namespace zk
