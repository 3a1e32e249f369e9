// The resource packer's reader and writer of Windows programs, on small programs made here: the
// section table, resource tree and signature rules, and the stub's resources over the tree.
#include "PeFile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using zkres::PeFile;
using zkres::PeResource;
using zkres::PeResName;

void Put16(std::string& b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<char>(v & 0xFF);
  b[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}
void Put32(std::string& b, std::size_t at, std::uint32_t v) {
  Put16(b, at, v & 0xFFFF);
  Put16(b, at + 2, v >> 16);
}
std::uint32_t Get32(const std::string& b, std::size_t at) {
  return static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8) |
         (static_cast<unsigned char>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24);
}

// Offsets in the programs made by MakeProgram.
constexpr std::size_t kPe = 0x40, kFile = kPe + 4, kOpt = kFile + 20;
std::size_t DirAt(bool is64, std::size_t index) { return kOpt + (is64 ? 112 : 96) + index * 8; }

struct Shape {
  bool is64 = false;
  bool reloc = false;      // a .reloc section after the resources (the resource section is not last)
  bool checksum = true;    // a header checksum is set
  std::string overlay;     // bytes after the image (a COFF symbol table)
  std::string signature;   // a certificate table at the end
  int sections = 0;        // extra empty sections, to fill the headers
};

// A program with .text, an empty .rsrc section (or a resource tree made by PeFile), and what Shape asks.
std::string MakeProgram(const Shape& s) {
  std::vector<std::string> names = {".text", ".rsrc"};
  if (s.reloc) names.push_back(".reloc");
  for (int i = 0; i < s.sections; ++i) names.push_back(".x" + std::to_string(i));
  std::size_t optSize = s.is64 ? 240 : 224;
  std::string b(0x400, '\0');
  b[0] = 'M';
  b[1] = 'Z';
  Put32(b, 0x3C, kPe);
  std::memcpy(&b[kPe], "PE\0\0", 4);
  Put16(b, kFile, s.is64 ? 0x8664 : 0x14C);
  Put16(b, kFile + 2, static_cast<std::uint32_t>(names.size()));
  Put16(b, kFile + 16, static_cast<std::uint32_t>(optSize));
  Put16(b, kFile + 18, 0x0102);
  Put16(b, kOpt, s.is64 ? 0x20B : 0x10B);
  Put32(b, kOpt + 32, 0x1000);  // section alignment
  Put32(b, kOpt + 36, 0x200);   // file alignment
  Put32(b, kOpt + 60, 0x400);   // size of headers
  Put16(b, kOpt + 68, 2);       // GUI
  Put32(b, kOpt + (s.is64 ? 108 : 92), 16);
  std::size_t table = kOpt + optSize;
  std::uint32_t va = 0x1000, raw = 0x400;
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::size_t at = table + i * 40;
    std::memcpy(&b[at], names[i].data(), names[i].size());
    Put32(b, at + 8, 0x10);
    Put32(b, at + 12, va);
    Put32(b, at + 16, 0x200);
    Put32(b, at + 20, raw);
    Put32(b, at + 36, 0x40000040);
    va += 0x1000;
    raw += 0x200;
  }
  Put32(b, kOpt + 56, va);  // size of image
  b.resize(raw, '\x90');
  // The resource directory: an empty table at the start of .rsrc.
  Put32(b, DirAt(s.is64, 2), 0x2000);
  Put32(b, DirAt(s.is64, 2) + 4, 16);
  std::memset(&b[0x600], 0, 0x200);
  if (!s.overlay.empty()) {
    Put32(b, kFile + 8, static_cast<std::uint32_t>(b.size()));
    b += s.overlay;
  }
  if (!s.signature.empty()) {
    Put32(b, DirAt(s.is64, 4), static_cast<std::uint32_t>(b.size()));
    Put32(b, DirAt(s.is64, 4) + 4, static_cast<std::uint32_t>(s.signature.size()));
    b += s.signature;
  }
  if (s.checksum) Put32(b, kOpt + 64, PeFile::Checksum(b, kOpt + 64));
  return b;
}

