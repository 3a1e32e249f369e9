#include "download/storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/TextConvert.h"
#include "system/SafeFiles.h"

bool StorageFile::Open(const std::wstring& path, Mode mode, boost::system::error_code& ec) {
  Close();
  ec.clear();
  const std::string narrow = zk::WideToUtf8(path);
  // Never through a link: someone who can write the folder must not aim our writes elsewhere. A new
  // file is made exclusively; an existing one is opened as it is and must be a plain file (never
  // blocking on a pipe someone left under that name).
  const int base = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  int fd = -1;
  if (mode == kReadWrite) {
    fd = ::open(narrow.c_str(), base | O_RDWR | O_CREAT | O_EXCL, 0644);
    if (fd < 0 && errno == EEXIST) fd = ::open(narrow.c_str(), base | O_RDWR);
  } else {
    fd = ::open(narrow.c_str(), base | O_RDONLY);
  }
  if (fd < 0) {
    ec.assign(errno, boost::system::system_category());
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ec.assign(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, boost::system::system_category());
    ::close(fd);
    return false;
  }
  // Plain files ignore O_NONBLOCK; clear it all the same so that reads and writes keep their usual meaning.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  if (mode == kReadWrite) {
    // Others may read while we write, but not write: an exclusive advisory lock on the whole file.
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
      ec.assign(errno, boost::system::system_category());
      ::close(fd);
      return false;
    }
  }
  fd_ = fd;
  path_ = path;
  mode_ = mode;
  return true;
}

void StorageFile::Close() {
  if (fd_ >= 0) ::close(fd_);  // releases the lock with the last descriptor
  fd_ = -1;
}

int64_t StorageFile::WriteAt(const void* data, int64_t offset, int64_t count) {
  if (fd_ < 0) {
    errno = EBADF;
    return -1;
  }
  const char* p = static_cast<const char*>(data);
  int64_t done = 0;
  while (done < count) {
    ssize_t n = ::pwrite(fd_, p + done, static_cast<size_t>(count - done), offset + done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) {
      errno = EIO;
      return -1;
    }
    done += n;
  }
  return done;
}

int64_t StorageFile::ReadAt(void* data, int64_t offset, int64_t count) {
  if (fd_ < 0) {
    errno = EBADF;
    return -1;
  }
  char* p = static_cast<char*>(data);
  int64_t done = 0;
  while (done < count) {
    ssize_t n = ::pread(fd_, p + done, static_cast<size_t>(count - done), offset + done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;  // end of file
    done += n;
  }
  return done;
}

int64_t StorageFile::Position() const {
  if (fd_ < 0) {
    errno = EBADF;
    return -1;
  }
  return ::lseek(fd_, 0, SEEK_CUR);
}

bool StorageFile::Seek(int64_t offset) { return fd_ >= 0 && ::lseek(fd_, offset, SEEK_SET) == offset; }

int64_t StorageFile::Size() const {
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return -1;
  return st.st_size;
}

bool default_storge::Sync() {
  const int fd = static_cast<int>(file_.Descriptor());
  if (fd < 0) {
    errno = EBADF;
    return false;
  }
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

bool default_storge::Resize(int64_t size) {
  const int fd = static_cast<int>(file_.Descriptor());
  if (fd < 0) {
    errno = EBADF;
    return false;
  }
  while (::ftruncate(fd, size) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

int default_storge::Reserve(int64_t size) {
  const int fd = static_cast<int>(file_.Descriptor());
  if (fd < 0) return EBADF;
  if (size <= 0) return 0;
  // The blocks not allocated yet must fit into the free space. Checked first: an allocation that
  // cannot succeed would otherwise fill the file system before it fails.
  struct stat st {};
  struct statvfs vfs {};
  if (::fstat(fd, &st) != 0 || ::fstatvfs(fd, &vfs) != 0) return errno;
  const int64_t allocated = static_cast<int64_t>(st.st_blocks) * 512;
  const int64_t available = static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize);
  if (size - allocated > available) return ENOSPC;
  // fallocate itself rather than posix_fallocate: where the file system cannot allocate, the C
  // library would write zeros over the whole file instead.
  int err = 0;
  while (::fallocate(fd, 0, 0, size) != 0) {
    err = errno;
    if (err != EINTR) break;
    err = 0;
  }
  if (err == 0) return 0;
  if (err != EOPNOTSUPP && err != ENOSYS) return err;
  if (st.st_size < size && !Resize(size)) return errno;
  return 0;
}

bool IsFileInUse(const std::wstring& path) {
  const int fd = ::open(zk::WideToUtf8(path).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  const bool inUse = ::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
  ::close(fd);
  return inUse;
}

bool RemoveStoredFile(const std::wstring& path) {
  return ::unlink(zk::WideToUtf8(path).c_str()) == 0 || errno == ENOENT;
}

std::string default_storge::Identity() {
  struct stat st {};
  if (file_.Descriptor() < 0 || ::fstat(static_cast<int>(file_.Descriptor()), &st) != 0) return {};
  char text[48];
  std::snprintf(text, sizeof text, "%llx:%llx", static_cast<unsigned long long>(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  return text;
}

int64_t default_storge::FreeSpace() {
  struct statvfs vfs {};
  if (file_.Descriptor() < 0 || ::fstatvfs(static_cast<int>(file_.Descriptor()), &vfs) != 0) return -1;
  return static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize);
}

namespace {

// Copies `from` into a new file at `to` (whatever had that name goes first; neither name is followed
// through a link) and syncs it. False with errno set.
bool CopyToNewFile(const std::string& from, const std::string& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return false;
  const int out = zk::CreateNewFile(to, 0644);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    errno = err;
    return false;
  }
  std::vector<char> buf(1 << 20);
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    for (ssize_t done = 0; ok && done < n;) {
      ssize_t w = ::write(out, buf.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      ok = w > 0;
      if (ok) done += w;
    }
    if (!ok) break;
  }
  ok = ok && ::fsync(out) == 0;
  const int err = errno;
  ::close(in);
  if (::close(out) != 0) ok = false;
  if (!ok) ::unlink(to.c_str());
  errno = err;
  return ok;
}

}  // namespace

bool PlaceStoredFile(const std::wstring& from, const std::wstring& to, std::string& error) {
  const std::string src = zk::WideToUtf8(from), dst = zk::WideToUtf8(to);
  struct stat st {};
  if (::lstat(src.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    error = "cannot move " + src + ": not the plain file that was written";
    return false;
  }
  // rename() replaces whatever has the final name, a link included, never the file a link points at.
  if (::rename(src.c_str(), dst.c_str()) == 0) return true;
  int err = errno;
  if (err == EXDEV) {
    if (CopyToNewFile(src, dst)) {
      ::unlink(src.c_str());
      return true;
    }
    err = errno;
  }
  error = "cannot move " + src + " to " + dst + ": " + std::strerror(err);
  return false;
}

bool SyncFolderOf(const std::wstring& path) {
  std::string folder = zk::WideToUtf8(path);
  const size_t slash = folder.rfind('/');
  folder = slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : folder.substr(0, slash);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  const int err = errno;
  ::close(fd);
  errno = err;
  return ok;
}
