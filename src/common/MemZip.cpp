#include "common/MemZip.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <new>

namespace zk {
namespace {

constexpr std::uint32_t kLocalHeaderSig = 0x04034b50;
constexpr std::uint32_t kCentralHeaderSig = 0x02014b50;
constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::uint32_t kEnd64Sig = 0x06064b50;
constexpr std::uint32_t kEnd64LocatorSig = 0x07064b50;
constexpr std::uint64_t kEndSize = 22;
constexpr std::uint64_t kEnd64Size = 56;
constexpr std::uint64_t kEnd64LocatorSize = 20;
constexpr std::uint64_t kCentralHeaderSize = 46;
constexpr std::uint64_t kLocalHeaderSize = 30;
constexpr std::uint16_t kZip64ExtraId = 0x0001;
constexpr std::uint16_t kFlagEncrypted = 0x0001;
constexpr std::uint16_t kMethodStored = 0;
constexpr std::uint16_t kMethodDeflate = 8;

std::uint16_t Get16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

std::uint32_t Get32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::uint64_t Get64(const unsigned char* p) {
  return static_cast<std::uint64_t>(Get32(p)) | (static_cast<std::uint64_t>(Get32(p + 4)) << 32);
}

// True when [offset, offset + length) lies inside [0, limit), without overflowing.
bool Fits(std::uint64_t offset, std::uint64_t length, std::uint64_t limit) {
  return offset <= limit && length <= limit - offset;
}

// Inflates a raw deflate stream of `in` into exactly `size` bytes of `out`. Returns nullptr or why not.
const char* Inflate(const unsigned char* in, std::uint64_t inSize, std::uint64_t size, std::string& out) {
  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return "entry does not inflate (no memory)";
  // The output grows as bytes come, never to more than announced: a few hundred bytes can announce
  // gigabytes, and what is announced is only kept when it really inflates to that.
  std::uint64_t capacity = std::min<std::uint64_t>(size, std::max<std::uint64_t>(inSize * 4, 64 * 1024));
  out.resize(static_cast<std::size_t>(capacity));
  std::uint64_t done = 0;
  std::uint64_t consumed = 0;
  const char* why = nullptr;
  bool ended = false;
  while (!why && !ended) {
    if (done == out.size() && done < size) {
      out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(size, done * 2)));
    }
    // At the announced size, one more byte of room tells a longer entry from one that ends there.
    unsigned char spare;
    bool atEnd = done == size;
    std::uint64_t room = atEnd ? 1 : out.size() - done;
    z.next_out = atEnd ? &spare : reinterpret_cast<Bytef*>(&out[static_cast<std::size_t>(done)]);
    z.avail_out = static_cast<uInt>(std::min<std::uint64_t>(room, UINT_MAX));
    std::uint64_t inLeft = inSize - consumed;
    z.next_in = const_cast<Bytef*>(in + consumed);
    z.avail_in = static_cast<uInt>(std::min<std::uint64_t>(inLeft, UINT_MAX));
    uInt outBefore = z.avail_out;
    uInt inBefore = z.avail_in;
    int rc = inflate(&z, Z_NO_FLUSH);
    std::uint64_t produced = outBefore - z.avail_out;
    consumed += inBefore - z.avail_in;
    if (atEnd && produced > 0) {
      why = "entry is longer than announced";
    } else if (rc == Z_STREAM_END) {
      done += produced;
      ended = true;
      if (done < size) why = "entry is shorter than announced";
    } else if (rc == Z_OK || rc == Z_BUF_ERROR) {
      done += produced;
      // No progress: with all input given the stream stops before its end; otherwise it never moves.
      if (produced == 0 && inBefore == z.avail_in) {
        why = consumed == inSize && done < size ? "entry is shorter than announced" : "entry does not inflate";
      }
    } else {
      why = "entry does not inflate";
    }
  }
  inflateEnd(&z);
  return why;
}

std::uint32_t Crc32(const std::string& bytes) {
  uLong crc = crc32(0L, Z_NULL, 0);
  const Bytef* p = reinterpret_cast<const Bytef*>(bytes.data());
  std::size_t left = bytes.size();
  while (left > 0) {
    uInt n = static_cast<uInt>(std::min<std::size_t>(left, 1u << 30));
    crc = crc32(crc, p, n);
    p += n;
    left -= n;
  }
  return static_cast<std::uint32_t>(crc);
}

}  // namespace

