// Machine and file facts through the Windows interfaces.
#include <gtest/gtest.h>
#include <windows.h>

#include <cwctype>
#include <fstream>
#include <string>

#include "base/TextConvert.h"
#include "support/server/TestCerts.h"
#include "system/SystemInfo.h"

namespace {

std::wstring Wide(const std::string& utf8) { return zk::Utf8ToWide(utf8); }

// Gives this test program's own path, used below as a program that carries no version information.
std::wstring OwnProgram() {
  wchar_t path[MAX_PATH];
  DWORD n = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  // n is the count of characters copied, without the terminating null, so it sets the string's
  // exact length.
  return std::wstring(path, n);
}

TEST(SystemInfoOnWindows, FreeSpaceOfAVolumeAndRefusals) {
  std::string dir = zk::test::MakeTempFolder("zksysinfo");
  std::uint32_t mb = 0xFFFFFFFF;
  // find(':') + 1 keeps the drive letter and colon, so a temp folder such as C:\...\zksysinfo
  // gives "C:"; with no colon, npos + 1 wraps to 0, the empty string is passed, and the assertion
  // fails.
  ASSERT_TRUE(GetFreeSpaceMB(Wide(dir.substr(0, dir.find(':') + 1)), mb)) << dir;  // "C:" as the stub asks
  EXPECT_NE(mb, 0xFFFFFFFFu);
  // An empty path, a drive letter that names no volume, and a volume path that names no volume
  // must each fail.
  for (const wchar_t* bad : {L"", L"Q:\\no\\such\\volume", L"\\\\?\\Volume{00000000-0000-0000-0000-000000000000}\\"}) {
    mb = 7;
    EXPECT_FALSE(GetFreeSpaceMB(bad, mb)) << bad;
    EXPECT_EQ(mb, 7u) << "left untouched on failure";
  }
}

TEST(SystemInfoOnWindows, MachineFacts) {
  std::wstring folder = GetProgFilesFolder();
  ASSERT_FALSE(folder.empty());
  // The program files folder ends in a backslash so names can be appended directly, and it has to
  // exist on disk.
  EXPECT_EQ(folder.back(), L'\\');
  EXPECT_NE(::GetFileAttributesW(folder.c_str()), INVALID_FILE_ATTRIBUTES) << folder;
  EXPECT_FALSE(GetOsProductName().empty());
  std::wstring language = GetUiLanguageCode();
  ASSERT_FALSE(language.empty());
  // The language code is the decimal language id, so every character must be a digit.
  for (wchar_t c : language) EXPECT_TRUE(std::iswdigit(c)) << language;
#if defined(_WIN64)
  // Only a 64-bit build can require a 64-bit system; a 32-bit build may run on either.
  EXPECT_TRUE(Is64BitWindows());
#endif
}

TEST(SystemInfoOnWindows, VersionAndDescriptionOfPrograms) {
  std::wstring probe = Wide(std::string(ZK_BIN_DIR) + "/zk_resource_probe.exe");
  // The probe's version resource has to match the ZK_FILE_VERSION the test is built with, so both
  // must come from the same build settings.
  EXPECT_EQ(GetFileVersion(probe), ZK_FILE_VERSION);
  EXPECT_EQ(GetFileDescription(probe), L"Zorkan Downloader");
  // A program without version information, a file that is none, and a missing file.
  std::string dir = zk::test::MakeTempFolder("zksysinfo");
  // The file starts with "MZ" but has nothing after it, so the reader must refuse it without
  // finding a resource section.
  std::ofstream(dir + "\\plain.exe", std::ios::binary) << "MZ but nothing else";
  for (const std::wstring& path : {OwnProgram(), Wide(dir + "\\plain.exe"), Wide(dir + "\\missing.exe")}) {
    EXPECT_EQ(GetFileVersion(path), L"") << zk::WideToUtf8(path);
    EXPECT_EQ(GetFileDescription(path), L"") << zk::WideToUtf8(path);
  }
}

}  // namespace
