// The resource block on Linux: appended to the program file, read through a descriptor.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/FileUtil.h"
#include "base/UniqueHandle.h"
#include "log/Log.h"
#include "system/ResourceBlock.h"

namespace zk {

// Opens the file read-only and refuses anything other than a regular file. ReadTail then reads the
// trailer and block with positioned reads on that descriptor, which closes when fd goes out of
// scope after ReadTail returns.
bool ResourceBlock::ReadFromFile(const std::string& path, ResourceBlock& out, std::uint64_t* programSize,
                                 std::string* error) {
  out.entries_.clear();
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    if (error) *error = "cannot open the program file";
    return false;
  }
  return ReadTail(
      static_cast<std::uint64_t>(st.st_size),
      [&fd](char* to, std::size_t size, std::uint64_t offset) { return ReadAllAt(fd.get(), to, size, offset); }, out,
      programSize, error);
}

const ResourceBlock& ResourceBlock::Self() {
  // Built once, on the first call. A failure is logged and leaves the block empty; the program
  // size is not asked for.
  static const ResourceBlock self = [] {
    ResourceBlock b;
    std::string error;
    if (!ReadFromFile("/proc/self/exe", b, nullptr, &error)) {
      LOG_INFO("resource block of the program not usable: %s", error.c_str());
    }
    return b;
  }();
  return self;
}

}  // namespace zk
