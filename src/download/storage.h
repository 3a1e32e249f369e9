// File storage of the segmented download.
//
// StorageFile: one file opened for positioned reads and writes, never through a link (a reparse
// point on Windows). The read-write mode creates a missing file, never truncates an existing one,
// and keeps other writers out while open, so that another process may read but not write it: an
// advisory write lock (fcntl, whole file) on Linux, a share mode that admits readers only on
// Windows. A file already held so fails to open with EAGAIN/EACCES. Windows failures are reported
// as the errno numbers of the Linux build.
// storage_interface: the files of one download: the data file (positioned writes, its size, the
// space it reserves, syncs) and the small resume-data file beside it, replaced whole; default_storge
// maps it onto one StorageFile and the atomic file replacement of the base library. Tests put a
// layer in its place that can forget everything not synced (a power cut).
//
// Durability contract the download relies on: bytes written before a successful Sync() survive a
// crash; ReplaceWholeFile() leaves the old or the new content, never a mix; nothing else is promised.
//
// Threads: a storage object is used from the event-loop thread of its download, except Sync and
// ReplaceWholeFile, which the download's saving thread (ResumeSaver.h) calls while the event loop goes on
// with WriteAt; never at the same time as Open, Close, Resize or Reserve.
// Failure: open reports the errno through the error out-parameter; reads and writes return the
// count transferred, or -1 with errno kept (never a partial count silently taken as success:
// WriteAt loops until every byte is written or an error occurs).
#pragma once

#include <cerrno>
#include <cstdint>
#include <string>

#include <boost/system/error_code.hpp>

class StorageFile {
 public:
  enum Mode { kReadWrite, kReadOnly };

  StorageFile() = default;
  ~StorageFile();
  StorageFile(const StorageFile&) = delete;
  StorageFile& operator=(const StorageFile&) = delete;

  bool Open(const std::wstring& path, Mode mode, boost::system::error_code& ec);
  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  const std::wstring& Path() const { return path_; }

  int64_t WriteAt(const void* data, int64_t offset, int64_t count);
  int64_t ReadAt(void* data, int64_t offset, int64_t count);
  int64_t Write(const void* data, int64_t count);  // at the current position, which advances
  int64_t Read(void* data, int64_t count);
  int64_t Position() const;
  bool Seek(int64_t offset);
  int64_t Size() const;  // -1 on error
  // The descriptor (POSIX) or the HANDLE (Windows) of the open file; -1 when closed.
  intptr_t Descriptor() const { return fd_; }

 private:
  intptr_t fd_ = -1;
  std::wstring path_;
  Mode mode_ = kReadWrite;
};

class storage_interface {
 public:
  virtual ~storage_interface() = default;
  virtual void Open(const std::wstring& path, boost::system::error_code& ec) = 0;
  virtual void Close() = 0;
  virtual int64_t WriteAt(const char* data, int64_t offset, int32_t count) = 0;
  virtual int64_t Write(const char* data, int32_t count) = 0;
  virtual int64_t ReadAt(char* data, int64_t offset, int32_t count) = 0;
  virtual int64_t Read(char* data, int32_t count) = 0;
  virtual bool AtEnd() = 0;

  // Flushes the data written so far to the disk (fdatasync). False with errno set.
  virtual bool Sync() = 0;
  // Cuts or extends the data file to `size` bytes. False with errno set.
  virtual bool Resize(int64_t size) = 0;
  // Makes sure `size` bytes can be written without running out of space: the bytes not allocated yet
  // must fit into the free space; then they are allocated where the file system can (fallocate),
  // otherwise the file is only extended. The file has at least `size` bytes afterwards. 0, or the
  // errno (ENOSPC when the space is missing, EFBIG past a file-size limit).
  virtual int Reserve(int64_t size) = 0;
  // The data file's size in bytes; -1 with errno set when unknown.
  virtual int64_t Size() = 0;
  // Bytes an unprivileged writer may still put on the data file's file system; -1 when unknown.
  virtual int64_t FreeSpace() { return -1; }
  // Which file the open data file is ("<device>:<inode>" in hexadecimal); empty when unknown.
  virtual std::string Identity() { return {}; }
  // Replaces the file at `path` (the resume data) with `bytes` atomically and durably. False with a
  // reason in `error`.
  virtual bool ReplaceWholeFile(const std::wstring& path, const std::string& bytes, std::string& error) = 0;
};

class default_storge : public storage_interface {
 public:
  ~default_storge() override;
  void Open(const std::wstring& path, boost::system::error_code& ec) override;
  void Close() override;
  int64_t WriteAt(const char* data, int64_t offset, int32_t count) override;
  int64_t Write(const char* data, int32_t count) override;
  int64_t ReadAt(char* data, int64_t offset, int32_t count) override;
  int64_t Read(char* data, int32_t count) override;
  // Whether nothing can be read at the current position (the position is kept).
  bool AtEnd() override;
  bool Sync() override;
  bool Resize(int64_t size) override;
  int Reserve(int64_t size) override;
  int64_t Size() override;
  int64_t FreeSpace() override;
  std::string Identity() override;
  bool ReplaceWholeFile(const std::wstring& path, const std::string& bytes, std::string& error) override;

 private:
  StorageFile file_;
};

// True when another open file (of this process or another one) holds the download lock on `path`:
// a download is writing it. A missing file is not in use.
bool IsFileInUse(const std::wstring& path);
// Deletes the file at `path` (not what a link there points to). False with errno set; a missing
// file is not an error.
bool RemoveStoredFile(const std::wstring& path);
// Puts the finished data file `from` in the place of `to`. Whatever has that name is replaced (a link
// there is replaced itself, never the file it points to); `from` must be the plain file that was
// written, not a link (a reparse point on Windows). Across file systems the bytes are copied into a
// new file, flushed, and `from` is deleted. False with a one-line reason in `error`; both files then
// stay as they were.
bool PlaceStoredFile(const std::wstring& from, const std::wstring& to, std::string& error);
// Makes a completed rename in the folder of `path` survive a power cut (the folder's fsync on Linux;
// Windows writes the move through already). False with errno set.
bool SyncFolderOf(const std::wstring& path);
// Whether an errno from opening a data file means that another download holds its lock.
inline bool IsInUseError(int err) { return err == EAGAIN || err == EACCES; }
// Whether an errno from writing means that the disk, or the user's quota on it, is full (Windows
// reports a full quota as ENOSPC here: it has no errno of its own for it).
inline bool IsNoSpaceError(int err) {
#ifdef EDQUOT
  if (err == EDQUOT) return true;
#endif
  return err == ENOSPC;
}
