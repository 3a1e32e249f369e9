#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "system/ResourceBlock.h"

using zk::ResourceBlock;

TEST(ResourceBlock, RoundTripAndReplace) {
  ResourceBlock b;
  b.Set(zk::kResConfig, std::string("zip\0bytes", 9));
  b.Set(zk::kResDomain, "com_english\r\n");
  b.Set(zk::kResConfig, "replaced");
  std::string program = "program-bytes";
  std::string file = program + b.Serialize();

  ResourceBlock read;
  std::uint64_t programSize = 0;
  std::string error;
  ASSERT_TRUE(ResourceBlock::Parse(file, read, &programSize, &error)) << error;
  EXPECT_EQ(programSize, program.size());
  ASSERT_EQ(read.Entries().size(), 2u);
  EXPECT_EQ(*read.Find(zk::kResConfig), "replaced");
  EXPECT_EQ(*read.Find(zk::kResDomain), "com_english\r\n");
  EXPECT_EQ(read.Find(zk::kResSkin), nullptr);

  char path[] = "/tmp/zkresblockXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, file.data(), file.size()), static_cast<ssize_t>(file.size()));
  close(fd);
  ResourceBlock fromFile;
  ASSERT_TRUE(ResourceBlock::ReadFromFile(path, fromFile, &programSize, &error)) << error;
  EXPECT_EQ(programSize, program.size());
  EXPECT_EQ(*fromFile.Find(zk::kResConfig), "replaced");
  std::remove(path);
}

TEST(ResourceBlock, DamagedBlocksReadAsNoResources) {
  ResourceBlock b;
  b.Set(zk::kResDomain, "com_english\r\n");
  std::string good = "prog" + b.Serialize();
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"no block", "just a program"},
      {"empty", ""},
      {"truncated front", good.substr(10)},
      {"truncated end", good.substr(0, good.size() - 1)},
      {"flipped data byte", [&] { std::string s = good; s[5] ^= 1; return s; }()},
      {"size larger than file", [&] { std::string s = good; s[s.size() - 16] = 0x7f; return s; }()},
  };
  for (const auto& c : cases) {
    ResourceBlock read;
    std::string error;
    EXPECT_FALSE(ResourceBlock::Parse(c.bytes, read, nullptr, &error)) << c.what;
    EXPECT_TRUE(read.Empty()) << c.what;
    EXPECT_FALSE(error.empty()) << c.what;
  }
}
