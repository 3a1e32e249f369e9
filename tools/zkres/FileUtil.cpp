/*
 * Reads whole regular files into memory and replaces files crash-safely through a temporary
 * sibling that is written, flushed, given its mode and renamed over the target. ReadWholeFile
 * reads until end of file. WriteFileAtomic relies on a scope guard that unlinks the temporary on
 * every early return until the rename has succeeded, then flushes the folder so the rename itself
 * reaches the disk. Both return false and fill `error` with a message that ends in the errno text.
 */
#include "FileUtil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/UniqueHandle.h"

namespace zkres {
namespace {

// Must run straight after the failing call, before anything else can change errno.
std::string Reason(const std::string& what) { return what + ": " + std::strerror(errno); }

// The folder whose entry the rename changes: "a/b" gives "a", "/b" gives "/", a bare name gives
// ".".
std::string FolderOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

bool ReadWholeFile(const std::string& path, std::string& out, std::string& error) {
  zk::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0) {
    error = Reason("cannot open " + path);
    return false;
  }
  // A directory, device or pipe opens and stats fine, so the file kind is checked separately.
  if (!S_ISREG(st.st_mode)) {
    error = path + " is not a regular file";
    return false;
  }
  out.clear();
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof(buf));
    // A read interrupted by a signal is retried instead of reported.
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

bool WriteFileAtomic(const std::string& path, const std::string& data, mode_t mode, uid_t uid, gid_t gid,
                     std::string& error) {
  // The temporary sits in the target's folder so the rename stays on one filesystem and replaces
  // the target in a single step; mkostemp fills in the six X characters.
  std::string tmpl = path + ".zkres-XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  zk::UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd) {
    error = Reason("cannot create a new file beside " + path);
    return false;
  }
  zk::ScopeGuard removeTemp([&] { ::unlink(name.data()); });
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as failure, so the loop cannot spin forever.
    if (n <= 0) {
      error = Reason("cannot write " + std::string(name.data()));
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  if (uid != static_cast<uid_t>(-1) || gid != static_cast<gid_t>(-1)) {
    // Keeping the owner needs privileges we may not have; the mode below is what matters.
    if (::fchown(fd.get(), uid, gid) != 0) {
    }
  }
  if (::fchmod(fd.get(), mode) != 0) {
    error = Reason("cannot set the mode of " + std::string(name.data()));
    return false;
  }
  // The data must be on disk before the rename, or a crash could leave `path` naming a short or
  // empty file.
  if (::fsync(fd.get()) != 0) {
    error = Reason("cannot flush " + std::string(name.data()));
    return false;
  }
  // Released first so the close result can be checked and the handle is not closed a second time.
  if (::close(fd.release()) != 0) {
    error = Reason("cannot close " + std::string(name.data()));
    return false;
  }
  if (::rename(name.data(), path.c_str()) != 0) {
    error = Reason("cannot rename the new file over " + path);
    return false;
  }
  // After the rename the temporary name no longer exists, so the guard must not unlink it.
  removeTemp.Dismiss();
  zk::UniqueFd dir(::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Best effort: `path` is already replaced, so a failing folder flush is not reported.
  if (dir) ::fsync(dir.get());
  return true;
}

}  // namespace zkres
