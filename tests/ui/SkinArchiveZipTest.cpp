// Skin packages read from zip archives (SkinArchiveZip.cpp).
#include "ui/SkinArchive.h"

#include <gtest/gtest.h>

#include <vector>

#include "SkinFixtures.h"
#include "common/ZipFixture.h"

namespace zk {
namespace ui {
namespace {

std::string Top(const std::string& body) {
  return "<Window size=\"200,100\"><Font id=\"1\" name=\"Segoe UI\" size=\"14\"/>" + body + "</Window>";
}

// A zip read back from memory: names are normalised, CRC damage and
// non-zip input are refused.
TEST(SkinArchiveTest, ReadsZipFromMemoryAndRefusesDamage) {
  const std::string xml = Top("<Control name=\"only\"/>");
  const std::string png = test::MakePng(2, 2, 0xFF00FF00);
  // A name longer than any fixed buffer is read whole.
  const std::string longName = "deep/" + std::string(5000, 'n') + ".txt";
  const std::string bytes = zktest::BuildZip({{"main.xml", xml}, {"img\\p.png", png}, {longName, "long"}});

  SkinArchive a;
  std::string err;
  ASSERT_TRUE(SkinArchive::FromZip(bytes, a, &err)) << err;
  ASSERT_NE(a.Find("main.xml"), nullptr);
  EXPECT_EQ(*a.Find("main.xml"), xml);
  ASSERT_NE(a.Find("img/p.png"), nullptr);
  EXPECT_EQ(*a.Find("img\\p.png"), png);
  ASSERT_NE(a.Find(longName), nullptr);
  EXPECT_EQ(*a.Find(longName), "long");
  EXPECT_EQ(a.Files().size(), 3u);

  // Flip a byte inside the stored XML: the CRC check at the end of the entry refuses it.
  std::string damaged = bytes;
  std::size_t at = damaged.find("main.xml") + 8 + 5;
  damaged[at] = static_cast<char>(damaged[at] ^ 0x5A);
  SkinArchive b;
  EXPECT_FALSE(SkinArchive::FromZip(damaged, b, &err));
  EXPECT_FALSE(SkinArchive::FromZip("not a zip at all", b, &err));
  EXPECT_FALSE(SkinArchive::FromZip(std::string(), b, &err));
  EXPECT_FALSE(SkinArchive::FromZip(bytes.substr(0, bytes.size() / 2), b, &err));
}

// Entry names longer than the reader's old 1024-byte buffer were read past its end (ASan:
// stack-buffer-overflow); they are read whole now, up to the format's 65535 bytes.
TEST(SkinArchiveTest, LongEntryNamesAreReadWhole) {
  const std::string names[] = {std::string(1023, 'a'), std::string(1024, 'b'), "img/" + std::string(5000, 'c') + ".png",
                               std::string(65535, 'd')};
  std::vector<zktest::ZipFixtureEntry> items;
  for (const std::string& name : names) items.push_back({name, name.substr(0, 10)});
  const std::string bytes = zktest::BuildZip(items);
  SkinArchive a;
  std::string err;
  ASSERT_TRUE(SkinArchive::FromZip(bytes, a, &err)) << err;
  ASSERT_EQ(a.Files().size(), 4u);
  for (const std::string& name : names) {
    ASSERT_NE(a.Find(name), nullptr) << name.size();
    EXPECT_EQ(*a.Find(name), name.substr(0, 10));
  }
}

}  // namespace
}  // namespace ui
}  // namespace zk
