// Reading a zip archive held in memory: the one zip reader of the program (the configuration package,
// the skin, the resource tool), our own over zlib's raw inflate, the same on every platform.
//
// What it reads: the central directory found through the end record (zip64 end records and zip64
// size fields included), stored and deflated entries. Every offset and length is checked against
// the buffer before it is used, in 64-bit arithmetic; an entry's data must lie between its local
// header and the central directory. Entry names of any length are read whole. Encrypted entries,
// other compression methods and archives spread over several disks are refused. Nothing here logs:
// the callers decide what a bad archive means for them.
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

  // False when the buffer is not a zip archive (no valid end record and central directory).
  bool IsOpen() const { return open_; }
  std::uint64_t EntryCount() const { return count_; }

  // Visits the entries in archive order. For each, `visit` may call ReadCurrent() to inflate it.
  // Stops and returns false when the directory is damaged or `visit` returns false.
  bool ForEach(const std::function<bool(const ZipEntryInfo&)>& visit);

  // Inflates the entry being visited into `out` (at most `maxBytes`). False, with a reason in
  // `error`, when the entry does not inflate, is larger than announced or `maxBytes`, is shorter
  // than announced, fails its CRC check, is encrypted or uses another method than stored or deflate.
  bool ReadCurrent(const ZipEntryInfo& info, std::string& out, std::uint64_t maxBytes, std::string* error);

 private:
  // The central directory's record of the entry being visited.
  struct Entry {
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint32_t crc = 0;
    std::uint64_t size = 0;
    std::uint64_t compressed = 0;
    std::uint64_t localHeader = 0;  // offset in the buffer
    std::uint64_t nameLength = 0;
  };
  bool ReadEntryAt(std::uint64_t& offset, Entry& entry, std::string& name) const;

  const unsigned char* data_;
  std::uint64_t size_;
  bool open_ = false;
  std::uint64_t count_ = 0;
  std::uint64_t directory_ = 0;     // offset of the central directory in the buffer
  std::uint64_t directoryEnd_ = 0;  // its end: entries' data lies before it
  std::uint64_t bias_ = 0;          // bytes before the archive (a self-extracting program's code)
  Entry current_;
  bool haveCurrent_ = false;
};

// Checks every entry of a zip held in memory (inflates each and verifies its CRC). False, with the
// failing entry named in `error`, for an archive that the program could not unpack completely.
bool VerifyZip(const std::string& bytes, std::string* error);

}  // namespace zk
