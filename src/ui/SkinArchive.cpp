#include "ui/SkinArchive.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unzip.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/UniqueHandle.h"
#include "system/ResourceBlock.h"

namespace zk {
namespace ui {

namespace {

constexpr std::size_t kMaxEntries = 4096;
constexpr std::uint64_t kMaxEntrySize = 16u << 20;
constexpr std::uint64_t kMaxTotalSize = 64u << 20;

// A read-only stream over a memory block for minizip's 64-bit I/O interface.
struct MemStream {
  const std::string* data = nullptr;
  std::uint64_t pos = 0;
};

voidpf MemOpen(voidpf opaque, const void*, int) {
  auto* s = static_cast<MemStream*>(opaque);
  s->pos = 0;
  return s;
}
uLong MemRead(voidpf, voidpf stream, void* buf, uLong size) {
  auto* s = static_cast<MemStream*>(stream);
  std::uint64_t left = s->data->size() - std::min<std::uint64_t>(s->pos, s->data->size());
  uLong n = static_cast<uLong>(std::min<std::uint64_t>(size, left));
  if (n) std::memcpy(buf, s->data->data() + s->pos, n);
  s->pos += n;
  return n;
}
uLong MemWrite(voidpf, voidpf, const void*, uLong) { return 0; }
ZPOS64_T MemTell(voidpf, voidpf stream) { return static_cast<MemStream*>(stream)->pos; }
long MemSeek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto* s = static_cast<MemStream*>(stream);
  std::uint64_t base = 0;
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET: base = 0; break;
    case ZLIB_FILEFUNC_SEEK_CUR: base = s->pos; break;
    case ZLIB_FILEFUNC_SEEK_END: base = s->data->size(); break;
    default: return -1;
  }
  std::uint64_t target = base + offset;
  if (target > s->data->size()) return -1;
  s->pos = target;
  return 0;
}
int MemClose(voidpf, voidpf) { return 0; }
int MemError(voidpf, voidpf) { return 0; }

struct UnzCloser {
  void operator()(unzFile f) const { unzClose(f); }
};
using UniqueUnz = UniqueHandle<unzFile, UnzCloser>;

bool ReadFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return !in.bad();
}

bool AddFolder(SkinArchive& a, const std::string& root, const std::string& rel, std::uint64_t& total, int depth) {
  if (depth > 16) return false;
  DIR* d = opendir((root + "/" + rel).c_str());
  if (!d) return false;
  bool ok = true;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string r = rel.empty() ? name : rel + "/" + name;
    struct stat st {};
    if (stat((root + "/" + r).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      ok = AddFolder(a, root, r, total, depth + 1) && ok;
    } else if (S_ISREG(st.st_mode)) {
      total += static_cast<std::uint64_t>(st.st_size);
      std::string data;
      if (static_cast<std::uint64_t>(st.st_size) > kMaxEntrySize || total > kMaxTotalSize ||
          a.Files().size() >= kMaxEntries || !ReadFile(root + "/" + r, data)) {
        ok = false;
        break;
      }
      a.Add(r, std::move(data));
    }
  }
  closedir(d);
  return ok;
}

}  // namespace

bool SkinArchive::FromFolder(const std::string& folder, SkinArchive& out, std::string* error) {
  SkinArchive result;
  std::uint64_t total = 0;
  if (!AddFolder(result, folder, "", total, 0)) {
    if (error) *error = folder + ": cannot read the folder, or it passes the size limits";
    return false;
  }
  out = std::move(result);
  return true;
}

std::string SkinArchive::Normalise(const std::string& name) {
  std::string n = name;
  std::replace(n.begin(), n.end(), '\\', '/');
  while (n.rfind("./", 0) == 0) n.erase(0, 2);
  return n;
}

