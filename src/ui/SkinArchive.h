// The files of a skin package, read from a zip archive held in memory (resource 104 or a loose
// .zip file; SkinArchiveZip.cpp) or from a folder. Names are normalised to "/" separators; lookups
// accept "\" or "/".
// Limits: at most 4096 entries, 16 MiB per entry and 64 MiB in all (a loose .zip file too); a larger
// archive is refused. Entry names of any length (the format allows 65535 bytes) are read whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace zk {
namespace ui {

class SkinArchive {
 public:
  static constexpr std::size_t kMaxEntries = 4096;
  static constexpr std::uint64_t kMaxEntrySize = 16u << 20;
  static constexpr std::uint64_t kMaxTotalSize = 64u << 20;

  // Reads every file of the zip in `bytes`. False with `error` set when the archive is not a zip,
  // an entry is corrupt (CRC), or a limit is passed.
  static bool FromZip(const std::string& bytes, SkinArchive& out, std::string* error);
  // The skin of a program file: its resource 104. False when the file has no block or no skin.
  static bool FromProgram(const std::string& path, SkinArchive& out, std::string* error);
  // The running program's own skin.
  static bool FromSelf(SkinArchive& out, std::string* error);
  // The files of a folder and its sub-folders (a skin being drawn, before it is packed).
  static bool FromFolder(const std::string& folder, SkinArchive& out, std::string* error);
  // A folder, a .zip file, or else a program carrying a skin resource.
  static bool FromPath(const std::string& path, SkinArchive& out, std::string* error);

  const std::string* Find(const std::string& name) const;  // null when absent
  bool Has(const std::string& name) const { return Find(name) != nullptr; }
  void Add(const std::string& name, std::string data);     // for tests and tools
  const std::map<std::string, std::string>& Files() const { return files_; }

  static std::string Normalise(const std::string& name);    // "img\a.png" -> "img/a.png"

 private:
  std::map<std::string, std::string> files_;
};

}  // namespace ui
}  // namespace zk
