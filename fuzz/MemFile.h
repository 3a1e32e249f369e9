// A file holding fuzz bytes, for parsers that read from a path or a descriptor: an anonymous
// memory file, named through /proc/self/fd. Closed when destroyed.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace zk::fuzz {

class MemFile {
 public:
  MemFile(const void* data, std::size_t size) : fd_(memfd_create("zkfuzz", MFD_CLOEXEC)) {
    const char* p = static_cast<const char*>(data);
    while (fd_ >= 0 && size > 0) {
      ssize_t n = ::write(fd_, p, size);
      if (n <= 0) break;
      p += n;
      size -= static_cast<std::size_t>(n);
    }
  }
  ~MemFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  MemFile(const MemFile&) = delete;
  MemFile& operator=(const MemFile&) = delete;

  int Fd() const { return fd_; }
  std::string Path() const { return "/proc/self/fd/" + std::to_string(fd_); }

 private:
  int fd_;
};

}  // namespace zk::fuzz
