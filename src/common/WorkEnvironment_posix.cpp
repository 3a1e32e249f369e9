/*
 * Makes the work folder private to the effective user: creates missing parents, creates the folder
 * with mode 0700 or accepts an existing one, refuses a non-folder or another owner, and tightens
 * the mode. Returns empty on success, else a one-line reason.
 */
#include "common/WorkEnvironment.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/FileUtil.h"
#include "base/TextConvert.h"

namespace zk {

const wchar_t* const kFolderSeparators = L"/";

std::string MakeWorkFolderPrivate(const std::wstring& workFolder) {
  std::string dir = WideToUtf8(workFolder);
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir.empty()) return "no work folder";
  const std::string parent = FolderOf(dir);
  if (!IsDirectory(parent) && !CreateFolderTree(parent)) return "cannot create " + parent;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return "cannot create " + dir + ": " + std::strerror(errno);
  struct stat st {};
  // lstat does not follow links, so a symbolic link here is refused.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return dir + " is not a folder";
  if (st.st_uid != ::geteuid()) return dir + " belongs to user " + std::to_string(st.st_uid);
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
    return "cannot close " + dir + " to others: " + std::strerror(errno);
  return {};
}

}  // namespace zk
