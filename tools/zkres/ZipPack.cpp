/*
 * Builds a zip archive of a folder entirely in memory. Collect walks the folder recursively into a
 * flat list, sorting each folder's children by file name and putting each folder entry before what
 * it holds. PackFolderToZip then hands that list to minizip, whose file callbacks read and write a
 * MemSink string instead of a disk file. A fixed date, fixed attributes and fixed compression
 * settings make the same folder give the same bytes. `zip` is only assigned when every step
 * succeeded.
 */
#include "ZipPack.h"

#include <minizip/zip.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "base/FileUtil.h"

namespace fs = std::filesystem;

namespace zkres {
namespace {

// minizip writes through these callbacks into a growing string.
struct MemSink {
  std::string data;
  std::uint64_t pos = 0;
};

voidpf ZCALLBACK SinkOpen(voidpf opaque, const void*, int) { return opaque; }
uLong ZCALLBACK SinkRead(voidpf, voidpf stream, void* buf, uLong size) {
  auto* s = static_cast<MemSink*>(stream);
  // A position past the end leaves nothing to read, so the read returns 0 instead of copying from
  // beyond the string.
  std::uint64_t left = s->pos < s->data.size() ? s->data.size() - s->pos : 0;
  uLong n = static_cast<uLong>(std::min<std::uint64_t>(size, left));
  std::memcpy(buf, s->data.data() + s->pos, n);
  s->pos += n;
  return n;
}
uLong ZCALLBACK SinkWrite(voidpf, voidpf stream, const void* buf, uLong size) {
  auto* s = static_cast<MemSink*>(stream);
  // A seek past the end followed by a write pads the gap with zero bytes first.
  if (s->pos > s->data.size()) s->data.resize(s->pos);
  std::size_t overlap = std::min<std::uint64_t>(size, s->data.size() - s->pos);
  // Overwrites the bytes under the position and appends the rest: size 10, pos 8, a 5-byte write
  // replaces 2 bytes and grows the string to 13.
  s->data.replace(s->pos, overlap, static_cast<const char*>(buf), size);
  s->pos += size;
  return size;
}
ZPOS64_T ZCALLBACK SinkTell(voidpf, voidpf stream) { return static_cast<MemSink*>(stream)->pos; }
long ZCALLBACK SinkSeek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto* s = static_cast<MemSink*>(stream);
  // Any origin other than SET or CUR is taken as relative to the end of the data written so far.
  std::uint64_t base = origin == ZLIB_FILEFUNC_SEEK_SET ? 0 : origin == ZLIB_FILEFUNC_SEEK_CUR ? s->pos : s->data.size();
  s->pos = base + offset;
  return 0;
}
int ZCALLBACK SinkClose(voidpf, voidpf) { return 0; }
int ZCALLBACK SinkError(voidpf, voidpf) { return 0; }

struct Item {
  std::string name;  // archive name, folders end in "/"
  fs::path path;
  bool folder;
};

bool Collect(const fs::path& dir, const std::string& prefix, std::vector<Item>& items,
             std::vector<std::string>& warnings, std::string& error) {
  std::vector<fs::directory_entry> children;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) children.push_back(*it);
  if (ec) {
    error = "cannot list " + dir.string() + ": " + ec.message();
    return false;
  }
  // Sorting per folder level makes the entry order independent of the order the file system lists
  // entries in.
  std::sort(children.begin(), children.end(), [](const fs::directory_entry& a, const fs::directory_entry& b) {
    return a.path().filename().string() < b.path().filename().string();
  });
  for (const auto& child : children) {
    std::string name = prefix + child.path().filename().string();
    // is_directory follows the link, so this catches only links whose target is a folder; links to
    // files fall through and are packed as files.
    if (child.is_symlink(ec) && child.is_directory(ec)) {
      // A linked folder could lead back up the tree; package folders are plain folders.
      error = child.path().string() + " is a symbolic link to a folder";
      return false;
    }
    if (child.is_directory(ec)) {
      items.push_back({name + "/", child.path(), true});
      if (!Collect(child.path(), name + "/", items, warnings, error)) return false;
    } else if (child.is_regular_file(ec)) {
      if (child.file_size(ec) == 0) warnings.push_back(name + " is empty and will unpack as a folder");
      items.push_back({name, child.path(), false});
    } else {
      error = child.path().string() + " is neither a file nor a folder";
      return false;
    }
  }
  return true;
}

}  // namespace

bool PackFolderToZip(const std::string& folder, bool allowMissing, std::string& zip, std::vector<std::string>& warnings,
                     std::string& error) {
  std::vector<Item> items;
  std::error_code ec;
  // A missing path or a path that is not a folder with `allowMissing` leaves `items` empty, which
  // yields a valid archive with no entries.
  if (!fs::is_directory(folder, ec)) {
    if (!allowMissing) {
      error = folder + " is not a folder";
      return false;
    }
  } else if (!Collect(folder, "", items, warnings, error)) {
    return false;
  }

  MemSink sink;
  zlib_filefunc64_def funcs{};
  funcs.zopen64_file = SinkOpen;
  funcs.zread_file = SinkRead;
  funcs.zwrite_file = SinkWrite;
  funcs.ztell64_file = SinkTell;
  funcs.zseek64_file = SinkSeek;
  funcs.zclose_file = SinkClose;
  funcs.zerror_file = SinkError;
  funcs.opaque = &sink;
  // SinkOpen ignores the name and returns `opaque`, so every callback receives the sink as its
  // stream.
  zipFile z = zipOpen2_64("memory", APPEND_STATUS_CREATE, nullptr, &funcs);
  if (!z) {
    error = "cannot start the archive";
    return false;
  }
  bool ok = true;
  for (const Item& item : items) {
    std::string data;
    if (!item.folder && !zk::ReadWholeFile(item.path.string(), data, error)) {
      ok = false;
      break;
    }
    zip_fileinfo info{};
    info.tmz_date.tm_year = 1980;
    info.tmz_date.tm_mon = 0;
    info.tmz_date.tm_mday = 1;
    // Folders are stored (method 0, level 0) and files deflated at level 9.
    info.external_fa = item.folder ? 0x10 : 0x20;  // MS-DOS directory / archive attribute
    int method = item.folder ? 0 : Z_DEFLATED;
    int level = item.folder ? 0 : 9;
    int zip64 = data.size() >= 0xFFFFFFFFull ? 1 : 0;
    if (zipOpenNewFileInZip64(z, item.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, method, level, zip64) !=
            ZIP_OK ||
        (!data.empty() && zipWriteInFileInZip(z, data.data(), static_cast<unsigned>(data.size())) != ZIP_OK) ||
        zipCloseFileInZip(z) != ZIP_OK) {
      error = "cannot add " + item.name + " to the archive";
      ok = false;
      break;
    }
  }
  // zipClose runs even after a failure so the handle is released; its error is reported only when
  // no earlier error was recorded, keeping the first message.
  if (zipClose(z, nullptr) != ZIP_OK && ok) {
    error = "cannot finish the archive";
    ok = false;
  }
  if (ok) zip = std::move(sink.data);
  return ok;
}

}  // namespace zkres
