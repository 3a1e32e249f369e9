/*
 * Loads the configuration package for the window. The language is picked from language.ini, then
 * the product table, the language's URL table and its texts are read into maps. The texts then get
 * PRODUCT, COLOR and BRAND filled in from the product table. Later getters only look the maps up,
 * returning empty text for a missing key, and derive addresses, folders and flags from them.
 */
#include "common/LanguageManager.h"

#include "BuildSettings.h"
#include "base/TextConvert.h"
#include "common/IniFile.h"
#include "log/Log.h"
#include "system/SystemInfo.h"

namespace {

// A function-local static, built on the first call and returned by every later one, so
// BuiltinTexts always gives the same map.
const TextMap& MakeBuiltinTexts() {
  static const TextMap texts = {
    {L"STR_INSTALL", L"Install"},
    {L"STR_BROWSE", L"Browse"},
    {L"STR_LISENCE", L"I've read and agreed to {c COLOR}BRAND License Agreement{/c}"},
    {L"STR_CUSTOMIZE_INSTALL", L"Customize Installation"},
    {L"STR_INSTALL_PATH", L"Installation Path"},
    {L"STR_SELECT_FOLDER", L"Select a location to install the program"},
    {L"STR_STORAGE", L"Insuficient storage. Storage required:"},
    {L"STR_PATH_INVALID", L"The installation path is invalid."},
    {L"STR_INSTALLING", L"Installing..."},
    {L"STR_HIDE", L"Hide"},
    {L"STR_MESSAGEBOX_TITLE", L"PRODUCT Setup"},
    {L"STR_NETWORK_ERROR", L"Network error. Please check your network settings."},
    {L"STR_OPERATE_TIP", L"Click Abort to cancel installation, Retry to try again, or Ignore to download via browser."},
    {L"STR_SOFT_RUN",
     L"PRODUCT is running. Continuing installation will forcely quit the program. Are you sure to install?"},
    {L"STR_CLOSE_TIP1", L"Are you sure you want to quit?"},
    {L"STR_CLOSE_TIP2", L"Installation is in progress. Are you sure you want to quit?"},
    {L"STR_START", L"Start\u00A0Now"},  // no-break space: the button caption must not wrap
    {L"STR_MB", L"MB"},
    // Buttons of the message boxes and the folder chooser ("_" marks the mnemonic), and the names
    // that screen readers give the picture-only title buttons.
    {L"STR_BTN_OK", L"_OK"},
    {L"STR_BTN_CANCEL", L"_Cancel"},
    {L"STR_BTN_YES", L"_Yes"},
    {L"STR_BTN_NO", L"_No"},
    {L"STR_BTN_ABORT", L"_Abort"},
    {L"STR_BTN_RETRY", L"_Retry"},
    {L"STR_BTN_IGNORE", L"_Ignore"},
    {L"STR_BTN_SELECT", L"_Select"},
    {L"STR_TIP_MINIMIZE", L"Minimize"},
    {L"STR_TIP_CLOSE", L"Close"},
    // The failure page: what went wrong with the installer, and the two ways on.
    {L"STR_INSTALL_FAILED", L"The installation did not complete."},
    {L"STR_INSTALLER_UNTRUSTED", L"The installer could not be verified and was not run."},
    {L"STR_INSTALLER_NOT_STARTED", L"The installer could not be started."},
    {L"STR_INSTALL_FAILED_TIP", L"Retry, or download the installer in your browser."},
    {L"STR_RETRY_INSTALL", L"Retry"},
    {L"STR_DOWNLOAD_BY_HAND", L"Download in your browser"},
  };
  return texts;
}

// Filled during static initialisation, before main(); the function-local static keeps it usable from
// other static initialisers too.
[[maybe_unused]] const TextMap& kBuiltinTexts = MakeBuiltinTexts();

const wchar_t kDefaultBrand[] = L"Zorkan";

// Uses find rather than operator[], so a lookup never adds an empty entry to the map.
std::wstring Lookup(const TextMap& map, const std::wstring& key) {
  auto it = map.find(key);
  return it == map.end() ? std::wstring() : it->second;
}

}  // namespace

const TextMap& BuiltinTexts() { return MakeBuiltinTexts(); }

void ReplaceAll(std::wstring& text, const std::wstring& from, const std::wstring& to) {
  // An empty `from` would match at every position without advancing, so it changes nothing.
  if (from.empty()) return;
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::wstring::npos) {
    text.replace(pos, from.size(), to);
    // Skipping past the inserted text keeps it from being rescanned: replacing "A" by "AA" in "AA"
    // gives "AAAA" and stops.
    pos += to.size();
  }
}

// A missing or empty STR_GA_CATEGORY falls back alike; with the title "T" the category is "T
// (Windows version)".
std::wstring LanguageManager::GetGaCategory() const {
  std::wstring category = GetProductValue(L"STR_GA_CATEGORY");
  return category.empty() ? GetGaTitle() + L" (Windows version)" : category;
}

void LanguageManager::LoadPackageFolder(const std::wstring& folder) { LoadPackageFolder(folder, GetUiLanguageCode()); }

