#include "download/storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/TextConvert.h"

StorageFile::~StorageFile() { Close(); }

bool StorageFile::Open(const std::wstring& path, Mode mode, boost::system::error_code& ec) {
  Close();
  ec.clear();
  const std::string narrow = zk::WideToUtf8(path);
  // Never through a link: someone who can write the folder must not aim our writes elsewhere.
  int flags = O_CLOEXEC | O_NOFOLLOW | (mode == kReadWrite ? (O_RDWR | O_CREAT) : O_RDONLY);
  int fd = ::open(narrow.c_str(), flags, 0644);
  if (fd < 0) {
    ec.assign(errno, boost::system::system_category());
    return false;
  }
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

int64_t StorageFile::Write(const void* data, int64_t count) {
  int64_t pos = Position();
  if (pos < 0) return -1;
  int64_t n = WriteAt(data, pos, count);
  if (n > 0) Seek(pos + n);
  return n;
}

int64_t StorageFile::Read(void* data, int64_t count) {
  int64_t pos = Position();
  if (pos < 0) return -1;
  int64_t n = ReadAt(data, pos, count);
  if (n > 0) Seek(pos + n);
  return n;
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

default_storge::~default_storge() { file_.Close(); }

void default_storge::Open(const std::wstring& path, boost::system::error_code& ec) {
  file_.Open(path, StorageFile::kReadWrite, ec);
}

void default_storge::Close() { file_.Close(); }

int64_t default_storge::WriteAt(const char* data, int64_t offset, int32_t count) {
  return file_.WriteAt(data, offset, count);
}

int64_t default_storge::Write(const char* data, int32_t count) { return file_.Write(data, count); }

int64_t default_storge::ReadAt(char* data, int64_t offset, int32_t count) { return file_.ReadAt(data, offset, count); }

int64_t default_storge::Read(char* data, int32_t count) { return file_.Read(data, count); }

bool default_storge::AtEnd() {
  char c;
  int64_t pos = file_.Position();
  if (pos < 0) return true;
  return file_.ReadAt(&c, pos, 1) <= 0;
}
