/*
 * Reads, edits and writes the resource block appended to a program file, and the "Key=Value"
 * version record. Parse (bytes in memory) and ReadTail (reads through a callback) both check the
 * trailer with CheckTrailer, take exactly the last blockSize bytes, and pass them to ParseBlock.
 * ParseBlock checks the directory bounds, CRC, limits and overlaps before it copies any entry.
 * Serialize writes the same layout back: data back to back, then the directory, then the trailer.
 * Find, Set and Remove work on entries in their stored order, and Serialize keeps that order.
 */
#include "system/ResourceBlock.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>


namespace zk {
namespace {

constexpr char kMagic[8] = {'Z', 'K', 'R', 'S', 'R', 'C', '0', '1'};
// The trailer is 8 (directory offset) + 4 (count) + 4 (CRC) + 8 (block size) + 8 (magic) = 32
// bytes; a directory entry is 4 (id) + 4 (zero) + 8 (offset) + 8 (size) = 24 bytes.
constexpr std::size_t kTrailerSize = 32;
constexpr std::size_t kDirEntrySize = 24;
// A block larger than this is not ours: refuse rather than allocate it.
constexpr std::uint64_t kMaxBlockSize = 512ull << 20;

std::uint64_t GetLe(const char* p, int bytes) {
  std::uint64_t v = 0;
  // Starting from the highest byte and shifting left puts earlier bytes lower; bytes 0x34 0x12
  // with bytes=2 give 0x1234. The unsigned char cast keeps bytes of 0x80 and above from
  // sign-extending.
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

void PutLe(std::string& out, std::uint64_t v, int bytes) {
  // Lowest byte first; bits above 8*bytes are dropped.
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void SetError(std::string* error, const char* text) {
  if (error) *error = text;
}

// Parses `block` (exactly the block bytes). Shared by the file and memory readers.
bool ParseBlock(const std::string& block, std::vector<ResourceEntry>& entries, std::string* error) {
  // CheckTrailer has already required blockSize >= kTrailerSize, so t lies inside the block.
  const char* t = block.data() + block.size() - kTrailerSize;
  std::uint64_t dirOffset = GetLe(t, 8);
  std::uint64_t count = GetLe(t + 8, 4);
  std::uint32_t crc = static_cast<std::uint32_t>(GetLe(t + 12, 4));
  std::uint64_t body = block.size() - kTrailerSize;
  // The first two tests come first so that the subtraction cannot wrap and count * kDirEntrySize
  // cannot overflow; the directory must then end exactly at the trailer. With body 100 and
  // dirOffset 52, count 2 passes (52 + 48 = 100), and count 3 fails because 48 / 24 = 2.
  if (dirOffset > body || count > (body - dirOffset) / kDirEntrySize || dirOffset + count * kDirEntrySize != body) {
    SetError(error, "resource directory does not fit the block");
    return false;
  }
  uLong actual = crc32(0L, reinterpret_cast<const Bytef*>(block.data()), 0);
  // crc32 with a zero length returns the start value. The sum covers every byte before the
  // trailer, which matches what Serialize checksums.
  actual = crc32_z(actual, reinterpret_cast<const Bytef*>(block.data()), body);
  if (actual != crc) {
    SetError(error, "resource block checksum mismatch");
    return false;
  }
  if (count > kMaxResourceEntries) {
    SetError(error, "resource directory has too many entries");
    return false;
  }
  // Every entry is checked before any is copied: entries that share bytes would each be copied,
  // so a small block could make the reader allocate many times its size.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;  // offset, size
  for (std::uint64_t i = 0; i < count; ++i) {
    const char* d = block.data() + dirOffset + i * kDirEntrySize;
    std::uint64_t off = GetLe(d + 8, 8);
    std::uint64_t size = GetLe(d + 16, 8);
    // Entry data must lie inside [0, dirOffset). Comparing size with dirOffset - off avoids
    // computing off + size, which could overflow.
    if (off > dirOffset || size > dirOffset - off) {
      SetError(error, "resource entry lies outside the data area");
      return false;
    }
    if (size > kMaxResourceEntryBytes) {
      SetError(error, "resource entry is larger than allowed");
      return false;
    }
    // Empty entries are left out of the overlap check, so they may sit at any offset in the data
    // area.
    if (size > 0) spans.emplace_back(off, size);
  }
  std::sort(spans.begin(), spans.end());
  for (std::size_t i = 1; i < spans.size(); ++i) {
    // After sorting by offset, only neighbours can overlap: (0,10) then (8,4) fails because 8 <
    // 10, while (0,10) then (10,4) passes.
    if (spans[i].first < spans[i - 1].first + spans[i - 1].second) {
      SetError(error, "resource entries overlap");
      return false;
    }
  }
  entries.clear();
  for (std::uint64_t i = 0; i < count; ++i) {
    const char* d = block.data() + dirOffset + i * kDirEntrySize;
    // The id is the low four bytes of the entry; the zero field at +4 is not read. Duplicate ids
    // are kept as they appear.
    entries.push_back({static_cast<std::uint32_t>(GetLe(d, 4)), block.substr(GetLe(d + 8, 8), GetLe(d + 16, 8))});
  }
  return true;
}

bool CheckTrailer(const char* t, std::uint64_t fileSize, std::uint64_t& blockSize, std::string* error) {
  if (std::memcmp(t + 24, kMagic, sizeof(kMagic)) != 0) {
    SetError(error, "no resource block");
    return false;
  }
  blockSize = GetLe(t + 16, 8);
  // blockSize >= kTrailerSize keeps the trailer pointer inside the block; <= fileSize keeps
  // fileSize - blockSize from wrapping; kMaxBlockSize caps what ReadTail allocates.
  if (blockSize < kTrailerSize || blockSize > fileSize || blockSize > kMaxBlockSize) {
    SetError(error, "resource block size does not fit the file");
    return false;
  }
  return true;
}

}  // namespace

bool ResourceBlock::Parse(const std::string& bytes, ResourceBlock& out, std::uint64_t* programSize,
                          std::string* error) {
  // Entries are cleared and programSize is preset to the whole size, so every failure reports no
  // resources and the full file as program.
  out.entries_.clear();
  if (programSize) *programSize = bytes.size();
  if (bytes.size() < kTrailerSize) {
    SetError(error, "no resource block");
    return false;
  }
  std::uint64_t blockSize;
  if (!CheckTrailer(bytes.data() + bytes.size() - kTrailerSize, bytes.size(), blockSize, error)) return false;
  std::string block = bytes.substr(bytes.size() - blockSize);
  if (!ParseBlock(block, out.entries_, error)) return false;
  if (programSize) *programSize = bytes.size() - blockSize;
  return true;
}

bool ResourceBlock::ReadTail(std::uint64_t fileSize, const ReadAt& readAt, ResourceBlock& out,
                             std::uint64_t* programSize, std::string* error) {
  out.entries_.clear();
  if (programSize) *programSize = fileSize;
  if (fileSize < kTrailerSize) {
    SetError(error, "no resource block");
    return false;
  }
  char trailer[kTrailerSize];
  if (!readAt(trailer, kTrailerSize, fileSize - kTrailerSize)) {
    SetError(error, "cannot read the program file");
    return false;
  }
  std::uint64_t blockSize;
  if (!CheckTrailer(trailer, fileSize, blockSize, error)) return false;
  // blockSize is at most kMaxBlockSize here, since CheckTrailer checked it.
  std::string block(blockSize, '\0');
  if (!readAt(&block[0], static_cast<std::size_t>(blockSize), fileSize - blockSize)) {
    SetError(error, "cannot read the resource block");
    return false;
  }
  if (!ParseBlock(block, out.entries_, error)) return false;
  if (programSize) *programSize = fileSize - blockSize;
  return true;
}

// Linear search that returns the first entry with this id. The pointer stays valid until the
// entries change.
const std::string* ResourceBlock::Find(std::uint32_t id) const {
  for (const auto& e : entries_)
    if (e.id == id) return &e.data;
  return nullptr;
}

void ResourceBlock::Set(std::uint32_t id, std::string data) {
  // Replacing in place keeps the entry's position; a new id is appended, so the serialized order
  // follows insertion.
  for (auto& e : entries_) {
    if (e.id == id) {
      e.data = std::move(data);
      return;
    }
  }
  entries_.push_back({id, std::move(data)});
}

bool ResourceBlock::Remove(std::uint32_t id) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [id](const ResourceEntry& e) { return e.id == id; });
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

std::string ResourceBlock::Serialize() const {
  std::string out;
  std::vector<std::uint64_t> offsets;
  for (const auto& e : entries_) {
    offsets.push_back(out.size());
    out += e.data;
  }
  std::uint64_t dirOffset = out.size();
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    PutLe(out, entries_[i].id, 4);
    PutLe(out, 0, 4);
    PutLe(out, offsets[i], 8);
    PutLe(out, entries_[i].data.size(), 8);
  }
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32_z(crc, reinterpret_cast<const Bytef*>(out.data()), out.size());
  PutLe(out, dirOffset, 8);
  PutLe(out, entries_.size(), 4);
  PutLe(out, crc, 4);
  // At this point the trailer has 16 of its 32 bytes; the remaining size and magic fields add 16
  // more. An empty block gives 0 + 16 + 16 = 32.
  PutLe(out, out.size() + 16, 8);
  out.append(kMagic, sizeof(kMagic));
  return out;
}

bool VersionRecord::Parse(const std::string& text, VersionRecord& out) {
  out.values.clear();
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    std::string line = text.substr(pos, eol - pos);
    // The key runs to the first '=', so "A=b=c" gives key "A" and value "b=c". A line without '='
    // or with an empty key fails the whole parse; repeated keys are kept in order.
    pos = eol + 1;
    // Line ends written as CR LF (or with stray CRs) are not part of the value; stripping them all
    // keeps every parsed value writable and readable back unchanged.
    while (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    std::size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0) return false;
    out.values.emplace_back(line.substr(0, eq), line.substr(eq + 1));
  }
  return true;
}

std::string VersionRecord::Serialize() const {
  std::string out;
  // Each pair is written on its own line in stored order, so Parse reads it back.
  for (const auto& kv : values) out += kv.first + "=" + kv.second + "\n";
  return out;
}

std::string VersionRecord::Get(const std::string& key) const {
  for (const auto& kv : values)
    if (kv.first == key) return kv.second;
  return std::string();
}

}  // namespace zk
