/*
 * Checks LanguageManager loading a package folder. language.ini maps a UI language code to a
 * folder name, and productInfo.ini and each language's text.ini and UrlInfo.ini supply settings,
 * texts and addresses. The fixture writes language.ini in SetUp, and tests write the other files
 * before calling Load. Load can run repeatedly on one manager; each call rereads the folder, and
 * the last test shows it also clears the custom token.
 */
#include "common/LanguageManager.h"

#include <gtest/gtest.h>

#include "BuildSettings.h"
#include "ConfigTestUtil.h"

namespace {

using zktest::TempFolder;
using zktest::Utf16Ini;
using zktest::WriteFile;

// 1036 maps to a lowercase word, so matching "Arabic" must be exact, and 1031 and 1040 map to
// names that lead out of the folder.
const char kLanguageIni[] =
    "[Language]\r\n1033=English\r\n2052=Chinese\r\n1025=Arabic\r\n1036=arabic\r\n1031=../German\r\n1040=..\r\n";

// A package folder written by the test: language.ini, productInfo.ini and one language folder.
class LanguageManagerTest : public ::testing::Test {
 protected:
  void Product(const std::string& lines) { WriteFile(dir_ / "productInfo.ini", Utf16Ini("[PRODUCT]\n" + lines)); }
  void Texts(const std::string& language, const std::string& lines) {
    WriteFile(dir_ / (language + "/text.ini"), Utf16Ini("[LANSTR]\n" + lines));
  }
  void Urls(const std::string& language, const std::string& lines) {
    WriteFile(dir_ / (language + "/UrlInfo.ini"), Utf16Ini("[URL]\n" + lines));
  }
  // The default code 1033 maps to English in kLanguageIni.
  LanguageManager& Load(const std::wstring& uiLanguage = L"1033") {
    lang_.LoadPackageFolder(dir_.wide(), uiLanguage);
    return lang_;
  }
  void SetUp() override { WriteFile(dir_ / "language.ini", kLanguageIni); }

