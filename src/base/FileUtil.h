// The file helpers every folder uses: complete writes, atomic replacement of a file, folder checks,
// folder trees, the home folder and the running program's path. Nothing here logs; failures come
// back as results (with errno set, or a reason in `error`) and the caller decides what they mean.
// Every function may be called from any thread.
//
// Durability policy for replacing a file (the one policy of the program): the new content goes to a
// temporary file beside the target (same folder, so the rename cannot cross file systems), the file
// is flushed to disk (fsync; FlushFileBuffers on Windows), given its mode, renamed over the target,
// and then the folder is flushed so that the rename itself survives a crash (on Windows the rename
// is written through instead). Readers see the old file or the new one, never a part. On any failure
// before the rename the target is untouched and the temporary file is removed. A failed flush of the
// folder after the rename is not reported: the new content is in place, and some file systems cannot
// flush folders.
//
// Paths are UTF-8. On Windows they go to the wide-character Win32 file interface, "/" and "\\" both
// separate, file descriptors are the C runtime's, and modes and owners are not applied (a new file
// takes the access rules of its folder).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zk {

// A file's permission bits (0644) and a user or group id; kKeepOwner leaves the owner as it is.
using FileMode = std::uint32_t;
using OwnerId = std::uint32_t;
constexpr OwnerId kKeepOwner = 0xFFFFFFFFu;

// Writes all `size` bytes to `fd`, retrying interrupted and short writes. False with errno set.
bool WriteAll(int fd, const void* data, std::size_t size);
// Reads exactly `size` bytes at `offset` (pread). False with errno set; a file that ends first
// gives EIO.
bool ReadAllAt(int fd, void* out, std::size_t size, std::uint64_t offset);

// Reads the whole regular file at `path` into `out`. False with a reason in `error`.
bool ReadWholeFile(const std::string& path, std::string& out, std::string& error);

// A file being replaced: Open makes the temporary file beside `path`; the caller writes it through
// fd() (and may read it back); Commit flushes it and renames it over `path` as stated above. The
// destructor removes the temporary file when Commit did not succeed. One thread at a time.
class FileReplacer {
 public:
  FileReplacer() = default;
  ~FileReplacer();
  FileReplacer(const FileReplacer&) = delete;
  FileReplacer& operator=(const FileReplacer&) = delete;

  // Creates the hidden "<folder>/.<name>.XXXXXX" (mode 0600 until Commit). False with a reason in `error`.
  bool Open(const std::string& path, std::string& error);
  int fd() const { return fd_; }
  const std::string& TempPath() const { return temp_; }
  // Gives the file `mode` (and, best effort, `uid`/`gid` when not -1: keeping an owner needs
  // privileges we may not have), flushes it, renames it over the target and flushes the folder.
  // False with a reason in `error`; the target is then as it was.
  bool Commit(FileMode mode, std::string& error, OwnerId uid = kKeepOwner, OwnerId gid = kKeepOwner);

 private:
  void Discard();
  std::string path_;
  std::string temp_;
  int fd_ = -1;
};

// Replaces (or creates) `path` with `data` through a FileReplacer. False with a reason in `error`.
bool ReplaceFile(const std::string& path, const std::string& data, FileMode mode, std::string& error,
                 OwnerId uid = kKeepOwner, OwnerId gid = kKeepOwner);

// True when `path` names a folder (links followed).
bool IsDirectory(const std::string& path);
// The folder part of `path`: "." for a bare name, "/" for a name in the root (on Windows also
// "C:\\" for a name in a drive's root).
std::string FolderOf(const std::string& path);
// Creates a folder and every missing parent (mode 0755). "\" counts as "/", doubled separators
// collapse and a trailing one is ignored. True when the folder exists afterwards; false for "".
bool CreateFolderTree(const std::string& path);
bool CreateFolderTree(const std::wstring& path);  // the same, for wide text (UTF-8 inside)

// The user's home folder: $HOME when set and not empty, else the password entry of the effective
// user (on Windows: the known folder of the user's profile); empty when neither is known.
std::string HomeFolder();
// The running program's full path and its folder (no trailing separator), from /proc/self/exe (on
// Windows from the module's file name). Empty path (and folder ".") when it cannot be read.
std::string ProgramPath();
std::string ProgramFolder();

}  // namespace zk

// The window's and the feed's code outside the namespace calls it unqualified.
using zk::CreateFolderTree;