void LanguageManager::LoadPackageFolder(const std::wstring& folder, const std::wstring& uiLanguageCode) {
  // State from an earlier load is reset: the custom value and flag are cleared here, and each
  // loader below clears or rebuilds its own map.
  custom_.clear();
  rightToLeft_ = false;
  folder_ = folder;
  if (!folder_.empty() && folder_.back() != L'/') folder_ += L'/';
  // The order is needed: the URL and text paths contain the language name, and LoadTexts reads the
  // name, colour and brand from the product table.
  InitCurrentLanguage(uiLanguageCode);
  LoadProductInfo();
  LoadUrlInfo();
  LoadTexts();
}

void LanguageManager::InitCurrentLanguage() { InitCurrentLanguage(GetUiLanguageCode()); }

void LanguageManager::InitCurrentLanguage(const std::wstring& uiLanguageCode) {
  // Reset first, so a call that finds no usable name falls back to English even after an earlier
  // choice.
  language_ = L"English";
  LOG_INFO("Language Code:%s", zk::WideToUtf8(uiLanguageCode).c_str());
  std::wstring name = ReadIniValue(folder_ + L"language.ini", L"Language", uiLanguageCode);
  // The name is a folder of the package; one that would point elsewhere is not a language.
  if (name == L"." || name == L".." || name.find_first_of(L"/\\") != std::wstring::npos) {
    LOG_INFO("language name \"%s\" is not a folder name; English is used", zk::WideToUtf8(name).c_str());
    name.clear();
  }
  if (!name.empty()) language_ = name;
  // The flag follows the chosen name, so it is false whenever the English fallback applies.
  rightToLeft_ = language_ == L"Arabic";
}

void LanguageManager::LoadProductInfo() {
  // Cleared first because ReadIniSection keeps keys it does not read, which would leave values
  // from an earlier package.
  product_.clear();
  ReadIniSection(folder_ + L"productInfo.ini", L"PRODUCT", product_);
}

void LanguageManager::LoadUrlInfo() {
  urls_.clear();
  ReadIniSection(folder_ + language_ + L"/UrlInfo.ini", L"URL", urls_);
}

void LanguageManager::LoadTexts() {
  // Starting from the built-in table lets text.ini override its keys and add new ones, while keys
  // it lacks keep the built-in wording.
  texts_ = BuiltinTexts();
  ReadIniSection(folder_ + language_ + L"/text.ini", L"LANSTR", texts_);
  const std::wstring product = GetProductName();
  const std::wstring color = GetLicenceColor();
  const std::wstring brand = GetBrandName();
  // One placeholder after the other over the whole text: BRAND inside the product name is replaced
  // too, but an inserted value is never rescanned for its own placeholder.
  for (auto& entry : texts_) {
    // With product name "BRAND Notes" and brand "X", "PRODUCT Setup" becomes "BRAND Notes Setup"
    // here and "X Notes Setup" after the BRAND pass.
    ReplaceAll(entry.second, L"PRODUCT", product);
    ReplaceAll(entry.second, L"COLOR", color);
    ReplaceAll(entry.second, L"BRAND", brand);
  }
}

std::wstring LanguageManager::GetText(const std::wstring& key) const { return Lookup(texts_, key); }

std::wstring LanguageManager::GetProductValue(const std::wstring& key) const { return Lookup(product_, key); }

std::wstring LanguageManager::GetUrl(const std::wstring& key) const { return Lookup(urls_, key); }

std::wstring LanguageManager::GetBrandName() const {
  std::wstring brand = GetProductValue(L"STR_BRAND_NAME");
  return brand.empty() ? std::wstring(kDefaultBrand) : brand;
}

std::wstring LanguageManager::GetProductFolder() const {
  std::wstring folder;
  // Example: STR_DIR1_NAME "A" and an empty STR_DIR2_NAME give "A/", so GetProductExePath is "A/"
  // followed by the exe name.
  std::wstring dir1 = GetProductValue(L"STR_DIR1_NAME");
  std::wstring dir2 = GetProductValue(L"STR_DIR2_NAME");
  if (!dir1.empty()) folder += dir1 + L"/";
  if (!dir2.empty()) folder += dir2 + L"/";
  return folder;
}

// A missing key reads as empty text, which is not "0", so running as administrator is the default.
bool LanguageManager::IsRunAsAdmin() const { return GetProductValue(L"STR_RUN_AS_ADMIN") != L"0"; }

std::wstring LanguageManager::GetDownloadUrl() const { return GetDownloadUrl(Is64BitWindows()); }

std::wstring LanguageManager::GetDownloadUrl(bool is64Bit) const {
  return GetUrl(is64Bit ? L"STR_DOWN_URL_X64" : L"STR_DOWN_URL");
}

std::wstring LanguageManager::GetFeedUrl() const {
  return L"https://" + zk::Utf8ToWide(ZK_API_HOST) + L"/downloader/carousel?" + L"pid=" + GetProductValue(L"STR_PID") +
         L"&lang=" + language_;
}

std::wstring LanguageManager::AppendCustomTo(const wchar_t* urlKey) const { return AppendCustom(GetUrl(urlKey), custom_); }

std::wstring AppendCustom(const std::wstring& url, const std::wstring& custom) {
  if (url.empty()) return std::wstring();
  // The check looks for "key=" anywhere in the address, and the token is joined after "&custom="
  // as it stands, without escaping.
  if (custom.empty() || url.find(L"key=") == std::wstring::npos) return url;
  return url + L"&custom=" + custom;
}