std::vector<PeResource> SomeResources() {
  return {
      {PeResName::Id(zkres::kRtRcData), PeResName::Id(106), 0, 0, "com_english"},
      {PeResName::Id(zkres::kRtManifest), PeResName::Id(1), 1033, 0, "<assembly/>"},
      {PeResName{true, 0, std::string("S\0K\0I\0N\0", 8)}, PeResName{true, 0, std::string("A\0", 2)}, 7, 1252, "named"},
  };
}

TEST(PeFileTest, ResourcesWrittenReadBackAndTheFileStaysValid) {
  struct Case {
    const char* what;
    Shape shape;
    std::size_t sectionsAfter;  // a new section only when the resource section was not the last
  };
  auto shape = [](bool is64, bool reloc, bool checksum, std::string overlay) {
    Shape s;
    s.is64 = is64;
    s.reloc = reloc;
    s.checksum = checksum;
    s.overlay = std::move(overlay);
    return s;
  };
  const Case cases[] = {
      {"PE32, resource section last: rewritten in place", shape(false, false, true, ""), 2},
      {"PE32+, resource section last", shape(true, false, true, ""), 2},
      {"PE32, .reloc after the resources: a new section", shape(false, true, true, ""), 4},
      {"PE32+, .reloc after, no checksum", shape(true, true, false, ""), 4},
      {"a symbol table after the image moves behind the new section", shape(false, true, true, std::string(100, 'S')), 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PeFile pe;
    std::string error;
    ASSERT_TRUE(PeFile::Parse(MakeProgram(c.shape), pe, error)) << error;
    EXPECT_TRUE(pe.Resources().empty());
    bool dropped = true;
    ASSERT_TRUE(pe.SetResources(SomeResources(), dropped, error)) << error;
    EXPECT_FALSE(dropped);
    const std::string& b = pe.Bytes();
    EXPECT_EQ(pe.SectionNames().size(), c.sectionsAfter);
    EXPECT_EQ(pe.SectionNames().back(), ".rsrc");
    // Read back from the bytes alone.
    PeFile again;
    ASSERT_TRUE(PeFile::Parse(b, again, error)) << error;
    ASSERT_EQ(again.Resources().size(), 3u);
    EXPECT_TRUE(again.Resources()[0].type.isString);  // named types come first
    EXPECT_EQ(again.Resources()[0].data, "named");
    EXPECT_EQ(again.Resources()[0].codePage, 1252u);
    EXPECT_EQ(again.Resources()[1].data, "com_english");
    EXPECT_EQ(again.Resources()[2].language, 1033u);
    // SizeOfImage covers the last section; the checksum (when the file had one) is the file's.
    std::uint32_t imageSize = Get32(b, kOpt + 56);
    EXPECT_EQ(imageSize % 0x1000, 0u);
    std::uint32_t dirRva = Get32(b, DirAt(c.shape.is64, 2));
    EXPECT_GT(imageSize, dirRva);
    EXPECT_EQ(Get32(b, kOpt + 64), c.shape.checksum ? PeFile::Checksum(b, kOpt + 64) : 0u);
    if (!c.shape.overlay.empty()) {
      std::uint32_t symbols = Get32(b, kFile + 8);
      ASSERT_LE(symbols + c.shape.overlay.size(), b.size());
      EXPECT_EQ(b.substr(symbols, c.shape.overlay.size()), c.shape.overlay);
    }
    // A second change rewrites the (now last) resource section in place instead of adding another.
    ASSERT_TRUE(again.SetResources({SomeResources()[0]}, dropped, error)) << error;
    EXPECT_EQ(again.SectionNames().size(), c.sectionsAfter);
    EXPECT_EQ(again.Resources().size(), 1u);
  }
}

TEST(PeFileTest, ChangingASignedProgramDropsTheSignature) {
  Shape s;
  s.signature = std::string(64, 'C');
  PeFile pe;
  std::string error;
  ASSERT_TRUE(PeFile::Parse(MakeProgram(s), pe, error)) << error;
  EXPECT_TRUE(pe.Signed());
  bool dropped = false;
  ASSERT_TRUE(pe.SetResources(SomeResources(), dropped, error)) << error;
  EXPECT_TRUE(dropped);
  EXPECT_FALSE(pe.Signed());
  EXPECT_EQ(pe.Bytes().find(s.signature), std::string::npos);
  EXPECT_EQ(Get32(pe.Bytes(), DirAt(false, 4)), 0u);
}

TEST(PeFileTest, RefusesWhatItCannotRewriteSafely) {
  std::string error;
  bool dropped;
  // No room in the headers for another section entry, and the resource section is not last.
  Shape full;
  full.reloc = true;
  full.sections = 14;  // 17 entries fill the table to 992 bytes of 1024
  PeFile pe;
  ASSERT_TRUE(PeFile::Parse(MakeProgram(full), pe, error)) << error;
  EXPECT_FALSE(pe.SetResources(SomeResources(), dropped, error));
  EXPECT_NE(error.find("no room"), std::string::npos) << error;
  // Data after the certificate table: the signature is not the file's end.
  Shape signedShape;
  signedShape.signature = std::string(16, 'C');
  std::string b = MakeProgram(signedShape) + "trailing";
  ASSERT_TRUE(PeFile::Parse(b, pe, error)) << error;
  EXPECT_FALSE(pe.SetResources(SomeResources(), dropped, error));
  // The same resource twice in one language.
  ASSERT_TRUE(PeFile::Parse(MakeProgram({}), pe, error));
  auto twice = SomeResources();
  twice.push_back(twice[0]);
  EXPECT_FALSE(pe.SetResources(twice, dropped, error));
  EXPECT_NE(error.find("twice"), std::string::npos) << error;
}

TEST(PeFileTest, DamagedProgramsAreRefusedWithAReason) {
  PeFile good;
  std::string error;
  bool dropped;
  ASSERT_TRUE(PeFile::Parse(MakeProgram({}), good, error));
  ASSERT_TRUE(good.SetResources(SomeResources(), dropped, error));
  const std::string base = good.Bytes();
  const std::uint32_t rsrcRaw = 0x600;  // the resource section's bytes (second section)
  struct Case {
    const char* what;
    std::size_t at;
    std::uint32_t value;
    bool wide;
    const char* reason;
  };
  const Case cases[] = {
      {"PE header beyond the file", 0x3C, 0x7FFFFFF0, true, "not a Windows program"},
      {"unknown optional header", kOpt, 0x999, false, "magic"},
      {"no sections", kFile + 2, 0, false, "section count"},
      {"too many sections", kFile + 2, 500, false, "section count"},
      {"section data past the end", kOpt + 224 + 40 + 16, 0x7FFF0000, true, "outside the file"},
      {"a section mapped over the one before it", kOpt + 224 + 40 + 12, 0x1100, true, "overlaps"},
      {"file alignment zero", kOpt + 36, 0, true, "alignment"},
      {"more directories than the header holds", kOpt + 92, 1000, true, "directories"},
      {"resource directory outside every section", DirAt(false, 2), 0x90000, true, "outside every section"},
      {"resource table with more entries than its section", rsrcRaw + 14, 0xFFFF, false, "outside its section"},
      {"a subdirectory pointing back at the root", rsrcRaw + 16 + 4, 0x80000000u, true, "three levels"},
      {"certificate table past the end", DirAt(false, 4), 0x100, true, "certificate table"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string b = base;
    if (c.what == std::string("certificate table past the end")) Put32(b, DirAt(false, 4) + 4, 0x7FFFFFFF);
    if (c.wide) Put32(b, c.at, c.value);
    else Put16(b, c.at, c.value);
    PeFile pe;
    error.clear();
    EXPECT_FALSE(PeFile::Parse(b, pe, error));
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    EXPECT_TRUE(pe.Resources().empty());
  }
  // Cut short anywhere: refused or read within the bytes there are (never past them).
  for (std::size_t n = 0; n < base.size(); n += 7) {
    PeFile pe;
    PeFile::Parse(base.substr(0, n), pe, error);
  }
}

TEST(PeFileTest, StubResourcesOverTheTree) {
  std::vector<PeResource> tree;
  std::string error, out;
  // Version record <-> VERSIONINFO keeps every value, in its order.
  const std::string record =
      "FileVersion=2.5.0.17\nProductVersion=2.5.0.0\nTranslation=040904b0 040704b0\n"
      "StringFileInfo/040904b0/ProductName=Zorkan \xE2\x80\x9CNotes\xE2\x80\x9D\n"
      "StringFileInfo/040904b0/CompanyName=Zorkan\nStringFileInfo/040704b0/ProductName=Notizen\n";
  ASSERT_TRUE(zkres::SetStubResource(tree, 16, record, error)) << error;
  ASSERT_TRUE(zkres::GetStubResource(tree, 16, out, error)) << error;
  EXPECT_EQ(out, record);
  // Records the VERSIONINFO cannot hold are refused.
  for (const char* bad : {"ProductName=x\n", "FileVersion=1.2.3\n", "FileVersion=1.2.3.70000\n",
                          "FileVersion=1.0.0.0\nStringFileInfo/0409/ProductName=x\n",
                          "FileVersion=1.0.0.0\nTranslation=English\n", "FileVersion=1.0.0.0\nStringFileInfo/040904b0/N=\xFF\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(zkres::SetStubResource(tree, 16, bad, error));
  }
  // A PNG becomes a one-image icon group; extracted as an .ico holding that PNG.
  std::string png = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x30\0\0\0\x30", 24) + "rest of the picture";
  ASSERT_TRUE(zkres::SetStubResource(tree, 101, png, error)) << error;
  ASSERT_TRUE(zkres::GetStubResource(tree, 101, out, error)) << error;
  ASSERT_GE(out.size(), 22u);
  EXPECT_EQ(out.substr(22), png);
  EXPECT_EQ(static_cast<unsigned char>(out[6]), 0x30);  // width
  // An .ico with two images replaces it; the old image goes, no image is left behind.
  std::string ico = out.substr(0, 6) + out.substr(6, 16) + out.substr(6, 16) + "AAAA" + "BBBBBB";
  Put16(ico, 4, 2);
  Put32(ico, 6 + 8, 4);
  Put32(ico, 6 + 12, 38);
  Put32(ico, 22 + 8, 6);
  Put32(ico, 22 + 12, 42);
  ASSERT_TRUE(zkres::SetStubResource(tree, 101, ico, error)) << error;
  ASSERT_TRUE(zkres::GetStubResource(tree, 101, out, error)) << error;
  EXPECT_EQ(out, ico);
  int images = 0;
  for (const auto& r : tree) images += r.type.id == zkres::kRtIcon;
  EXPECT_EQ(images, 2);
  Put32(ico, 22 + 12, 4000);
  EXPECT_FALSE(zkres::SetStubResource(tree, 101, ico, error));
  EXPECT_FALSE(zkres::SetStubResource(tree, 101, "not an icon", error));
  // Data resources keep the language they had; removing the icon removes its images too.
  tree.push_back({PeResName::Id(zkres::kRtRcData), PeResName::Id(104), 1031, 0, "old"});
  ASSERT_TRUE(zkres::SetStubResource(tree, 104, "new skin", error));
  ASSERT_TRUE(zkres::GetStubResource(tree, 104, out, error));
  EXPECT_EQ(out, "new skin");
  for (const auto& r : tree) {
    if (r.name.id == 104) {
      EXPECT_EQ(r.language, 1031u);
    }
  }
  EXPECT_TRUE(zkres::RemoveStubResource(tree, 101));
  for (const auto& r : tree) EXPECT_NE(r.type.id, zkres::kRtIcon);
  EXPECT_FALSE(zkres::RemoveStubResource(tree, 101));
  EXPECT_FALSE(zkres::GetStubResource(tree, 101, out, error));
}

}  // namespace
