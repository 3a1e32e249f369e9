// The resource block: the program's embedded resources (skin, configuration, domain token, icon,
// version record, signer pins), appended to the end of the program file. The build appends the
// default block; the resource packer (tools/zkres) replaces it in a built program without compiling.
//
// Layout, all integers little-endian, offsets from the first byte of the block:
//   entry data, back to back
//   directory: count x { u32 id; u32 zero; u64 offset; u64 size }
//   trailer (32 bytes): u64 directory offset; u32 count; u32 CRC-32 of everything before the trailer;
//                       u64 block size (trailer included); 8 bytes magic "ZKRSRC01"
// A file without the magic has no block. A block whose sizes do not fit the file, whose entries
// overlap the directory or each other, that has more than kMaxResourceEntries entries or an entry
// above kMaxResourceEntryBytes, or whose CRC differs is corrupt; readers treat both as "no
// resources". Entries of size zero may stand anywhere in the data area.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zk {

inline constexpr std::uint64_t kMaxResourceEntries = 256;
inline constexpr std::uint64_t kMaxResourceEntryBytes = 64ull << 20;

enum ResourceId : std::uint32_t {
  kResVersion = 16,  // the version record (text, see VersionRecord below)
  kResIcon = 101,    // PNG
  kResSkin = 104,    // zip
  kResConfig = 105,  // zip
  kResDomain = 106,  // text
  kResSignerPins = 107,  // text: the keys an installer's signature must chain to (system/SignerPins.h)
};

struct ResourceEntry {
  std::uint32_t id = 0;
  std::string data;
};

class ResourceBlock {
 public:
  // Reads the block at the end of `path`. `programSize` (optional) receives the size of the file
  // without its block (the whole file when it has none). Returns false when the file cannot be
  // read, has no block, or its block is corrupt; `error` then says which.
  static bool ReadFromFile(const std::string& path, ResourceBlock& out, std::uint64_t* programSize,
                           std::string* error);
  // Parses a block held in memory at the end of `bytes` (same rules).
  static bool Parse(const std::string& bytes, ResourceBlock& out, std::uint64_t* programSize, std::string* error);

  // The resources of the running program, read once: on Linux the block at the end of
  // /proc/self/exe; on Windows the RCDATA resources 104-107 of the program's own resource section
  // (the ids of ResourceId; a Windows program keeps its icon and version record as the icon group
  // and VERSIONINFO instead). Empty when it has none.
  static const ResourceBlock& Self();

  const std::string* Find(std::uint32_t id) const;
  void Set(std::uint32_t id, std::string data);  // replaces an entry with the same id
  bool Remove(std::uint32_t id);
  const std::vector<ResourceEntry>& Entries() const { return entries_; }
  bool Empty() const { return entries_.empty(); }

  std::string Serialize() const;

 private:
  // Reads `size` bytes at `offset` of the file; false when it cannot.
  using ReadAt = std::function<bool(char* out, std::size_t size, std::uint64_t offset)>;
  // The reading of ReadFromFile over each platform's file interface: the trailer, then the block.
  static bool ReadTail(std::uint64_t fileSize, const ReadAt& readAt, ResourceBlock& out, std::uint64_t* programSize,
                       std::string* error);

  std::vector<ResourceEntry> entries_;
};

// The version record (resource 16): UTF-8 lines "Key=Value", for example
//   FileVersion=1.0.0.0
//   Translation=040904b0
//   StringFileInfo/040904b0/FileDescription=Zorkan Downloader
// "FileVersion" is the fixed file information (four numbers 0..65535); "Translation" is the
// translation table; string values live under "StringFileInfo/<table>/<name>".
struct VersionRecord {
  static bool Parse(const std::string& text, VersionRecord& out);
  std::string Serialize() const;
  std::string Get(const std::string& key) const;  // empty when absent
  std::vector<std::pair<std::string, std::string>> values;
};

}  // namespace zk