  TempFolder dir_;
  LanguageManager lang_;
};

TEST_F(LanguageManagerTest, ChoosesLanguageAndRightToLeftFromLanguageIni) {
  struct Case {
    const wchar_t* code;
    const wchar_t* language;
    bool rtl;
  } cases[] = {
      {L"1033", L"English", false}, {L"2052", L"Chinese", false},
      {L"2057", L"English", false},  // English (United Kingdom) is not listed
      {L"1046", L"English", false},  // nor is Portuguese (Brazil)
      {L"1025", L"Arabic", true},   {L"1036", L"arabic", false},  // only the exact word turns the layout
      {L"1031", L"English", false},  // a name that leaves the package folder is not a language
      {L"1040", L"English", false},
  };
  for (const Case& c : cases) {
    Load(c.code);
    EXPECT_EQ(lang_.GetLanguageName(), c.language) << zk::WideToUtf8(c.code);
    EXPECT_EQ(lang_.IsRightToLeft(), c.rtl) << zk::WideToUtf8(c.code);
  }
  // Without language.ini even a code listed before falls back to English.
  std::remove((dir_ / "language.ini").c_str());
  EXPECT_EQ(Load(L"2052").GetLanguageName(), L"English");
}

TEST_F(LanguageManagerTest, FillsPlaceholdersProductThenColorThenBrand) {
  Product("STR_PRODUCT_NAME=Demo Tool\nSTR_LISENCE_COLOR=#2663bf\nSTR_BRAND_NAME=Acme\n");
  Texts("English", "STR_INSTALL=Install PRODUCT\nstr_install=lower case key\nSTR_EXTRA=COLOR/BRAND\n");
  Load();
  // The built-in title holds the PRODUCT placeholder, filled from STR_PRODUCT_NAME.
  EXPECT_EQ(lang_.GetText(L"STR_MESSAGEBOX_TITLE"), L"Demo Tool Setup");
  EXPECT_EQ(lang_.GetText(L"STR_SOFT_RUN").rfind(L"Demo Tool is running.", 0), 0u);
  // The built-in licence text holds COLOR and BRAND, filled from STR_LISENCE_COLOR and
  // STR_BRAND_NAME.
  EXPECT_EQ(lang_.GetText(L"STR_LISENCE"), L"I've read and agreed to {c #2663bf}Acme License Agreement{/c}");
  EXPECT_EQ(lang_.GetText(L"STR_INSTALL"), L"Install Demo Tool");
  EXPECT_EQ(lang_.GetText(L"str_install"), L"lower case key");  // a separate entry, not an override
  EXPECT_EQ(lang_.GetText(L"STR_EXTRA"), L"#2663bf/Acme");
  EXPECT_EQ(lang_.GetText(L"STR_MB"), L"MB");  // built in only
  // The built-in text already has a non-breaking space; no file supplies STR_START.
  EXPECT_EQ(lang_.GetText(L"STR_START"), L"Start\u00A0Now");
  EXPECT_EQ(lang_.GetText(L"STR_NOT_THERE"), L"");
  // Looking up an unknown key does not add an entry to Texts.
  EXPECT_EQ(lang_.Texts().count(L"STR_NOT_THERE"), 0u);

  // Later placeholders are replaced inside earlier inserted values, never the other way round.
  Product("STR_PRODUCT_NAME=BRAND COLOR PRODUCT\nSTR_LISENCE_COLOR=PRODUCT\nSTR_BRAND_NAME=COLOR\n");
  Load();
  EXPECT_EQ(lang_.GetText(L"STR_MESSAGEBOX_TITLE"), L"COLOR PRODUCT PRODUCT Setup");
}

TEST_F(LanguageManagerTest, MissingFilesFallBackToBuiltinTextsAndEmptySettings) {
  Load(L"2052");  // Chinese is listed, but has no folder
  EXPECT_EQ(lang_.GetLanguageName(), L"Chinese");
  // With no language folder the texts are exactly the built-in ones, and their placeholders fill
  // with empty text except the brand, which keeps its built-in name.
  EXPECT_EQ(lang_.Texts().size(), BuiltinTexts().size());
  EXPECT_EQ(lang_.GetText(L"STR_MESSAGEBOX_TITLE"), L" Setup");
  EXPECT_EQ(lang_.GetText(L"STR_LISENCE"), L"I've read and agreed to {c }Zorkan License Agreement{/c}");
  EXPECT_EQ(lang_.GetBrandName(), L"Zorkan");
  EXPECT_TRUE(lang_.IsRunAsAdmin());
  EXPECT_EQ(lang_.GetProductExePath(), L"");
  EXPECT_EQ(lang_.GetDownloadUrl(false), L"");
  EXPECT_EQ(lang_.GetLicenceUrl(), L"");
  // The feed address uses the build's API host, an empty pid and the chosen language name.
  EXPECT_EQ(lang_.GetFeedUrl(), zk::Utf8ToWide("https://" ZK_API_HOST "/downloader/carousel?pid=&lang=Chinese"));
}

// The package's own category text when it has one; otherwise the title with the classic suffix.
TEST_F(LanguageManagerTest, AnalyticsCategoryFromThePackageOrTheTitle) {
  // STR_GA_TTTLE is the key the manager reads, spelled as it stands.
  Product("STR_GA_TTTLE=Demo\n");
  EXPECT_EQ(Load().GetGaCategory(), L"Demo (Windows version)");
  Product("STR_GA_TTTLE=Demo\nSTR_GA_CATEGORY=Demo (Linux version)\n");
  EXPECT_EQ(Load().GetGaCategory(), L"Demo (Linux version)");
}

TEST_F(LanguageManagerTest, ComposesFoldersAndAddresses) {
  struct Case {
    // STR_DIR1_NAME and STR_DIR2_NAME each gain a trailing '/', and an empty or missing part is
    // skipped, so nothing set gives "".
    const char* dirs;
    const wchar_t* folder;
  } folders[] = {
      {"STR_DIR1_NAME=A\nSTR_DIR2_NAME=B\n", L"A/B/"},
      {"STR_DIR1_NAME=\nSTR_DIR2_NAME=B\n", L"B/"},
      {"STR_DIR1_NAME=A\n", L"A/"},
      {"", L""},
  };
  for (const Case& c : folders) {
    Product(std::string(c.dirs) + "STR_EXE_NAME=zorkan-notes\n");
    Load();
    EXPECT_EQ(lang_.GetProductFolder(), c.folder) << c.dirs;
    EXPECT_EQ(lang_.GetProductExePath(), std::wstring(c.folder) + L"zorkan-notes") << c.dirs;
  }

  // Only exactly "0" turns running as administrator off; "00", "no" and an empty value all keep it
  // on.
  for (auto [value, admin] : {std::pair<const char*, bool>{"0", false}, {"1", true}, {"00", true}, {"no", true}, {"", true}}) {
    Product(std::string("STR_RUN_AS_ADMIN=") + value + "\n");
    EXPECT_EQ(Load().IsRunAsAdmin(), admin) << value;
  }

  Product("STR_PID=1001\n");
  Urls("English",
       "STR_DOWN_URL=https://h/x86\n"
       "STR_LICENCE_URL=https://h/producturl?key=license_agreement&lang=english&pid=1001\n"
       "STR_INSTALL_URL=https://h/welcome\n");
  Load();
  // The token is added only to addresses that hold "key=", so the licence address gains &custom=
  // and the installed address does not.
  lang_.SetCustom(L"com_english");
  EXPECT_EQ(lang_.GetDownloadUrl(false), L"https://h/x86");
  // UrlInfo.ini has only STR_DOWN_URL, so the true variant is empty.
  EXPECT_EQ(lang_.GetDownloadUrl(true), L"");  // no fallback to the 32-bit address
  EXPECT_EQ(lang_.GetLicenceUrl(),
            L"https://h/producturl?key=license_agreement&lang=english&pid=1001&custom=com_english");
  EXPECT_EQ(lang_.GetInstalledUrl(), L"https://h/welcome");  // no "key=": unchanged
  EXPECT_EQ(lang_.GetDownloadUrlEx(), L"");
  EXPECT_EQ(lang_.GetFeedUrl(), zk::Utf8ToWide("https://" ZK_API_HOST "/downloader/carousel?pid=1001&lang=English"));
  // Values no file sets come out as 90 and 1500.
  EXPECT_EQ(lang_.GetDownloadRatio(), 90);
  EXPECT_EQ(lang_.GetReadFileTimeout(), 1500);

  // A new load forgets the token.
  Load();
  EXPECT_EQ(lang_.GetCustom(), L"");
}

// The token is added only when the address contains "key=" and the token is not empty; an empty
// address stays empty.
TEST(AppendCustomTest, AppendsOnlyToProductPageAddresses) {
  struct Case {
    const wchar_t* url;
    const wchar_t* custom;
    const wchar_t* expected;
  } cases[] = {
      {L"https://h/p?key=installed&pid=1", L"com_english", L"https://h/p?key=installed&pid=1&custom=com_english"},
      {L"https://h/p?pid=1", L"com_english", L"https://h/p?pid=1"},
      {L"https://h/p?key=installed", L"", L"https://h/p?key=installed"},
      {L"", L"com_english", L""},
  };
  for (const Case& c : cases) EXPECT_EQ(AppendCustom(c.url, c.custom), c.expected) << zk::WideToUtf8(c.url);
}

TEST(SplitUrlTest, SplitsHostAndPathAfterTheScheme) {
  struct Case {
    const wchar_t* url;
    bool ok;
    const wchar_t* host;
    const wchar_t* path;
  } cases[] = {
      {L"http://127.0.0.21/download/setup?x=1", true, L"127.0.0.21", L"download/setup?x=1"},
      {L"https://example.test:8443/a/b", true, L"example.test:8443", L"a/b"},
      {L"https://example.test/", true, L"example.test", L""},
      {L"https://example.test", false, L"untouched", L"untouched"},
      {L"ftp://example.test/a", true, L"untouched", L"untouched"},
      {L"https://h.test/r?u=http://o.test/x", true, L"h.test", L"r?u=http://o.test/x"},
      {L"mirror: http://h.test/a", true, L"h.test", L"a"},
      {L"", true, L"untouched", L"untouched"},
  };
  for (const Case& c : cases) {
    std::wstring host = L"untouched", path = L"untouched";
    EXPECT_EQ(SplitUrl(c.url, host, path), c.ok) << zk::WideToUtf8(c.url);
    EXPECT_EQ(host, c.host) << zk::WideToUtf8(c.url);
    EXPECT_EQ(path, c.path) << zk::WideToUtf8(c.url);
  }
}

// The search resumes after each inserted text, so replacing X with XX doubles each original X once
// and stops.
TEST(ReplaceAllTest, ContinuesAfterInsertedText) {
  std::wstring s = L"aXbX";
  ReplaceAll(s, L"X", L"XX");
  EXPECT_EQ(s, L"aXXbXX");
}

}  // namespace
