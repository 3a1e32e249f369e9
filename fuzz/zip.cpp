// Zip reading from memory: the package reader and the skin archive. Whatever the archive claims,
// what is read matches what the entry announced, and the skin archive stays within its limits.
#include "FuzzCheck.h"
#include "common/MemZip.h"
#include "ui/SkinArchive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::string bytes = zk::fuzz::Bytes(data, size);
  zk::MemZipReader reader(bytes.data(), bytes.size());
  if (reader.IsOpen()) {
    reader.ForEach([&](const zk::ZipEntryInfo& info) {
      std::string out, why;
      if (reader.ReadCurrent(info, out, 1u << 20, &why)) {
        ZK_FUZZ_CHECK(out.size() == info.size);
      } else {
        ZK_FUZZ_CHECK(!why.empty() && out.empty());
      }
      return true;
    });
  }
  std::string error;
  zk::VerifyZip(bytes, &error);

  zk::ui::SkinArchive skin;
  if (zk::ui::SkinArchive::FromZip(bytes, skin, &error)) {
    std::uint64_t total = 0;
    for (const auto& [name, content] : skin.Files()) total += content.size();
    ZK_FUZZ_CHECK(skin.Files().size() <= 4096 && total <= (64u << 20));
  } else {
    ZK_FUZZ_CHECK(!error.empty() && skin.Files().empty());
  }
  return 0;
}
