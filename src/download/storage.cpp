/*
 * Builds the cursor-based Read and Write of StorageFile on its positioned transfers. It also
 * implements the platform-neutral part of default_storge by forwarding each call to its one
 * StorageFile. The resume-data file is replaced whole through the base library's atomic file
 * replacement.
 */
#include "download/storage.h"

#include "base/FileUtil.h"
#include "base/TextConvert.h"

StorageFile::~StorageFile() { Close(); }

// The position advances only when bytes moved, so after a -1 it stays put and a retry writes at
// the same place. Example: at position 100, writing 20 bytes leaves it at 120.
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

// Probes with a one-byte positioned read, which leaves the cursor where it was; a closed file or
// an unreadable position counts as the end.
bool default_storge::AtEnd() {
  char c;
  int64_t pos = file_.Position();
  if (pos < 0) return true;
  return file_.ReadAt(&c, pos, 1) <= 0;
}

int64_t default_storge::Size() { return file_.Size(); }

bool default_storge::ReplaceWholeFile(const std::wstring& path, const std::string& bytes, std::string& error) {
  return zk::ReplaceFile(zk::WideToUtf8(path), bytes, 0644, error);
}
