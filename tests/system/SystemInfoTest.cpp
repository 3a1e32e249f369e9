#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "base/TextConvert.h"
#include "system/ResourceBlock.h"
#include "system/SystemInfo.h"
#include "support/server/TestCerts.h"

namespace {

std::string MakeTempDir() {
  return zk::test::MakeTempFolder("zksysinfo");  // removed at exit
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

}  // namespace

TEST(SystemInfo, Md5OfEmptyMissingAndKnownFiles) {
  std::string dir = MakeTempDir();
  WriteFile(dir + "/empty", "");
  WriteFile(dir + "/abc", "abc");
  EXPECT_EQ(GetFileMd5(zk::Utf8ToWide(dir + "/empty")), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(GetFileMd5(zk::Utf8ToWide(dir + "/abc")), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(GetFileMd5(zk::Utf8ToWide(dir + "/missing")), "");
  EXPECT_TRUE(FileExists(zk::Utf8ToWide(dir + "/empty")));
  EXPECT_FALSE(FileExists(zk::Utf8ToWide(dir + "/missing")));
}

TEST(SystemInfo, LocaleToWindowsLanguageId) {
  struct Case {
    const char* locale;
    int id;
  } cases[] = {
      {"en_US.UTF-8", 1033}, {"en_GB.UTF-8", 2057}, {"zh_CN.UTF-8", 2052}, {"zh_TW.UTF-8", 1028},
      {"nl_NL.UTF-8", 1043}, {"fr_FR.UTF-8", 1036}, {"de_DE.UTF-8", 1031}, {"it_IT", 1040},
      {"ja_JP.UTF-8", 1041}, {"es_ES.UTF-8", 3082}, {"pt_PT.UTF-8", 2070}, {"pt_BR.UTF-8", 1046},
      {"ar_SA.UTF-8", 1025}, {"de_AT@euro", 3079}, {"C", 1033},           {"POSIX", 1033},
      {"", 1033},            {"xx_YY.UTF-8", 1033}, {"C.UTF-8", 1033},
  };
  for (const auto& c : cases) EXPECT_EQ(zk::WindowsLanguageIdForLocale(c.locale), c.id) << c.locale;

  // The environment order: LC_ALL wins over LC_MESSAGES over LANG.
  setenv("LANG", "fr_FR.UTF-8", 1);
  setenv("LC_MESSAGES", "de_DE.UTF-8", 1);
  setenv("LC_ALL", "en_GB.UTF-8", 1);
  EXPECT_EQ(GetUiLanguageCode(), L"2057");
  unsetenv("LC_ALL");
  EXPECT_EQ(GetUiLanguageCode(), L"1031");
  unsetenv("LC_MESSAGES");
  EXPECT_EQ(GetUiLanguageCode(), L"1036");
}

TEST(SystemInfo, FreeSpaceRoundsDownToWholeMegabytes) {
  EXPECT_EQ(zk::FreeMegabytes(1048575, 1), 0u);
  EXPECT_EQ(zk::FreeMegabytes(256, 4096), 1u);
  EXPECT_EQ(zk::FreeMegabytes(255, 4096), 0u);
  std::uint32_t mb = 12345;
  EXPECT_TRUE(GetFreeSpaceMB(L"/tmp/does/not/exist/yet", mb));
  EXPECT_NE(mb, 12345u);
  mb = 7;
  EXPECT_FALSE(GetFreeSpaceMB(L"", mb));
  EXPECT_EQ(mb, 7u);
}

TEST(SystemInfo, ProgramFilesFolderFollowsUserAndXdg) {
  std::wstring folder = GetProgFilesFolder();
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(folder.back(), L'/');
  if (geteuid() == 0) {
    EXPECT_EQ(folder, L"/opt/");
  } else {
    setenv("XDG_DATA_HOME", "/tmp/xdgdata", 1);
    EXPECT_EQ(GetProgFilesFolder(), L"/tmp/xdgdata/");
  }
}

TEST(SystemInfo, VersionRecordRules) {
  struct Case {
    const char* record;
    const wchar_t* version;
    const wchar_t* description;
  } cases[] = {
      {"FileVersion=1.2.3.4\nTranslation=040904b0\nStringFileInfo/040904b0/FileDescription=Zorkan Downloader\n",
       L"1.2.3.4", L"Zorkan Downloader"},
      // No translation table: no version, but the description does not need one.
      {"FileVersion=1.2.3.4\nStringFileInfo/040904b0/FileDescription=D\n", L"", L"D"},
      // Only another string table.
      {"FileVersion=1.0.0.0\nTranslation=040704b0\nStringFileInfo/040704b0/FileDescription=D\n", L"1.0.0.0", L""},
      // No fixed file information: neither.
      {"Translation=040904b0\nStringFileInfo/040904b0/FileDescription=D\n", L"", L""},
      {"FileVersion=1.2.3\nTranslation=040904b0\n", L"", L""},
      {"FileVersion=1.2.3.65536\nTranslation=040904b0\n", L"", L""},
      {"garbage without equals", L"", L""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zk::FileVersionFromRecord(c.record), c.version) << c.record;
    EXPECT_EQ(zk::FileDescriptionFromRecord(c.record), c.description) << c.record;
  }
}

TEST(SystemInfo, VersionOfProgramFiles) {
  std::string dir = MakeTempDir();
  zk::ResourceBlock block;
  block.Set(zk::kResVersion, "FileVersion=2.0.1.7\nTranslation=040904b0\nStringFileInfo/040904b0/FileDescription=Stub\n");
  WriteFile(dir + "/with", std::string("\x7f" "ELF program bytes") + block.Serialize());
  WriteFile(dir + "/without", "plain program");
  EXPECT_EQ(GetFileVersion(zk::Utf8ToWide(dir + "/with")), L"2.0.1.7");
  EXPECT_EQ(GetFileDescription(zk::Utf8ToWide(dir + "/with")), L"Stub");
  EXPECT_EQ(GetFileVersion(zk::Utf8ToWide(dir + "/without")), L"");
  EXPECT_EQ(GetFileDescription(zk::Utf8ToWide(dir + "/missing")), L"");
}

TEST(SystemInfo, OsNameAndBitness) {
  EXPECT_FALSE(GetOsProductName().empty());
#if defined(__x86_64__)
  EXPECT_TRUE(Is64BitWindows());
#endif
}
