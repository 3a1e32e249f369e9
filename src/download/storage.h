// File storage of the segmented download.
//
// StorageFile: one file opened for positioned reads and writes. The read-write mode creates a
// missing file, never truncates an existing one, and holds an advisory write lock (fcntl, whole
// file) while open, so that another process honouring the lock may read but not write it; a file
// already locked by another process fails to open with EAGAIN/EACCES.
// storage_interface: the abstract store of downloaded bytes; default_storge maps it onto one
// StorageFile.
//
// Threads: a storage object is used only from the event-loop thread of its download.
// Failure: open reports the errno through the error out-parameter; reads and writes return the
// count transferred, or -1 with errno kept (never a partial count silently taken as success:
// WriteAt loops until every byte is written or an error occurs).
#pragma once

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

 private:
  int fd_ = -1;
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

 private:
  StorageFile file_;
};
