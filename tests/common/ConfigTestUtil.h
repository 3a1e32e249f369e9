// Small helpers of the configuration tests: a private temporary folder, whole-file I/O, UTF-16LE
// INI files and zip archives built entry by entry (including entries a packer would never write).
// The same on Linux and Windows: paths are UTF-8, "/" separated.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ZipFixture.h"
#include "base/TextConvert.h"

namespace zktest {

inline std::filesystem::path U8(const std::string& path) { return std::filesystem::u8path(path); }

class TempFolder {
 public:
  TempFolder() {
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    std::random_device seed;
    for (int i = 0; i < 100 && path_.empty(); ++i) {
      const std::filesystem::path p = base / ("zk_config_test_" + std::to_string(seed()));
      if (std::filesystem::create_directory(p, ec)) path_ = p.generic_u8string();
    }
  }
  ~TempFolder() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(U8(path_), ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }
  std::wstring wide() const { return zk::Utf8ToWide(path_) + L"/"; }

 private:
  std::string path_;
};

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(U8(path).parent_path());
  std::ofstream(U8(path), std::ios::binary) << bytes;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(U8(path), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// UTF-8 lines -> UTF-16LE with byte-order mark and CR LF, as the package carries its INI files.
inline std::string Utf16Ini(const std::string& utf8Lines) {
  std::string crlf;
  for (char c : utf8Lines) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  return std::string("\xFF\xFE") + zk::WideToUtf16Le(zk::Utf8ToWide(crlf));
}

struct ZipItem {
  std::string name;
  std::string data;
};

// A deflate zip with the given entries in the given order (names taken as they are).
inline std::string MakeZip(const std::vector<ZipItem>& items, const std::string& /*scratchFolder*/ = {}) {
  std::vector<ZipFixtureEntry> entries;
  for (const auto& item : items) entries.push_back({item.name, item.data});
  return BuildZip(entries);
}

inline bool IsDir(const std::string& path) { return std::filesystem::is_directory(U8(path)); }
inline bool IsFile(const std::string& path) { return std::filesystem::is_regular_file(U8(path)); }

}  // namespace zktest
