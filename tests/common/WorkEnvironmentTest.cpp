#include "common/WorkEnvironment.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ConfigTestUtil.h"
#include "common/MemZip.h"

namespace {

using zktest::IsDir;
using zktest::IsFile;
using zktest::MakeZip;
using zktest::ReadFile;
using zktest::TempFolder;
using zktest::WriteFile;

TEST(ComputeWorkFolderTest, CutsOnlyTheLastExtension) {
  struct Case {
    const wchar_t* program;
    const wchar_t* folder;
  } cases[] = {
      {L"/home/u/Downloads/setup.exe", L"/opt/zorkan_down/setup/"},
      {L"/home/u/x.y.exe", L"/opt/zorkan_down/x.y/"},
      {L"/usr/local/bin/zkstub", L"/opt/zorkan_down/zkstub/"},
      {L"/tmp/.hidden", L"/opt/zorkan_down/.hidden/"},
      {L"relative.bin", L"/opt/zorkan_down/relative/"},
  };
  for (const Case& c : cases) EXPECT_EQ(zk::ComputeWorkFolder(L"/opt/", c.program), c.folder);
  EXPECT_EQ(zk::ComputeWorkFolder(L"/home/u/.local/share", L"/a/b.c"), L"/home/u/.local/share/zorkan_down/b/");
  // The system's folder always ends in "/", so the result is one level below it.
  std::wstring own = zk::ComputeWorkFolder(L"/x/setup.exe");
  EXPECT_NE(own.find(L"zorkan_down/setup/"), std::wstring::npos);
}

class UnzipTest : public ::testing::Test {
 protected:
  std::string Target(const std::string& rel = "") const { return dir_ / ("work/language/" + rel); }
  bool Unzip(const std::string& zip) {
    return zk::UnzipResourceToFolder(zip.data(), zip.size(), zk::Utf8ToWide(dir_ / "work/language/"));
  }
  TempFolder dir_;
};

TEST_F(UnzipTest, UnpacksFilesAndFoldersAndRewritesOnEveryRun) {
  std::string zip = MakeZip({{"English/", ""},
                             {"English/text.ini", "[LANSTR]\r\n"},
                             {"empty", ""},  // size zero: a folder, not an empty file
                             {"nested/deeper/file.txt", "no folder entries before me"},
                             {"win\\style.ini", "backslash separated"}},
                            dir_.path());
  ASSERT_TRUE(Unzip(zip));
  EXPECT_EQ(ReadFile(Target("English/text.ini")), "[LANSTR]\r\n");
  EXPECT_TRUE(IsDir(Target("empty")));
  EXPECT_EQ(ReadFile(Target("nested/deeper/file.txt")), "no folder entries before me");
  EXPECT_EQ(ReadFile(Target("win/style.ini")), "backslash separated");

  WriteFile(Target("English/text.ini"), "edited by hand");
  WriteFile(Target("stale.ini"), "from an older package");
  ASSERT_TRUE(Unzip(zip));
  EXPECT_EQ(ReadFile(Target("English/text.ini")), "[LANSTR]\r\n");
  EXPECT_EQ(ReadFile(Target("stale.ini")), "from an older package");
}

TEST_F(UnzipTest, EntriesLeavingTheFolderAreSkipped) {
  std::string zip = MakeZip({{"../escaped.txt", "x"},
                             {"a/../../escaped2.txt", "x"},
                             {"..\\escaped3.txt", "x"},
                             {dir_ / "absolute.txt", "x"},
                             {"C:escaped4.txt", "x"},
                             {"good.txt:stream", "x"},
                             {"good.txt", "kept"}},
                            dir_.path());
  ASSERT_TRUE(Unzip(zip));
  EXPECT_EQ(ReadFile(Target("good.txt")), "kept");
  EXPECT_FALSE(IsFile(dir_ / "work/escaped.txt"));
  EXPECT_FALSE(IsFile(dir_ / "escaped2.txt"));
  EXPECT_FALSE(IsFile(dir_ / "work/escaped3.txt"));
  EXPECT_FALSE(IsFile(dir_ / "absolute.txt"));
  // Nothing but good.txt was written anywhere below the temporary folder.
  int files = 0;
  for (auto& e : std::filesystem::recursive_directory_iterator(dir_.path())) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
}

// Names are read whole whatever their length (a name past the reader's old 4096-byte buffer was cut
// to another name); one too long for the file system is skipped and logged like any failing entry.
TEST_F(UnzipTest, NamesOfAnyLengthAreReadWhole) {
  const std::string deep = std::string(200, 'd') + "/" + std::string(200, 'e') + "/" + std::string(4000, 'x');
  const std::string folder = std::string(4090, 'f') + "/";  // would be cut to "fff...f" without the slash
  const std::string huge = std::string(65000, 'n') + ".txt";
  std::string zip = MakeZip({{deep.substr(0, 201), ""}, {folder, ""}, {huge, "too long a name"}, {"good.txt", "kept"}},
                            dir_.path());
  zk::MemZipReader reader(zip.data(), zip.size());
  std::vector<std::string> names;
  ASSERT_TRUE(reader.ForEach([&](const zk::ZipEntryInfo& e) {
    names.push_back(e.name);
    return true;
  }));
  EXPECT_EQ(names, (std::vector<std::string>{deep.substr(0, 201), folder, huge, "good.txt"}));
  ASSERT_TRUE(Unzip(zip));
  EXPECT_EQ(ReadFile(Target("good.txt")), "kept");
  int files = 0;
  for (auto& e : std::filesystem::recursive_directory_iterator(dir_.path())) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
}

TEST_F(UnzipTest, DamagedArchivesLoseNothing) {
  WriteFile(Target("a.ini"), "previous a");
  WriteFile(Target("b.ini"), "previous b");
  std::string payload(5000, 'p');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + (i * 7919) % 26);
  std::string good = MakeZip({{"a.ini", payload}, {"b.ini", "new b"}}, dir_.path());

