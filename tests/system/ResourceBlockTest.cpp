#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <zlib.h>

#include "support/TestFiles.h"
#include "support/server/TestCerts.h"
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

  const std::string folder = zk::test::MakeTempFolder("zkresblock");
  const std::string path = folder + "/program";
  zk::test::WriteAll(path, file);
  ResourceBlock fromFile;
  ASSERT_TRUE(ResourceBlock::ReadFromFile(path, fromFile, &programSize, &error)) << error;
  EXPECT_EQ(programSize, program.size());
  EXPECT_EQ(*fromFile.Find(zk::kResConfig), "replaced");
  zk::test::RemoveTree(folder);
}

// Files that cannot hold a block: each is refused with a reason and leaves no entries behind.
TEST(ResourceBlock, UnreadableFilesReadAsNoResources) {
  const std::string folder = zk::test::MakeTempFolder("zkresblock");
  ResourceBlock b;
  b.Set(zk::kResDomain, "com_english\r\n");
  const std::string block = b.Serialize();
  zk::test::WriteAll(folder + "/short", "abc");
  zk::test::WriteAll(folder + "/plain", std::string(4096, 'p'));
  zk::test::WriteAll(folder + "/cut", "program" + block.substr(block.size() - 32));  // the trailer alone
  zk::test::WriteAll(folder + "/headless", block.substr(1));  // the block without its first byte
  struct Case {
    const char* name;
    const char* error;
  } cases[] = {
      {"missing", "cannot open the program file"},
      {"", "cannot open the program file"},  // the folder itself
      {"short", "no resource block"},
      {"plain", "no resource block"},
      {"cut", "resource block size does not fit the file"},
      {"headless", "resource block size does not fit the file"},
  };
  for (const auto& c : cases) {
    ResourceBlock read;
    read.Set(1, "left over");
    std::string error;
    EXPECT_FALSE(ResourceBlock::ReadFromFile(folder + "/" + c.name, read, nullptr, &error)) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
    EXPECT_TRUE(read.Empty()) << c.name;
  }
  zk::test::RemoveTree(folder);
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

namespace {

void PutLe(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

struct DirEntry {
  std::uint32_t id;
  std::uint64_t offset, size;
};

// A block with a valid CRC around any directory, as a hostile packer could write it.
std::string MakeBlock(const std::string& data, const std::vector<DirEntry>& dir) {
  std::string out = data;
  for (const DirEntry& e : dir) {
    PutLe(out, e.id, 4);
    PutLe(out, 0, 4);
    PutLe(out, e.offset, 8);
    PutLe(out, e.size, 8);
  }
  uLong crc = crc32_z(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(out.data()), out.size());
  PutLe(out, data.size(), 8);
  PutLe(out, dir.size(), 4);
  PutLe(out, crc, 4);
  PutLe(out, out.size() + 16, 8);
  out += "ZKRSRC01";
  return out;
}

}  // namespace

// Entries that share bytes would each be copied (a few KiB of block could claim gigabytes); they,
// entries above the size bound and overlong directories are refused before anything is copied.
TEST(ResourceBlock, OverlappingOrOversizedEntriesAreRefused) {
  const std::string data(4096, 'x');
  std::vector<DirEntry> many;
  for (std::uint32_t i = 0; i < 100000; ++i) many.push_back({i, 0, data.size()});
  struct Case {
    const char* what;
    std::vector<DirEntry> dir;
    const char* error;  // empty: parses
  } cases[] = {
      {"back to back", {{1, 0, 100}, {2, 100, 3996}}, ""},
      {"empty entries anywhere", {{1, 0, 4096}, {2, 10, 0}, {3, 4096, 0}}, ""},
      {"same bytes twice", {{1, 0, 4096}, {2, 0, 4096}}, "resource entries overlap"},
      {"one byte shared", {{1, 0, 101}, {2, 100, 100}}, "resource entries overlap"},
      {"nested", {{1, 0, 4096}, {2, 1000, 10}}, "resource entries overlap"},
      {"many copies", many, "too many entries"},
      {"past the data", {{1, 4000, 97}}, "outside the data area"},
  };
  for (const Case& c : cases) {
    ResourceBlock read;
    std::string error;
    bool ok = ResourceBlock::Parse("prog" + MakeBlock(data, c.dir), read, nullptr, &error);
    EXPECT_EQ(ok, !*c.error) << c.what << ": " << error;
    if (*c.error) {
      EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
      EXPECT_TRUE(read.Empty()) << c.what;
    }
  }
  // An entry above the bound: the block would be legal otherwise.
  std::string big(zk::kMaxResourceEntryBytes + 1, 'b');
  ResourceBlock read;
  std::string error;
  EXPECT_FALSE(ResourceBlock::Parse(MakeBlock(big, {{1, 0, big.size()}}), read, nullptr, &error));
  EXPECT_NE(error.find("larger than allowed"), std::string::npos) << error;
}

// A value read from a record with CR LF line ends, or with stray CRs before the line feed, carries none of
// them, so it is written back and read again unchanged.
TEST(VersionRecord, CarriageReturnsBeforeTheLineEndAreNotPartOfTheValue) {
  for (const std::string text : {"FileVersion=1.2\r\n", "FileVersion=1.2\r\r\n", "FileVersion=1.2\r\r"}) {
    zk::VersionRecord record;
    ASSERT_TRUE(zk::VersionRecord::Parse(text, record)) << text;
    ASSERT_EQ(record.Get("FileVersion"), "1.2");
    zk::VersionRecord again;
    ASSERT_TRUE(zk::VersionRecord::Parse(record.Serialize(), again));
    EXPECT_EQ(again.values, record.values);
  }
}
