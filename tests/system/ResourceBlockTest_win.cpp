// The running program's resources on Windows come from its resource section (the test program
// carries the RCDATA of ResourceBlockTest_win.rc).
#include <gtest/gtest.h>

#include <string>

#include "system/ResourceBlock.h"

using zk::ResourceBlock;

TEST(ResourceBlockOnWindows, SelfHoldsTheProgramsRcdataResources) {
  const ResourceBlock& self = ResourceBlock::Self();
  struct Case {
    std::uint32_t id;
    const char* bytes;  // nullptr: absent
    std::size_t size;
  } cases[] = {
      {zk::kResSkin, "skin-bytes", 10},
      // A number in an RCDATA block is a 16-bit word: the zero stands for two bytes.
      {zk::kResConfig, "zip\0\0after-zero", 15},
      {zk::kResDomain, nullptr, 0},
      {zk::kResSignerPins, "sha256//AAAA\r\n", 14},
      {103, nullptr, 0},  // not one of the stub's resources
  };
  for (const auto& c : cases) {
    const std::string* found = self.Find(c.id);
    if (!c.bytes) {
      EXPECT_EQ(found, nullptr) << c.id;
      continue;
    }
    ASSERT_NE(found, nullptr) << c.id;
    EXPECT_EQ(*found, std::string(c.bytes, c.size)) << c.id;
  }
  EXPECT_EQ(self.Entries().size(), 3u);
  EXPECT_EQ(&self, &ResourceBlock::Self());  // read once
}
