#include "system/ValueStore.h"

#include <windows.h>

#include <mutex>
#include <vector>

#include "base/TextConvert.h"

namespace zk {
namespace {

std::mutex g_rootMutex;
std::string g_defaultRoot;  // empty: the standard root

// Every key is opened in the 64-bit view: a path names the same key for the 32-bit and the 64-bit
// build ("SOFTWARE\WOW6432Node\..." is the 32-bit programs' branch on a 64-bit system and a plain
// key on a 32-bit one), as the folders of the Linux store mirror it.
constexpr REGSAM kView = KEY_WOW64_64KEY;


// Splits "HKEY_...\sub\key" into the predefined root key and the subkey below it.
bool SplitLocation(const std::string& location, HKEY& hive, std::wstring& subkey) {
  static const struct {
    const char* name;
    HKEY key;
  } kHives[] = {{"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE}, {"HKEY_CURRENT_USER", HKEY_CURRENT_USER}};
  for (const auto& h : kHives) {
    std::string name = h.name;
    if (location.compare(0, name.size(), name) != 0) continue;
    if (location.size() == name.size()) {
      hive = h.key;
      subkey.clear();
      return true;
    }
    if (location[name.size()] != '\\') continue;
    std::wstring rest;
    if (!TryUtf8ToWide(location.substr(name.size() + 1), rest) || rest.empty()) return false;
    hive = h.key;
    subkey = rest;
    return true;
  }
  return false;
}

class Key {
 public:
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() {
    if (key_) ::RegCloseKey(key_);
  }
  HKEY* Out() { return &key_; }
  HKEY Get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

bool OpenKey(const ValueStore& store, const std::string& keyPath, REGSAM access, Key& key) {
  HKEY hive;
  std::wstring subkey;
  if (!SplitLocation(store.KeyFolder(keyPath), hive, subkey)) return false;
  return ::RegOpenKeyExW(hive, subkey.c_str(), 0, access | kView, key.Out()) == ERROR_SUCCESS;
}

bool IsElevated() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  bool elevated = ::GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) &&
                  elevation.TokenIsElevated != 0;
  ::CloseHandle(token);
  return elevated;
}

}  // namespace

ValueStore::ValueStore(std::string root) : root_(std::move(root)) {
  while (!root_.empty() && (root_.back() == '\\' || root_.back() == '/')) root_.pop_back();
}

ValueStore ValueStore::Default() {
  std::lock_guard<std::mutex> lock(g_rootMutex);
  return ValueStore(g_defaultRoot.empty() ? StandardRoot() : g_defaultRoot);
}

void ValueStore::SetDefaultRoot(const std::string& root) {
  std::lock_guard<std::mutex> lock(g_rootMutex);
  g_defaultRoot = root;
}

std::string ValueStore::StandardRoot() {
  return IsElevated() ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER";
}

std::string ValueStore::KeyFolder(const std::string& keyPath) const {
  return JoinKeyPath(root_, keyPath, '\\');
}

ValueStore::KeyDisposition ValueStore::CreateKey(const std::string& keyPath) const {
  HKEY hive;
  std::wstring subkey;
  if (!SplitLocation(KeyFolder(keyPath), hive, subkey)) return KeyDisposition::kFailed;
  Key key;
  DWORD disposition = 0;
  if (::RegCreateKeyExW(hive, subkey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_READ | KEY_WRITE | kView, nullptr, key.Out(), &disposition) != ERROR_SUCCESS) {
    return KeyDisposition::kFailed;
  }
  return disposition == REG_CREATED_NEW_KEY ? KeyDisposition::kCreatedNew : KeyDisposition::kOpenedExisting;
}

bool ValueStore::KeyExists(const std::string& keyPath) const {
  Key key;
  return OpenKey(*this, keyPath, KEY_READ, key);
}

bool ValueStore::ReadString(const std::string& keyPath, const std::string& valueName, std::string& value) const {
  std::wstring name;
  if (!ValidName(valueName) || !TryUtf8ToWide(valueName, name)) return false;
  Key key;
  if (!OpenKey(*this, keyPath, KEY_QUERY_VALUE, key)) return false;
  // The whole value is read (a buffer too small gets no data at all) and then cut to the buffer size
  // of the Linux store: kMaxValueBytes bytes of UTF-16 text.
  std::vector<wchar_t> buffer(kMaxValueBytes / sizeof(wchar_t));
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD type = 0;
    DWORD bytes = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
    LONG rc = ::RegQueryValueExW(key.Get(), name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()),
                                 &bytes);
    if (rc == ERROR_MORE_DATA && bytes <= (1u << 20)) {
      buffer.resize(bytes / sizeof(wchar_t) + 1);
      continue;
    }
    if (rc != ERROR_SUCCESS || type != REG_SZ) return false;
    std::size_t units = std::min<std::size_t>(bytes / sizeof(wchar_t), kMaxValueBytes / sizeof(wchar_t));
    std::wstring text(buffer.data(), units);
    std::size_t nul = text.find(L'\0');
    if (nul != std::wstring::npos) text.resize(nul);
    return TryWideToUtf8(text, value);
  }
  return false;
}

bool ValueStore::WriteString(const std::string& keyPath, const std::string& valueName,
                             const std::string& value) const {
  std::wstring name;
  std::wstring text;
  if (!ValidName(valueName) || !TryUtf8ToWide(valueName, name) || !TryUtf8ToWide(value, text)) return false;
  Key key;
  if (!OpenKey(*this, keyPath, KEY_SET_VALUE, key)) return false;
  // A registry value is written in one step: a reader sees the old or the new text.
  return ::RegSetValueExW(key.Get(), name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
}

}  // namespace zk
