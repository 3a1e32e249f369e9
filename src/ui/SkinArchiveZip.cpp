// The skin packages that are zip archives: in memory, in a program's skin resource, or a loose file.
#include "ui/SkinArchive.h"

#include <cstring>
#include <filesystem>
#include <fstream>

#include "base/FileUtil.h"
#include "common/MemZip.h"
#include "system/ResourceBlock.h"

namespace zk {
namespace ui {

namespace {

namespace fs = std::filesystem;

fs::path PathOf(const std::string& utf8) { return fs::u8path(utf8); }

}  // namespace

// Fills a local archive and moves it into `out` only on success, so `out` is untouched on any
// failure.
bool SkinArchive::FromZip(const std::string& bytes, SkinArchive& out, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  MemZipReader zip(bytes.data(), bytes.size());
  if (!zip.IsOpen()) return fail("not a zip archive");
  SkinArchive result;
  std::uint64_t total = 0;
  std::string failure;
  // The visitor returns false to stop the walk; `failure` stays empty only when the reader stops
  // by itself, which is reported as a corrupt central directory.
  bool complete = zip.ForEach([&](const ZipEntryInfo& info) {
    // Counts stored files only, since directory entries and empty names are skipped below before
    // being added.
    if (result.files_.size() >= kMaxEntries) {
      failure = "too many entries";
      return false;
    }
    std::string entry = Normalise(info.name);
    if (entry.empty() || entry.back() == '/') return true;
    if (info.size > kMaxEntrySize) {
      failure = "entry too large: " + entry;
      return false;
    }
    // Totals the declared sizes before reading, so e.g. five 14 MiB entries are refused at the
    // fifth (70 MiB > 64 MiB) without reading it.
    total += info.size;
    if (total > kMaxTotalSize) {
      failure = "archive too large";
      return false;
    }
    std::string data, why;
    // ReadCurrent also receives the per-entry limit; any failure it reports becomes a
    // corrupt-entry error carrying its reason.
    if (!zip.ReadCurrent(info, data, kMaxEntrySize, &why)) {
      failure = "corrupt entry: " + entry + " (" + why + ")";
      return false;
    }
    result.files_[entry] = std::move(data);
    return true;
  });
  if (!complete) return fail(failure.empty() ? "corrupt central directory" : failure);
  out = std::move(result);
  return true;
}

bool SkinArchive::FromProgram(const std::string& path, SkinArchive& out, std::string* error) {
  ResourceBlock block;
  std::string why;
  // Reads the resource block stored in the named program file, unlike FromSelf, which uses the
  // running program's block.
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
  // A directory wins. Otherwise the first four bytes decide: a file shorter than four bytes, or
  // one without the signature compared below, is treated as a program carrying a skin resource.
  if (IsDirectory(path)) return FromFolder(path, out, error);
  std::string bytes;
  std::ifstream in(PathOf(path), std::ios::binary);
  char magic[4] = {};
  if (!in) {
    if (error) *error = path + ": cannot read";
    return false;
  }
  in.read(magic, sizeof magic);
  if (in.gcount() < 4 || std::memcmp(magic, "PK\x03\x04", 4) != 0) return FromProgram(path, out, error);
  // A loose zip is read whole; one larger than everything a skin may hold is refused unread.
  std::error_code ec;
  // The size is checked before reading, so an oversized file is never loaded; a size that cannot
  // be read is refused the same way.
  std::uintmax_t size = fs::file_size(PathOf(path), ec);
  if (ec || static_cast<std::uint64_t>(size) > kMaxTotalSize) {
    if (error) *error = path + ": larger than a skin package may be";
    return false;
  }
  std::string why;
  if (!ReadWholeFile(path, bytes, why)) {
    if (error) *error = path + ": cannot read (" + why + ")";
    return false;
  }
  return FromZip(bytes, out, error);
}

}  // namespace ui
}  // namespace zk
