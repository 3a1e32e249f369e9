// Temporary folders for the tests of the Windows build (support/server/TestCerts.h declares them):
// under the system's temporary folder, removed when the test program exits.
#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "support/server/TestCerts.h"

namespace zk::test {
namespace {

struct MadeFolders {
  std::mutex mu;
  std::vector<std::string> paths;
};

MadeFolders& Made() {
  static MadeFolders* made = [] {
    auto* m = new MadeFolders;  // never destroyed: the exit handler below may run after statics go
    std::atexit([] {
      MadeFolders& f = Made();
      std::lock_guard<std::mutex> lock(f.mu);
      for (const auto& p : f.paths) RemoveTree(p);
    });
    return m;
  }();
  return *made;
}

}  // namespace

std::string MakeTempFolder(const std::string& prefix) {
  std::random_device random;
  std::error_code ec;
  const auto base = std::filesystem::temp_directory_path(ec);
  if (ec) return {};
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto folder = base / (prefix + "-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(random()));
    if (std::filesystem::create_directory(folder, ec)) {
      MadeFolders& made = Made();
      std::lock_guard<std::mutex> lock(made.mu);
      made.paths.push_back(folder.u8string());
      return made.paths.back();
    }
  }
  return {};
}

void RemoveTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::u8path(path), ec);
}

}  // namespace zk::test
