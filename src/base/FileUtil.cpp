// The file helpers' portable parts; each platform's calls are in FileUtil_posix.cpp and FileUtil_win.cpp.
#include "base/FileUtil.h"

#include <cerrno>
#include <cstring>

#include "base/TextConvert.h"

namespace zk {

bool ReplaceFile(const std::string& path, const std::string& data, FileMode mode, std::string& error, OwnerId uid,
                 OwnerId gid) {
  FileReplacer file;
  if (!file.Open(path, error)) return false;
  if (!WriteAll(file.fd(), data.data(), data.size())) {
    error = "cannot write " + file.TempPath() + ": " + std::strerror(errno);
    return false;
  }
  return file.Commit(mode, error, uid, gid);
}

bool CreateFolderTree(const std::wstring& path) { return CreateFolderTree(WideToUtf8(path)); }

}  // namespace zk
