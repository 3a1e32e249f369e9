// LanguageManager: the user's language, the window texts of that language, the product settings
// and the web addresses of the configuration package, the domain token and the right-to-left flag.
//
// One instance belongs to the main window. It is filled once at start-up by LoadPackageFolder()
// (see common/WorkEnvironment.h) on the window thread and is read-only afterwards, except for the
// custom value (domain token) that the window sets once through SetCustom(). Reading from other
// threads after start-up is safe; nothing reloads.
//
// Map keys are compared exactly (case-sensitive), although the INI files themselves are read
// without regard to case. Every failure to find a file, a section or a key reads as empty text
// (with the built-in texts as fallback), and nothing is reported besides the language log line.
#pragma once

#include <map>
#include <string>

#include "base/Url.h"  // SplitUrl, the split of the configured download address

using TextMap = std::map<std::wstring, std::wstring>;

// The 18 texts the program carries for keys the language's text.ini does not give. Filled before
// main() runs; placeholders (PRODUCT, COLOR, BRAND) unsubstituted.
const TextMap& BuiltinTexts();

class LanguageManager {
 public:
  LanguageManager() = default;

  // Clears the custom value and the right-to-left flag, remembers `folder` (the unpacked package,
  // "/" appended when missing), then chooses the language, loads productInfo.ini, the language's
  // UrlInfo.ini and its text.ini, in this order. The second form takes the interface language id
  // instead of asking the system (GetUiLanguageCode).
  void LoadPackageFolder(const std::wstring& folder);
  void LoadPackageFolder(const std::wstring& folder, const std::wstring& uiLanguageCode);

  // Chooses the language name: the value of the language id in section [Language] of
  // folder + "language.ini", "English" when there is none or when it is not a plain folder name
  // (".", "..", or containing a slash or backslash). "Arabic" (exactly) sets right-to-left.
  void InitCurrentLanguage();
  void InitCurrentLanguage(const std::wstring& uiLanguageCode);
  // Rebuilds the texts: built-in table, then [LANSTR] of <folder><language>/text.ini, then the
  // PRODUCT, COLOR and BRAND placeholders in that order. Needs the product table loaded.
  void LoadTexts();
  void LoadProductInfo();  // [PRODUCT] of folder + "productInfo.ini"
  void LoadUrlInfo();      // [URL] of <folder><language>/UrlInfo.ini

  // The text of `key`; empty text (and no new entry) for a missing key.
  std::wstring GetText(const std::wstring& key) const;
  std::wstring GetLanguageName() const { return language_; }
  std::wstring GetCustom() const { return custom_; }
  void SetCustom(const std::wstring& custom) { custom_ = custom; }
  bool IsRightToLeft() const { return rightToLeft_; }
  std::wstring GetFolder() const { return folder_; }

  // Product table and URL table (empty text for a missing key).
  std::wstring GetProductValue(const std::wstring& key) const;
  std::wstring GetUrl(const std::wstring& key) const;

  std::wstring GetBrandName() const;  // STR_BRAND_NAME, "Zorkan" when empty
  std::wstring GetProductName() const { return GetProductValue(L"STR_PRODUCT_NAME"); }
  std::wstring GetLicenceColor() const { return GetProductValue(L"STR_LISENCE_COLOR"); }
  std::wstring GetGaTitle() const { return GetProductValue(L"STR_GA_TTTLE"); }
  // The analytics event category: STR_GA_CATEGORY as the package words it (a package for this
  // platform names its own version there), else STR_GA_TTTLE + " (Windows version)".
  std::wstring GetGaCategory() const;
  std::wstring GetExeName() const { return GetProductValue(L"STR_EXE_NAME"); }
  // STR_DIR1_NAME + "/" and STR_DIR2_NAME + "/", each only when not empty. Relative to the install
  // folder; empty when both are empty.
  std::wstring GetProductFolder() const;
  std::wstring GetProductExePath() const { return GetProductFolder() + GetExeName(); }
  // False only when STR_RUN_AS_ADMIN is exactly "0".
  bool IsRunAsAdmin() const;

  // STR_DOWN_URL_X64 on a 64-bit system (Is64BitWindows), else STR_DOWN_URL; never one for the other.
  std::wstring GetDownloadUrl() const;
  std::wstring GetDownloadUrl(bool is64Bit) const;
  // Page addresses with the domain token appended (AppendCustom).
  std::wstring GetDownloadUrlEx() const { return AppendCustomTo(L"STR_DOWN_URLEX"); }
  std::wstring GetLicenceUrl() const { return AppendCustomTo(L"STR_LICENCE_URL"); }
  std::wstring GetInstalledUrl() const { return AppendCustomTo(L"STR_INSTALL_URL"); }
  // "https://<API host>/downloader/carousel?pid=<STR_PID>&lang=<language name>", nothing escaped.
  std::wstring GetFeedUrl() const;

  int GetDownloadRatio() const { return 90; }         // percent of the bar given to the download
  int GetReadFileTimeout() const { return 1500; }     // progress-file poll period, milliseconds

  const TextMap& Texts() const { return texts_; }

 private:
  std::wstring AppendCustomTo(const wchar_t* urlKey) const;

  TextMap texts_;
  TextMap urls_;
  TextMap product_;
  std::wstring folder_;
  std::wstring language_;
  std::wstring custom_;
  bool rightToLeft_ = false;
};

// `url` followed by "&custom=" and `custom` when `url` contains "key=" and `custom` is not empty;
// `url` unchanged otherwise (empty stays empty).
std::wstring AppendCustom(const std::wstring& url, const std::wstring& custom);

// Replaces every `from` by `to`, scanning left to right and continuing after each inserted text.
void ReplaceAll(std::wstring& text, const std::wstring& from, const std::wstring& to);
