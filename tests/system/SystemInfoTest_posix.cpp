// Machine and file facts as the Linux build reads them: the locale environment, XDG folders and the
// version record carried in a program's resource block.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "base/TextConvert.h"
#include "support/server/TestCerts.h"
#include "system/ResourceBlock.h"
#include "system/SystemInfo.h"

namespace {

// Binary mode writes the bytes unchanged, so a serialized resource block appended after program
// bytes stays byte-exact.
void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// The environment order: LC_ALL wins over LC_MESSAGES over LANG.
TEST(SystemInfoOnLinux, UiLanguageFromTheLocaleEnvironment) {
  // All three variables are set first; each later step unsets the current winner to show that the
  // next one in order takes over, and LANG stays set for the rest of the process.
  setenv("LANG", "fr_FR.UTF-8", 1);
  setenv("LC_MESSAGES", "de_DE.UTF-8", 1);
  setenv("LC_ALL", "en_GB.UTF-8", 1);
  // The code is the decimal Windows language id, the same mapping the shared locale test checks:
  // 2057 for en_GB, then 1031 for de_DE, then 1036 for fr_FR.
  EXPECT_EQ(GetUiLanguageCode(), L"2057");
  unsetenv("LC_ALL");
  EXPECT_EQ(GetUiLanguageCode(), L"1031");
  unsetenv("LC_MESSAGES");
  EXPECT_EQ(GetUiLanguageCode(), L"1036");
}

TEST(SystemInfoOnLinux, FreeSpaceOfAFolderStillToBeMade) {
  std::uint32_t mb = 12345;
  // None of these folders exist, yet the call succeeds and writes a new value into mb, so space
  // can be asked for before the folders are made.
  EXPECT_TRUE(GetFreeSpaceMB(L"/tmp/does/not/exist/yet", mb));
  EXPECT_NE(mb, 12345u);
  mb = 7;
  // An empty path fails, and mb keeps the 7 it held before the call.
  EXPECT_FALSE(GetFreeSpaceMB(L"", mb));
  EXPECT_EQ(mb, 7u);
}

TEST(SystemInfoOnLinux, ProgramFilesFolderFollowsUserAndXdg) {
  std::wstring folder = GetProgFilesFolder();
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(folder.back(), L'/');
  // Root gets /opt/, any other user a folder under XDG_DATA_HOME; either way the result ends in a
  // slash.
  if (geteuid() == 0) {
    EXPECT_EQ(folder, L"/opt/");
  } else {
    // Only the non-root branch sets XDG_DATA_HOME, and it stays set for later tests in the
    // process.
    setenv("XDG_DATA_HOME", "/tmp/xdgdata", 1);
    EXPECT_EQ(GetProgFilesFolder(), L"/tmp/xdgdata/");
  }
}

// Read from the cases: a version needs a FileVersion of four numbers each below 65536 plus a
// Translation line, so 1.2.3 and 1.2.3.65536 are refused; a description needs a FileVersion and
// the 040904b0 string table, whatever Translation names.
TEST(SystemInfoOnLinux, VersionRecordRules) {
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
  // Both functions take the record text itself, so these rules are checked without building a
  // program file.
  for (const auto& c : cases) {
    EXPECT_EQ(zk::FileVersionFromRecord(c.record), c.version) << c.record;
    EXPECT_EQ(zk::FileDescriptionFromRecord(c.record), c.description) << c.record;
  }
}

TEST(SystemInfoOnLinux, VersionOfProgramFiles) {
  std::string dir = zk::test::MakeTempFolder("zksysinfo");  // removed at exit
  zk::ResourceBlock block;
  block.Set(zk::kResVersion, "FileVersion=2.0.1.7\nTranslation=040904b0\nStringFileInfo/040904b0/FileDescription=Stub\n");
  // The serialized block follows the program bytes, so the reader has to find the record behind
  // whatever the program holds.
  WriteFile(dir + "/with", std::string("\x7f" "ELF program bytes") + block.Serialize());
  WriteFile(dir + "/without", "plain program");
  EXPECT_EQ(GetFileVersion(zk::Utf8ToWide(dir + "/with")), L"2.0.1.7");
  EXPECT_EQ(GetFileDescription(zk::Utf8ToWide(dir + "/with")), L"Stub");
  // A file with no block and a file that is missing both give empty strings rather than an error.
  EXPECT_EQ(GetFileVersion(zk::Utf8ToWide(dir + "/without")), L"");
  EXPECT_EQ(GetFileDescription(zk::Utf8ToWide(dir + "/missing")), L"");
}

}  // namespace