MemZipReader::MemZipReader(const void* data, std::size_t size)
    : data_(static_cast<const unsigned char*>(data)), size_(data ? size : 0) {
  if (size_ < kEndSize) return;
  // The end record is the last one whose comment fits in the buffer; the comment is at most 64 KiB.
  std::uint64_t end = size_ - kEndSize;
  std::uint64_t lowest = end > 0xFFFF ? end - 0xFFFF : 0;
  bool found = false;
  for (std::uint64_t at = end + 1; at-- > lowest;) {
    if (Get32(data_ + at) == kEndSig && Get16(data_ + at + 20) <= size_ - kEndSize - at) {
      end = at;
      found = true;
      break;
    }
  }
  if (!found) return;
  const unsigned char* e = data_ + end;
  std::uint64_t disk = Get16(e + 4), directoryDisk = Get16(e + 6);
  std::uint64_t entriesHere = Get16(e + 8), entries = Get16(e + 10);
  std::uint64_t directorySize = Get32(e + 12), directoryOffset = Get32(e + 16);
  // Where the directory must end: at the zip64 end record when there is one, else at the end record.
  std::uint64_t directoryLimit = end;
  if (end >= kEnd64LocatorSize && Get32(data_ + end - kEnd64LocatorSize) == kEnd64LocatorSig) {
    const unsigned char* l = data_ + end - kEnd64LocatorSize;
    if (Get32(l + 4) != 0 || Get32(l + 16) > 1) return;  // several disks
    // The record normally sits right before its locator; its stated offset counts from the archive's
    // start, which is the buffer's start unless something was put before the archive.
    std::uint64_t record = Get64(l + 8);
    std::uint64_t before = end - kEnd64LocatorSize;
    if (!Fits(record, kEnd64Size, before) || Get32(data_ + record) != kEnd64Sig) {
      if (before < kEnd64Size) return;
      record = before - kEnd64Size;
      if (Get32(data_ + record) != kEnd64Sig) return;
    }
    const unsigned char* r = data_ + record;
    disk = Get32(r + 16);
    directoryDisk = Get32(r + 20);
    entriesHere = Get64(r + 24);
    entries = Get64(r + 32);
    directorySize = Get64(r + 40);
    directoryOffset = Get64(r + 48);
    directoryLimit = record;
  }
  if (disk != 0 || directoryDisk != 0 || entriesHere != entries) return;
  if (!Fits(directoryOffset, directorySize, directoryLimit)) return;
  // Each entry takes at least a fixed header: a count the directory cannot hold is a lie.
  if (entries > directorySize / kCentralHeaderSize) return;
  bias_ = directoryLimit - (directoryOffset + directorySize);
  directory_ = bias_ + directoryOffset;
  directoryEnd_ = directory_ + directorySize;
  count_ = entries;
  open_ = true;
}

MemZipReader::~MemZipReader() = default;

bool MemZipReader::ReadEntryAt(std::uint64_t& offset, Entry& entry, std::string& name) const {
  if (!Fits(offset, kCentralHeaderSize, directoryEnd_)) return false;
  const unsigned char* h = data_ + offset;
  if (Get32(h) != kCentralHeaderSig) return false;
  entry.flags = Get16(h + 8);
  entry.method = Get16(h + 10);
  entry.crc = Get32(h + 16);
  entry.compressed = Get32(h + 20);
  entry.size = Get32(h + 24);
  std::uint64_t nameLength = Get16(h + 28), extraLength = Get16(h + 30), commentLength = Get16(h + 32);
  std::uint64_t localHeader = Get32(h + 42);
  if (!Fits(offset + kCentralHeaderSize, nameLength + extraLength + commentLength, directoryEnd_)) return false;
  const unsigned char* n = h + kCentralHeaderSize;
  name.assign(reinterpret_cast<const char*>(n), static_cast<std::size_t>(nameLength));
  // A name ends at a zero byte, as the C functions that use it would read it.
  name.erase(std::min(name.size(), name.find('\0')));
  entry.nameLength = nameLength;

  // Sizes and offsets that do not fit 32 bits are in the zip64 extra field, in this order, each only
  // when its 32-bit field holds all ones.
  const unsigned char* x = n + nameLength;
  const unsigned char* xEnd = x + extraLength;
  std::uint64_t* wide[] = {&entry.size, &entry.compressed, &localHeader};
  bool needWide = entry.size == 0xFFFFFFFF || entry.compressed == 0xFFFFFFFF || localHeader == 0xFFFFFFFF;
  while (needWide && xEnd - x >= 4) {
    std::uint16_t id = Get16(x), length = Get16(x + 2);
    if (length > xEnd - x - 4) return false;
    if (id == kZip64ExtraId) {
      const unsigned char* v = x + 4;
      const unsigned char* vEnd = v + length;
      for (std::uint64_t* field : wide) {
        if (*field != 0xFFFFFFFF) continue;
        if (vEnd - v < 8) return false;
        *field = Get64(v);
        v += 8;
      }
      needWide = false;
    }
    x += 4 + length;
  }
  if (needWide) return false;
  if (localHeader > size_ - bias_) return false;
  entry.localHeader = bias_ + localHeader;
  offset += kCentralHeaderSize + nameLength + extraLength + commentLength;
  return true;
}

