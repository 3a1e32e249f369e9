#include "common/MemZip.h"

#include <minizip/unzip.h>

#include <algorithm>
#include <cstring>

namespace zk {
namespace {

// A cursor over the caller's buffer; minizip opens one per archive (and sometimes a second one).
struct MemStream {
  const unsigned char* data;
  std::uint64_t size;
  std::uint64_t pos;
};

voidpf ZCALLBACK MemOpen(voidpf opaque, const void* /*filename*/, int mode) {
  if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) != ZLIB_FILEFUNC_MODE_READ) return nullptr;
  auto* src = static_cast<const MemStream*>(opaque);
  return new MemStream{src->data, src->size, 0};
}

uLong ZCALLBACK MemRead(voidpf /*opaque*/, voidpf stream, void* buf, uLong size) {
  auto* s = static_cast<MemStream*>(stream);
  std::uint64_t left = s->pos < s->size ? s->size - s->pos : 0;
  uLong n = static_cast<uLong>(size < left ? size : left);
  if (n) std::memcpy(buf, s->data + s->pos, n);
  s->pos += n;
  return n;
}

uLong ZCALLBACK MemWrite(voidpf, voidpf, const void*, uLong) { return 0; }

ZPOS64_T ZCALLBACK MemTell(voidpf /*opaque*/, voidpf stream) { return static_cast<MemStream*>(stream)->pos; }

long ZCALLBACK MemSeek(voidpf /*opaque*/, voidpf stream, ZPOS64_T offset, int origin) {
  auto* s = static_cast<MemStream*>(stream);
  std::uint64_t base;
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET: base = 0; break;
    case ZLIB_FILEFUNC_SEEK_CUR: base = s->pos; break;
    case ZLIB_FILEFUNC_SEEK_END: base = s->size; break;
    default: return -1;
  }
  if (offset > s->size || base > s->size - offset) return -1;
  s->pos = base + offset;
  return 0;
}

int ZCALLBACK MemClose(voidpf /*opaque*/, voidpf stream) {
  delete static_cast<MemStream*>(stream);
  return 0;
}

int ZCALLBACK MemError(voidpf, voidpf) { return 0; }

}  // namespace

MemZipReader::MemZipReader(const void* data, std::size_t size)
    : source_{static_cast<const unsigned char*>(data), size} {
  if (!data || size == 0) return;
  // minizip copies the function table; the opaque pointer (our source) must stay valid.
  zlib_filefunc64_def funcs{};
  funcs.zopen64_file = MemOpen;
  funcs.zread_file = MemRead;
  funcs.zwrite_file = MemWrite;
  funcs.ztell64_file = MemTell;
  funcs.zseek64_file = MemSeek;
  funcs.zclose_file = MemClose;
  funcs.zerror_file = MemError;
  funcs.opaque = &source_;
  unzFile zip = unzOpen2_64("memory", &funcs);
  if (!zip) return;
  unz_global_info64 info;
  if (unzGetGlobalInfo64(zip, &info) != UNZ_OK) {
    unzClose(zip);
    return;
  }
  zip_ = zip;
  count_ = info.number_entry;
}

MemZipReader::~MemZipReader() {
  if (zip_) unzClose(static_cast<unzFile>(zip_));
}

bool MemZipReader::ForEach(const std::function<bool(const ZipEntryInfo&)>& visit) {
  if (!zip_) return false;
  unzFile zip = static_cast<unzFile>(zip_);
  if (count_ == 0) return true;
  if (unzGoToFirstFile(zip) != UNZ_OK) return false;
  for (std::uint64_t i = 0; i < count_; ++i) {
    // The name's length comes from the entry header (at most 65535 bytes): ask for it first, then
    // read the whole name, so that no name is cut.
    unz_file_info64 fi;
    if (unzGetCurrentFileInfo64(zip, &fi, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) return false;
    ZipEntryInfo info;
    info.name.assign(static_cast<std::size_t>(fi.size_filename), '\0');
    if (!info.name.empty() && unzGetCurrentFileInfo64(zip, &fi, &info.name[0], static_cast<uLong>(info.name.size()),
                                                      nullptr, 0, nullptr, 0) != UNZ_OK) {
      return false;
    }
    // A name ends at a zero byte, as the C functions that use it would read it.
    info.name.erase(std::min(info.name.size(), info.name.find('\0')));
    info.size = fi.uncompressed_size;
    info.compressed = fi.compressed_size;
    if (!visit(info)) return false;
    if (i + 1 < count_ && unzGoToNextFile(zip) != UNZ_OK) return false;
  }
  return true;
}

bool MemZipReader::ReadCurrent(const ZipEntryInfo& info, std::string& out, std::uint64_t maxBytes,
                               std::string* error) {
  auto fail = [error](const char* why) {
    if (error) *error = why;
    return false;
  };
  out.clear();
  if (!zip_) return fail("archive is not open");
  if (info.size > maxBytes) return fail("entry is larger than allowed");
  unzFile zip = static_cast<unzFile>(zip_);
  if (unzOpenCurrentFile(zip) != UNZ_OK) return fail("entry cannot be opened (unsupported method or damaged header)");
  out.resize(static_cast<std::size_t>(info.size));
  std::uint64_t done = 0;
  bool ok = true;
  const char* why = nullptr;
  while (done < info.size) {
    std::uint64_t want = info.size - done;
    unsigned chunk = static_cast<unsigned>(want < (1u << 20) ? want : (1u << 20));
    int n = unzReadCurrentFile(zip, &out[done], chunk);
    if (n < 0) {
      ok = false;
      why = "entry does not inflate";
      break;
    }
    if (n == 0) {
      ok = false;
      why = "entry is shorter than announced";
      break;
    }
    done += static_cast<std::uint64_t>(n);
  }
  if (ok) {
    // Anything left means the entry is longer than its header says.
    char extra;
    int n = unzReadCurrentFile(zip, &extra, 1);
    if (n != 0) {
      ok = false;
      why = n > 0 ? "entry is longer than announced" : "entry does not inflate";
    }
  }
  int closeResult = unzCloseCurrentFile(zip);
  if (ok && closeResult == UNZ_CRCERROR) {
    ok = false;
    why = "entry fails its CRC check";
  }
  if (!ok) {
    out.clear();
    return fail(why);
  }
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
