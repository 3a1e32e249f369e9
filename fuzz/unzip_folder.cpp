// Unpacking a package into a folder: whatever the names in the archive, nothing is written outside
// the target folder. Each input unpacks into a fresh folder beside which nothing else may appear.
#include <stdlib.h>

#include <filesystem>

#include "FuzzCheck.h"
#include "base/TextConvert.h"
#include "common/WorkEnvironment.h"

namespace fs = std::filesystem;

namespace {

// A private folder for the whole run, removed at exit.
struct Scratch {
  Scratch() {
    char tmpl[] = "/tmp/zkfuzz_unzip_XXXXXX";
    root = mkdtemp(tmpl) ? tmpl : "";
  }
  ~Scratch() {
    std::error_code ec;
    if (!root.empty()) fs::remove_all(root, ec);
  }
  std::string root;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static Scratch scratch;
  ZK_FUZZ_CHECK(!scratch.root.empty());
  const std::string target = scratch.root + "/in/target";
  zk::UnzipResourceToFolder(data, size, zk::Utf8ToWide(target + "/"));
  // Everything below the scratch folder is the target folder or lies inside it.
  std::error_code ec;
  for (fs::recursive_directory_iterator it(scratch.root, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string path = it->path().string();
    bool inside = path == scratch.root + "/in" || path == target || path.compare(0, target.size() + 1, target + "/") == 0;
    if (!inside) std::fprintf(stderr, "written outside the target folder: %s\n", path.c_str());
    ZK_FUZZ_CHECK(inside);
  }
  fs::remove_all(scratch.root + "/in", ec);
  return 0;
}