  // Not a zip, an empty buffer, a cut archive: nothing unpacked, nothing replaced.
  std::string cut = good.substr(0, good.size() / 2);
  for (const std::string& bad : {std::string("definitely not a zip archive"), std::string(), cut}) {
    EXPECT_FALSE(Unzip(bad));
    EXPECT_EQ(ReadFile(Target("a.ini")), "previous a");
  }

  // A damaged entry (bytes inside its compressed data flipped) is skipped, the other one is written.
  std::string corrupt = good;
  std::size_t data = good.find("a.ini") + 5;  // compressed data follows the local header's name
  for (std::size_t i = data + 10; i < data + 40; ++i) corrupt[i] = static_cast<char>(corrupt[i] ^ 0x5A);
  EXPECT_TRUE(Unzip(corrupt));
  EXPECT_EQ(ReadFile(Target("a.ini")), "previous a");
  EXPECT_EQ(ReadFile(Target("b.ini")), "new b");
  for (auto& e : std::filesystem::directory_iterator(Target())) {
    EXPECT_EQ(e.path().filename().string().find(".ini."), std::string::npos) << "temporary file left behind";
  }
}

TEST_F(UnzipTest, EveryCutAndEveryFlippedByteIsHandled) {
  const std::string text = "[LANSTR]\r\nSTR_INSTALL=Install\r\nSTR_HIDE=Hide\r\n";
  const std::string zip = MakeZip({{"English/", ""}, {"English/text.ini", text}, {"b.ini", "bbbbbbbbbbbbbbbbbbbb"}},
                                  dir_.path());
  // Whatever the damage, every file that appears holds the full content of an entry, never a part.
  auto check = [&](const std::string& bad, const std::string& what) {
    std::filesystem::remove_all(Target());
    Unzip(bad);
    if (!IsDir(Target())) return;
    for (auto& e : std::filesystem::recursive_directory_iterator(Target())) {
      if (!e.is_regular_file()) continue;
      std::string got = ReadFile(e.path().string());
      EXPECT_TRUE(got == text || got == "bbbbbbbbbbbbbbbbbbbb") << what << ": " << e.path();
    }
  };
  for (std::size_t n = 0; n < zip.size(); ++n) check(zip.substr(0, n), "cut at " + std::to_string(n));
  for (std::size_t i = 0; i < zip.size(); ++i) {
    std::string bad = zip;
    bad[i] = static_cast<char>(bad[i] ^ 0xA5);
    check(bad, "byte " + std::to_string(i) + " flipped");
  }
}

zk::ResourceBlock BlockWith(std::uint32_t id, const std::string& data) {
  zk::ResourceBlock block;
  block.Set(id, data);
  return block;
}

TEST(DomainTokenTest, RemovesCrLfPairsAndStopsAtTheBound) {
  struct Case {
    std::string resource;
    std::wstring token;
  } cases[] = {
      {"com_english\r\n", L"com_english"},
      {"com\r\n_eng\r\nlish\r\n", L"com_english"},
      {"lone\rcr\nlf", L"lone\rcr\nlf"},  // only pairs go
      {"com\r\r\n\n_english", L"com_english"},  // found by fuzzing: a pair left by removing the inner one
      {std::string("abc\0def", 7), L"abc"},
      {std::string(300, 't'), std::wstring(254, L't')},
      {std::string(253, 't') + "\xC3\xA9", std::wstring(253, L't')},  // a character cut by the bound is dropped
  };
  for (const Case& c : cases) EXPECT_EQ(zk::LoadDomainToken(BlockWith(zk::kResDomain, c.resource)), c.token);
  EXPECT_EQ(zk::LoadDomainToken(zk::ResourceBlock()), L"");
}

TEST(LoadResZipFileTest, UnpacksTheConfigurationIntoLanguageFolder) {
  TempFolder dir;
  std::string zip = MakeZip({{"language.ini", "[Language]\r\n1033=English\r\n"}}, dir.path());
  zk::LoadResZipFile(dir.wide(), BlockWith(zk::kResConfig, zip));
  EXPECT_EQ(ReadFile(dir / "language/language.ini"), "[Language]\r\n1033=English\r\n");

  TempFolder empty;
  zk::LoadResZipFile(empty.wide(), BlockWith(zk::kResSkin, zip));  // no configuration package
  EXPECT_FALSE(IsDir(empty / "language"));
}

}  // namespace
