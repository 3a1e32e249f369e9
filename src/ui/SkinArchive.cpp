#include "ui/SkinArchive.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/MemZip.h"
#include "system/ResourceBlock.h"

namespace zk {
namespace ui {

namespace {

constexpr std::size_t kMaxEntries = 4096;
constexpr std::uint64_t kMaxEntrySize = 16u << 20;
constexpr std::uint64_t kMaxTotalSize = 64u << 20;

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
  MemZipReader zip(bytes.data(), bytes.size());
  if (!zip.IsOpen()) return fail("not a zip archive");
  SkinArchive result;
  std::uint64_t total = 0;
  std::string failure;
  bool complete = zip.ForEach([&](const ZipEntryInfo& info) {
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
    total += info.size;
    if (total > kMaxTotalSize) {
      failure = "archive too large";
      return false;
    }
    std::string data, why;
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
