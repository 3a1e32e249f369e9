// Reading a zip archive held in memory (minizip over a read-only buffer): the one zip reader of the
// program (the configuration package, the skin, the resource tool). Every seek and read is checked
// against the buffer's bounds; entry names of any length are read whole. Nothing here logs: the
// callers decide what a bad archive means for them.
//
// The buffer must outlive the reader. One reader is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace zk {

struct ZipEntryInfo {
  std::string name;            // as stored (up to the first zero byte): "/" separated, folders end in "/"
  std::uint64_t size = 0;      // uncompressed size announced by the archive
  std::uint64_t compressed = 0;
};

class MemZipReader {
 public:
  MemZipReader(const void* data, std::size_t size);
  ~MemZipReader();
  MemZipReader(const MemZipReader&) = delete;
  MemZipReader& operator=(const MemZipReader&) = delete;

  // False when the buffer is not a zip archive (no valid central directory).
  bool IsOpen() const { return zip_ != nullptr; }
  std::uint64_t EntryCount() const { return count_; }

  // Visits the entries in archive order. For each, `visit` may call ReadCurrent() to inflate it.
  // Stops and returns false when the directory is damaged or `visit` returns false.
  bool ForEach(const std::function<bool(const ZipEntryInfo&)>& visit);

  // Inflates the current entry into `out` (at most `maxBytes`). False, with a reason in `error`,
  // when the entry does not inflate, is larger than announced or `maxBytes`, is shorter than
  // announced, or fails its CRC check.
  bool ReadCurrent(const ZipEntryInfo& info, std::string& out, std::uint64_t maxBytes, std::string* error);

 private:
  struct Source {
    const unsigned char* data;
    std::uint64_t size;
  };
  Source source_;
  void* zip_ = nullptr;  // unzFile
  std::uint64_t count_ = 0;
};

// Checks every entry of a zip held in memory (inflates each and verifies its CRC). False, with the
// failing entry named in `error`, for an archive that the program could not unpack completely.
bool VerifyZip(const std::string& bytes, std::string* error);

}  // namespace zk
