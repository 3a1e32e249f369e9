// The configuration package this platform's stub carries, as built: every language with every text
// and its addresses, read by this platform's INI and zip readers (config.zip on Linux; on Windows
// config-windows.zip, which the build tree's Linux helper tree packs).
#include <gtest/gtest.h>

#include <algorithm>
#include <cwctype>
#include <map>
#include <string>
#include <vector>

#include "BuildSettings.h"
#include "ConfigTestUtil.h"
#include "common/IniFile.h"
#include "common/LanguageManager.h"
#include "common/MemZip.h"
#include "common/WorkEnvironment.h"

namespace {

using zktest::ReadFile;
using zktest::TempFolder;
using zktest::WriteFile;

// What differs between the two platforms' packages.
struct Package {
  std::string path;
  std::wstring category;    // the analytics category of productInfo.ini
  std::wstring productExe;  // the installed program, below the install folder
};

#ifdef _WIN32
const Package kPackage = {ZK_CONFIG_PACKAGE, L"Zorkan Notes (Windows version)", L"Zorkan/Notes/zorkan-notes.exe"};
#else
const Package kPackage = {ZK_BINARY_DIR "/resources/config.zip", L"Zorkan Notes (Linux version)",
                          L"Zorkan/Notes/zorkan-notes"};
#endif

TEST(ConfigPackageTest, EveryLanguageHasEveryTextAndItsAddresses) {
  TempFolder dir;
  std::string zip = ReadFile(kPackage.path);
  ASSERT_FALSE(zip.empty()) << kPackage.path;
  // Folder entries come before what they hold.
  zk::MemZipReader reader(zip.data(), zip.size());
  std::vector<std::string> names;
  reader.ForEach([&](const zk::ZipEntryInfo& e) {
    names.push_back(e.name);
    return true;
  });
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::size_t slash = names[i].find('/');
    if (slash == std::string::npos || slash + 1 == names[i].size()) continue;
    auto folder = std::find(names.begin(), names.end(), names[i].substr(0, slash + 1));
    EXPECT_TRUE(folder != names.end() && folder - names.begin() < static_cast<long>(i)) << names[i];
  }
  ASSERT_TRUE(zk::UnzipResourceToFolder(zip.data(), zip.size(), dir.wide()));
  EXPECT_EQ(ReadFile(dir / "productInfo.ini").substr(0, 2), "\xFF\xFE");
  EXPECT_EQ(ReadFile(dir / "language.ini").substr(0, 12), "[Language]\r\n");

  struct Lang {
    const wchar_t* code;
    const wchar_t* name;
  } langs[] = {{L"1033", L"English"}, {L"2052", L"Chinese"}, {L"1028", L"ChineseTW"}, {L"1043", L"Dutch"},
               {L"1036", L"French"},  {L"1031", L"German"},  {L"1040", L"Italian"},   {L"1041", L"Japanese"},
               {L"3082", L"Spanish"}, {L"2070", L"Portuguese"}, {L"1025", L"Arabic"}};
  const std::wstring api = zk::Utf8ToWide(ZK_API_HOST);
  for (const Lang& l : langs) {
    SCOPED_TRACE(zk::WideToUtf8(l.name));
    LanguageManager lang;
    lang.LoadPackageFolder(dir.wide(), l.code);
    EXPECT_EQ(lang.GetLanguageName(), l.name);
    EXPECT_EQ(lang.IsRightToLeft(), std::wstring(l.name) == L"Arabic");
    // Exactly the built-in keys: none missing from text.ini would show up here, none misspelt either.
    std::map<std::wstring, std::wstring> raw;
    ReadIniSection(dir.wide() + l.name + L"/text.ini", L"LANSTR", raw);
    EXPECT_EQ(raw.size(), 33u);
    for (const auto& kv : raw) EXPECT_EQ(BuiltinTexts().count(kv.first), 1u) << zk::WideToUtf8(kv.first);
    EXPECT_EQ(lang.Texts().size(), BuiltinTexts().size());
    EXPECT_NE(lang.GetText(L"STR_MESSAGEBOX_TITLE").find(L"Zorkan Notes"), std::wstring::npos);
    EXPECT_EQ(lang.GetGaCategory(), kPackage.category);
    EXPECT_NE(lang.GetText(L"STR_SOFT_RUN").find(L"Zorkan Notes"), std::wstring::npos);
    EXPECT_NE(lang.GetText(L"STR_LISENCE").find(L"{c #2663bf}"), std::wstring::npos);
    EXPECT_NE(lang.GetText(L"STR_LISENCE").find(L"Zorkan"), std::wstring::npos);
    for (const auto& kv : lang.Texts()) {
      for (const wchar_t* placeholder : {L"PRODUCT", L"COLOR", L"BRAND"})
        EXPECT_EQ(kv.second.find(placeholder), std::wstring::npos) << zk::WideToUtf8(kv.first);
    }
    std::wstring lower = l.name;
    for (auto& c : lower) c = static_cast<wchar_t>(std::towlower(c));
    EXPECT_EQ(lang.GetUrl(L"STR_LICENCE_URL"),
              L"https://" + api + L"/producturl?key=license_agreement&lang=" + lower + L"&pid=1001");
    EXPECT_EQ(lang.GetUrl(L"STR_INSTALL_URL"),
              L"https://" + api + L"/producturl?key=installed&lang=" + lower + L"&pid=1001");
    EXPECT_EQ(lang.GetDownloadUrl(true), lang.GetDownloadUrl(false));
    EXPECT_EQ(lang.GetDownloadUrl(true), zk::Utf8ToWide("https://" ZK_DOWNLOAD_HOST "/download/zorkan-notes-setup"));
  }
  LanguageManager english;
  english.LoadPackageFolder(dir.wide(), L"1033");
  EXPECT_EQ(english.GetProductExePath(), kPackage.productExe);
  // The English folder says what the built-in table says (its one trailing blank is trimmed on reading).
  WriteFile(dir / "builtin/productInfo.ini", ReadFile(dir / "productInfo.ini"));
  LanguageManager builtin;
  builtin.LoadPackageFolder(zk::Utf8ToWide(dir / "builtin/"), L"1033");
  EXPECT_EQ(english.Texts(), builtin.Texts());
}

}  // namespace
