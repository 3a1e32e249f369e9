/*
 * Gathers a folder tree into a SkinArchive by walking it recursively, reading each regular file
 * whole and keying it by its path relative to the folder. The class's entry, per-file and total
 * limits are enforced during the walk, and any failure abandons the whole folder. Names are
 * normalised on insertion and on lookup, so either separator finds an entry.
 */
#include "ui/SkinArchive.h"

#include <algorithm>
#include <filesystem>

#include "base/FileUtil.h"

namespace zk {
namespace ui {

namespace {

namespace fs = std::filesystem;

bool ReadFile(const std::string& path, std::string& out) {
  std::string why;
  return ReadWholeFile(path, out, why);
}

// Paths are UTF-8 on both platforms.
fs::path PathOf(const std::string& utf8) { return fs::u8path(utf8); }

// `total` carries the running byte count across the recursion and grows before the limit check, so
// e.g. five 15 MiB files fail at the fifth (75 MiB > 64 MiB).
bool AddFolder(SkinArchive& a, const std::string& root, const std::string& rel, std::uint64_t& total, int depth) {
  if (depth > 16) return false;
  std::error_code ec;
  fs::directory_iterator it(PathOf(rel.empty() ? root : root + "/" + rel), ec);
  if (ec) return false;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return false;
    std::string name = it->path().filename().u8string();
    if (name == "." || name == "..") continue;
    std::string r = rel.empty() ? name : rel + "/" + name;
    std::error_code sec;
    fs::file_status st = fs::status(it->path(), sec);  // links followed, as the package will hold them
    // Entries whose status cannot be read, such as broken links, are skipped rather than failing
    // the walk.
    if (sec) continue;
    if (fs::is_directory(st)) {
      if (!AddFolder(a, root, r, total, depth + 1)) return false;
    } else if (fs::is_regular_file(st)) {
      std::uintmax_t size = fs::file_size(it->path(), sec);
      if (sec) continue;
      total += static_cast<std::uint64_t>(size);
      std::string data;
      if (static_cast<std::uint64_t>(size) > SkinArchive::kMaxEntrySize || total > SkinArchive::kMaxTotalSize ||
          a.Files().size() >= SkinArchive::kMaxEntries || !ReadFile(root + "/" + r, data)) {
        return false;
      }
      a.Add(r, std::move(data));
    }
  }
  return !ec;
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

// Backslashes become slashes first, so a leading ".\" is stripped too: ".\img\a.png" gives
// "img/a.png". Only leading "./" goes; "../" and inner segments stay.
std::string SkinArchive::Normalise(const std::string& name) {
  std::string n = name;
  std::replace(n.begin(), n.end(), '\\', '/');
  while (n.rfind("./", 0) == 0) n.erase(0, 2);
  return n;
}

const std::string* SkinArchive::Find(const std::string& name) const {
  auto it = files_.find(Normalise(name));
  return it == files_.end() ? nullptr : &it->second;
}

void SkinArchive::Add(const std::string& name, std::string data) { files_[Normalise(name)] = std::move(data); }

}  // namespace ui
}  // namespace zk
