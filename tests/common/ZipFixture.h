// Zip archives written byte by byte for the reader's tests, on every platform: stored or deflated
// entries, zip64 fields, data descriptors, bytes before the archive, and the offsets of each record so
// that a test can damage one field. Nothing here checks anything: the fixture writes what it is told.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zktest {

struct ZipFixtureEntry {
  std::string name;
  std::string data;
  std::uint16_t method = 8;     // 0 stored, 8 deflate
  bool zip64 = false;           // sizes and offset in the zip64 extra field (all ones in the headers)
  bool descriptor = false;      // sizes and CRC after the data (flag bit 3), zeros in the local header
};

struct ZipFixtureOptions {
  std::string prefix;           // bytes before the archive (a self-extracting program's code)
  std::string comment;          // the end record's comment
  bool zip64End = false;        // zip64 end record and locator before the end record
};

// Where each record of a built archive starts.
struct ZipLayout {
  std::vector<std::size_t> local;    // local headers
  std::vector<std::size_t> data;     // entries' data
  std::vector<std::size_t> central;  // central directory headers
  std::size_t directory = 0;
  std::size_t end = 0;               // the end record
  std::size_t end64 = 0;             // the zip64 end record (zip64End)
};

inline void Put16(std::string& s, std::size_t at, std::uint16_t v) {
  s[at] = static_cast<char>(v & 0xFF);
  s[at + 1] = static_cast<char>(v >> 8);
}
inline void Put32(std::string& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
inline void Put64(std::string& s, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
inline std::uint32_t Get32(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}
inline void Add16(std::string& s, std::uint16_t v) {
  s.append(2, '\0');
  Put16(s, s.size() - 2, v);
}
inline void Add32(std::string& s, std::uint32_t v) {
  s.append(4, '\0');
  Put32(s, s.size() - 4, v);
}
inline void Add64(std::string& s, std::uint64_t v) {
  s.append(8, '\0');
  Put64(s, s.size() - 8, v);
}

inline std::string RawDeflate(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(&out[0]);
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

inline std::string BuildZip(const std::vector<ZipFixtureEntry>& entries, const ZipFixtureOptions& options = {},
                            ZipLayout* layout = nullptr) {
  ZipLayout where;
  std::string zip = options.prefix;
  std::string directory;
  std::vector<std::string> centrals;
  for (const ZipFixtureEntry& e : entries) {
    std::string packed = e.method == 8 ? RawDeflate(e.data) : e.data;
    std::uint32_t crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
    std::uint64_t offset = zip.size() - options.prefix.size();
    std::uint16_t flags = e.descriptor ? 0x0008 : 0;
    std::uint32_t small = e.zip64 ? 0xFFFFFFFF : 0;
    where.local.push_back(zip.size());
    Add32(zip, 0x04034b50);
    Add16(zip, e.zip64 ? 45 : 20);
    Add16(zip, flags);
    Add16(zip, e.method);
    Add32(zip, 0);  // time and date
    Add32(zip, e.descriptor ? 0 : crc);
    Add32(zip, e.descriptor ? 0 : (e.zip64 ? small : static_cast<std::uint32_t>(packed.size())));
    Add32(zip, e.descriptor ? 0 : (e.zip64 ? small : static_cast<std::uint32_t>(e.data.size())));
    Add16(zip, static_cast<std::uint16_t>(e.name.size()));
    Add16(zip, e.zip64 ? 20 : 0);
    zip += e.name;
    if (e.zip64) {
      Add16(zip, 0x0001);
      Add16(zip, 16);
      Add64(zip, e.data.size());
      Add64(zip, packed.size());
    }
    where.data.push_back(zip.size());
    zip += packed;
    if (e.descriptor) {
      Add32(zip, 0x08074b50);
      Add32(zip, crc);
      Add32(zip, static_cast<std::uint32_t>(packed.size()));
      Add32(zip, static_cast<std::uint32_t>(e.data.size()));
    }
    std::string c;
    Add32(c, 0x02014b50);
    Add16(c, 0x031E);
    Add16(c, e.zip64 ? 45 : 20);
    Add16(c, flags);
    Add16(c, e.method);
    Add32(c, 0);
    Add32(c, crc);
    Add32(c, e.zip64 ? small : static_cast<std::uint32_t>(packed.size()));
    Add32(c, e.zip64 ? small : static_cast<std::uint32_t>(e.data.size()));
    Add16(c, static_cast<std::uint16_t>(e.name.size()));
    Add16(c, e.zip64 ? 28 : 0);
    Add16(c, 0);  // comment
    Add16(c, 0);  // disk
    Add16(c, 0);  // internal attributes
    Add32(c, 0);  // external attributes
    Add32(c, e.zip64 ? small : static_cast<std::uint32_t>(offset));
    c += e.name;
    if (e.zip64) {
      Add16(c, 0x0001);
      Add16(c, 24);
      Add64(c, e.data.size());
      Add64(c, packed.size());
      Add64(c, offset);
    }
    centrals.push_back(c);
  }
  where.directory = zip.size();
  for (const std::string& c : centrals) {
    where.central.push_back(zip.size());
    zip += c;
  }
  std::uint64_t directorySize = zip.size() - where.directory;
  std::uint64_t directoryOffset = where.directory - options.prefix.size();
  if (options.zip64End) {
    where.end64 = zip.size();
    Add32(zip, 0x06064b50);
    Add64(zip, 44);
    Add16(zip, 45);
    Add16(zip, 45);
    Add32(zip, 0);
    Add32(zip, 0);
    Add64(zip, entries.size());
    Add64(zip, entries.size());
    Add64(zip, directorySize);
    Add64(zip, directoryOffset);
    Add32(zip, 0x07064b50);
    Add32(zip, 0);
    Add64(zip, where.end64 - options.prefix.size());
    Add32(zip, 1);
  }
  where.end = zip.size();
  Add32(zip, 0x06054b50);
  Add16(zip, 0);
  Add16(zip, 0);
  Add16(zip, options.zip64End ? 0xFFFF : static_cast<std::uint16_t>(entries.size()));
  Add16(zip, options.zip64End ? 0xFFFF : static_cast<std::uint16_t>(entries.size()));
  Add32(zip, options.zip64End ? 0xFFFFFFFF : static_cast<std::uint32_t>(directorySize));
  Add32(zip, options.zip64End ? 0xFFFFFFFF : static_cast<std::uint32_t>(directoryOffset));
  Add16(zip, static_cast<std::uint16_t>(options.comment.size()));
  zip += options.comment;
  if (layout) *layout = where;
  return zip;
}

}  // namespace zktest