bool MemZipReader::ForEach(const std::function<bool(const ZipEntryInfo&)>& visit) {
  if (!open_) return false;
  std::uint64_t offset = directory_;
  for (std::uint64_t i = 0; i < count_; ++i) {
    ZipEntryInfo info;
    Entry entry;
    if (!ReadEntryAt(offset, entry, info.name)) return false;
    info.size = entry.size;
    info.compressed = entry.compressed;
    current_ = entry;
    haveCurrent_ = true;
    bool more = visit(info);
    haveCurrent_ = false;
    if (!more) return false;
  }
  return true;
}

bool MemZipReader::ReadCurrent(const ZipEntryInfo& /*info*/, std::string& out, std::uint64_t maxBytes,
                               std::string* error) {
  auto fail = [&](const char* why) {
    out.clear();
    if (error) *error = why;
    return false;
  };
  out.clear();
  if (!open_) return fail("archive is not open");
  if (!haveCurrent_) return fail("no entry is being visited");
  const Entry& e = current_;
  if (e.size > maxBytes || e.size > out.max_size()) return fail("entry is larger than allowed");
  if (e.flags & kFlagEncrypted) return fail("entry is encrypted");
  if (e.method != kMethodStored && e.method != kMethodDeflate) return fail("entry uses an unsupported compression method");
  // The local header repeats the method and the name; its own extra field may differ in length.
  if (!Fits(e.localHeader, kLocalHeaderSize, directory_)) return fail("entry's local header lies outside the archive");
  const unsigned char* l = data_ + e.localHeader;
  if (Get32(l) != kLocalHeaderSig) return fail("entry's local header is damaged");
  if (Get16(l + 8) != e.method || Get16(l + 26) != e.nameLength) {
    return fail("entry's local header does not match the directory");
  }
  std::uint64_t start = e.localHeader + kLocalHeaderSize + Get16(l + 26) + Get16(l + 28);
  if (!Fits(start, e.compressed, directory_)) return fail("entry's data lies outside the archive");
  const unsigned char* in = data_ + start;
  if (e.method == kMethodStored) {
    if (e.compressed > e.size) return fail("entry is longer than announced");
    if (e.compressed < e.size) return fail("entry is shorter than announced");
    out.assign(reinterpret_cast<const char*>(in), static_cast<std::size_t>(e.size));
  } else {
    const char* why;
    try {
      why = Inflate(in, e.compressed, e.size, out);
    } catch (const std::bad_alloc&) {
      why = "entry is larger than the memory available";
    }
    if (why) return fail(why);
  }
  if (Crc32(out) != e.crc) return fail("entry fails its CRC check");
  return true;
}

bool VerifyZip(const std::string& bytes, std::string* error) {
  MemZipReader zip(bytes.data(), bytes.size());
  if (!zip.IsOpen()) {
    if (error) *error = "not a zip archive";
    return false;
  }
  std::string failure;
  bool ok = zip.ForEach([&](const ZipEntryInfo& info) {
    std::string data, why;
    if (!zip.ReadCurrent(info, data, std::uint64_t(1) << 31, &why)) {
      failure = info.name + ": " + why;
      return false;
    }
    return true;
  });
  if (!ok && failure.empty()) failure = "damaged zip directory";
  if (!ok && error) *error = failure;
  return ok;
}

}  // namespace zk
