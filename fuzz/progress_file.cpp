// The installer's progress file: any first bytes give a percentage without overflow, and a plain
// number written by the installer reads back as itself.
#include <climits>

#include "FuzzCheck.h"
#include "Window/InstallRules.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  int percent = zk::ParseProgressPercent(reinterpret_cast<const char*>(data), size);
  ZK_FUZZ_CHECK(percent >= -INT_MAX && percent <= INT_MAX);
  if (size >= 1) {
    int written = data[0] % 101;
    std::string text = std::to_string(written) + "\n";
    ZK_FUZZ_CHECK(zk::ParseProgressPercent(text.data(), text.size()) == written);
  }
  return 0;
}