bool SkinArchive::FromZip(const std::string& bytes, SkinArchive& out, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  MemStream stream;
  stream.data = &bytes;
  zlib_filefunc64_def io{};
  io.zopen64_file = MemOpen;
  io.zread_file = MemRead;
  io.zwrite_file = MemWrite;
  io.ztell64_file = MemTell;
  io.zseek64_file = MemSeek;
  io.zclose_file = MemClose;
  io.zerror_file = MemError;
  io.opaque = &stream;
  UniqueUnz zip(unzOpen2_64("skin.zip", &io));
  if (!zip) return fail("not a zip archive");
  SkinArchive result;
  std::uint64_t total = 0;
  int rc = unzGoToFirstFile(zip.get());
  while (rc == UNZ_OK) {
    if (result.files_.size() >= kMaxEntries) return fail("too many entries");
    // The name's length comes from the entry header (at most 65535 bytes): ask for it first, then
    // read the whole name into a buffer of that size.
    unz_file_info64 info{};
    if (unzGetCurrentFileInfo64(zip.get(), &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) {
      return fail("unreadable entry header");
    }
    std::string name(static_cast<std::size_t>(info.size_filename), '\0');
    if (!name.empty() &&
        unzGetCurrentFileInfo64(zip.get(), &info, &name[0], static_cast<uLong>(name.size()), nullptr, 0, nullptr, 0) !=
            UNZ_OK) {
      return fail("unreadable entry header");
    }
    name.erase(std::min(name.size(), name.find('\0')));  // a name ends at a zero byte
    std::string entry = Normalise(name);
    if (!entry.empty() && entry.back() != '/') {
      if (info.uncompressed_size > kMaxEntrySize) return fail("entry too large: " + entry);
      total += info.uncompressed_size;
      if (total > kMaxTotalSize) return fail("archive too large");
      if (unzOpenCurrentFile(zip.get()) != UNZ_OK) return fail("cannot open entry: " + entry);
      std::string data(static_cast<std::size_t>(info.uncompressed_size), '\0');
      int got = data.empty() ? 0 : unzReadCurrentFile(zip.get(), &data[0], static_cast<unsigned>(data.size()));
      int closeRc = unzCloseCurrentFile(zip.get());  // checks the CRC once the entry is read in full
      if (got < 0 || static_cast<std::size_t>(got) != data.size() || closeRc != UNZ_OK) {
        return fail("corrupt entry: " + entry);
      }
      result.files_[entry] = std::move(data);
    }
    rc = unzGoToNextFile(zip.get());
  }
  if (rc != UNZ_END_OF_LIST_OF_FILE) return fail("corrupt central directory");
  out = std::move(result);
  return true;
}

bool SkinArchive::FromProgram(const std::string& path, SkinArchive& out, std::string* error) {
  ResourceBlock block;
  std::string why;
  if (!ResourceBlock::ReadFromFile(path, block, nullptr, &why)) {
    if (error) *error = path + ": no resources (" + why + ")";
    return false;
  }
  const std::string* skin = block.Find(kResSkin);
  if (!skin) {
    if (error) *error = path + ": no skin resource";
    return false;
  }
  return FromZip(*skin, out, error);
}

bool SkinArchive::FromSelf(SkinArchive& out, std::string* error) {
  const std::string* skin = ResourceBlock::Self().Find(kResSkin);
  if (!skin) {
    if (error) *error = "the program carries no skin resource";
    return false;
  }
  return FromZip(*skin, out, error);
}

bool SkinArchive::FromPath(const std::string& path, SkinArchive& out, std::string* error) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return FromFolder(path, out, error);
  std::string bytes;
  std::ifstream in(path, std::ios::binary);
  char magic[4] = {};
  if (!in) {
    if (error) *error = path + ": cannot read";
    return false;
  }
  in.read(magic, sizeof magic);
  if (in.gcount() < 4 || std::memcmp(magic, "PK\x03\x04", 4) != 0) return FromProgram(path, out, error);
  // A loose zip is read whole; one larger than everything a skin may hold is refused unread.
  if (::stat(path.c_str(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) > kMaxTotalSize) {
    if (error) *error = path + ": larger than a skin package may be";
    return false;
  }
  if (!ReadFile(path, bytes)) {
    if (error) *error = path + ": cannot read";
    return false;
  }
  return FromZip(bytes, out, error);
}

const std::string* SkinArchive::Find(const std::string& name) const {
  auto it = files_.find(Normalise(name));
  return it == files_.end() ? nullptr : &it->second;
}

void SkinArchive::Add(const std::string& name, std::string data) { files_[Normalise(name)] = std::move(data); }

}  // namespace ui
}  // namespace zk
