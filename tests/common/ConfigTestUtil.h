// Small helpers of the configuration tests: a private temporary folder, whole-file I/O, UTF-16LE
// INI files and zip archives built entry by entry (including entries a packer would never write).
#pragma once

#include <minizip/zip.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/TextConvert.h"

namespace zktest {

class TempFolder {
 public:
  TempFolder() {
    char tmpl[] = "/tmp/zk_config_test_XXXXXX";
    path_ = ::mkdtemp(tmpl) ? tmpl : "";
  }
  ~TempFolder() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }
  std::wstring wide() const { return zk::Utf8ToWide(path_) + L"/"; }

 private:
  std::string path_;
};

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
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
inline std::string MakeZip(const std::vector<ZipItem>& items, const std::string& scratchFolder) {
  std::string path = scratchFolder + "/made.zip";
  zipFile z = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  for (const auto& item : items) {
    zip_fileinfo info{};
    zipOpenNewFileInZip64(z, item.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 6, 0);
    if (!item.data.empty()) zipWriteInFileInZip(z, item.data.data(), static_cast<unsigned>(item.data.size()));
    zipCloseFileInZip(z);
  }
  zipClose(z, nullptr);
  std::string bytes = ReadFile(path);
  std::remove(path.c_str());
  return bytes;
}

inline bool IsDir(const std::string& path) { return std::filesystem::is_directory(path); }
inline bool IsFile(const std::string& path) { return std::filesystem::is_regular_file(path); }

// Runs a shell command line and returns its standard output; `status` gets the exit status.
inline std::string RunCommand(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  int rc = ::pclose(p);
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

}  // namespace zktest
