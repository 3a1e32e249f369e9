// The resource block at the end of a program file, and the version record: a block that parses
// writes back to a block that parses to the same entries; a record that parses writes back to the
// same values.
#include "FuzzCheck.h"
#include "system/ResourceBlock.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::string bytes = zk::fuzz::Bytes(data, size);
  zk::ResourceBlock block;
  std::uint64_t programSize = 0;
  std::string error;
  if (zk::ResourceBlock::Parse(bytes, block, &programSize, &error)) {
    ZK_FUZZ_CHECK(programSize <= bytes.size());
    ZK_FUZZ_CHECK(block.Entries().size() <= zk::kMaxResourceEntries);
    std::uint64_t total = 0;
    for (const auto& e : block.Entries()) total += e.data.size();
    ZK_FUZZ_CHECK(total <= bytes.size());
    zk::ResourceBlock again;
    ZK_FUZZ_CHECK(zk::ResourceBlock::Parse(bytes.substr(0, programSize) + block.Serialize(), again, nullptr, &error));
    ZK_FUZZ_CHECK(again.Entries().size() == block.Entries().size());
    for (std::size_t i = 0; i < block.Entries().size(); ++i) {
      ZK_FUZZ_CHECK(again.Entries()[i].id == block.Entries()[i].id && again.Entries()[i].data == block.Entries()[i].data);
    }
  } else {
    ZK_FUZZ_CHECK(!error.empty() && block.Empty());
  }

  zk::VersionRecord record;
  if (zk::VersionRecord::Parse(bytes, record)) {
    zk::VersionRecord again;
    ZK_FUZZ_CHECK(zk::VersionRecord::Parse(record.Serialize(), again));
    ZK_FUZZ_CHECK(again.values == record.values);
  }
  return 0;
}
