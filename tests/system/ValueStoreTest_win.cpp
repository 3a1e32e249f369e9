// The value store over the registry: keys under a test branch of HKEY_CURRENT_USER (or of
// HKEY_LOCAL_MACHINE for the view test), removed when each test ends.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "system/ValueStore.h"

namespace {

// A branch of its own per test, removed (with everything below it) at the end.
class RegistryBranch {
 public:
  RegistryBranch(HKEY hive, const std::string& hiveName, const std::string& parent) : hive_(hive) {
    path_ = parent + "\\ZkValueStoreTest-" + std::to_string(::GetCurrentProcessId()) + "-" +
            std::to_string(++counter_);
    location_ = hiveName + "\\" + path_;
  }
  ~RegistryBranch() {
    std::wstring wide(path_.begin(), path_.end());
    ::RegDeleteTreeW(hive_, wide.c_str());
    ::RegDeleteKeyExW(hive_, wide.c_str(), KEY_WOW64_64KEY, 0);
  }
  const std::string& Location() const { return location_; }  // "HKEY_...\parent\ZkValueStoreTest-..."
  const std::string& Path() const { return path_; }           // the same below the hive

 private:
  static inline int counter_ = 0;
  HKEY hive_;
  std::string path_;
  std::string location_;
};

// Reads a string value the way another program would: RegGetValue in the view given.
std::wstring ReadDirect(HKEY hive, const std::string& key, const wchar_t* name, REGSAM view) {
  std::wstring wideKey(key.begin(), key.end());
  HKEY h = nullptr;
  if (::RegOpenKeyExW(hive, wideKey.c_str(), 0, KEY_READ | view, &h) != ERROR_SUCCESS) return L"<no key>";
  wchar_t buffer[256] = {};
  DWORD bytes = sizeof buffer - sizeof(wchar_t);
  DWORD type = 0;
  LONG rc = ::RegQueryValueExW(h, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &bytes);
  ::RegCloseKey(h);
  if (rc != ERROR_SUCCESS || type != REG_SZ) return L"<no value>";
  return buffer;
}

using Disposition = zk::ValueStore::KeyDisposition;

TEST(ValueStoreOnWindows, KeysAndValuesRoundTripInTheRegistry) {
  RegistryBranch branch(HKEY_CURRENT_USER, "HKEY_CURRENT_USER", "Software");
  zk::ValueStore store(branch.Location());
  EXPECT_EQ(store.KeyFolder("A/B"), branch.Location() + "\\A\\B");
  for (const char* bad : {"", "A\\..\\B", "..", "A\\\\B", "\\A", "A\\"}) EXPECT_EQ(store.KeyFolder(bad), "") << bad;

  EXPECT_FALSE(store.KeyExists("K\\Sub"));
  EXPECT_EQ(store.CreateKey("K\\Sub"), Disposition::kCreatedNew);
  EXPECT_EQ(store.CreateKey("K\\Sub"), Disposition::kOpenedExisting);
  EXPECT_EQ(store.CreateKey("K"), Disposition::kOpenedExisting);
  EXPECT_TRUE(store.KeyExists("K\\Sub"));

  std::string value;
  EXPECT_FALSE(store.ReadString("K\\Sub", "V", value));
  ASSERT_TRUE(store.WriteString("K\\Sub", "V", "first"));
  ASSERT_TRUE(store.WriteString("K\\Sub", "V", "2nd \xC3\xA9"));  // UTF-8 in, UTF-16 in the registry
  ASSERT_TRUE(store.ReadString("K\\Sub", "V", value));
  EXPECT_EQ(value, "2nd \xC3\xA9");
  EXPECT_EQ(ReadDirect(HKEY_CURRENT_USER, branch.Path() + "\\K\\Sub", L"V", KEY_WOW64_64KEY), L"2nd \u00e9");
  EXPECT_FALSE(store.WriteString("Missing", "V", "x")) << "writes need an existing key";
  EXPECT_FALSE(store.WriteString("K\\Sub", "a\\V", "x"));
  EXPECT_FALSE(store.ReadString("K\\Sub", "", value));
}

TEST(ValueStoreOnWindows, LongValueIsCutAndOtherTypesAreRefused) {
  RegistryBranch branch(HKEY_CURRENT_USER, "HKEY_CURRENT_USER", "Software");
  zk::ValueStore store(branch.Location());
  ASSERT_NE(store.CreateKey("K"), Disposition::kFailed);
  ASSERT_TRUE(store.WriteString("K", "Long", std::string(5000, 'a')));
  std::string value;
  ASSERT_TRUE(store.ReadString("K", "Long", value));
  EXPECT_EQ(value, std::string(zk::ValueStore::kMaxValueBytes / sizeof(wchar_t), 'a'));

  // A number where text is expected is an unreadable value, not a crash or a garbled text.
  std::wstring key(branch.Path().begin(), branch.Path().end());
  DWORD number = 7;
  ASSERT_EQ(::RegSetKeyValueW(HKEY_CURRENT_USER, (key + L"\\K").c_str(), L"Number", REG_DWORD, &number,
                              sizeof number),
            ERROR_SUCCESS);
  EXPECT_FALSE(store.ReadString("K", "Number", value));
}

TEST(ValueStoreOnWindows, UnknownRootFailsEverywhere) {
  for (const char* root : {"", "HKEY_NOWHERE", "HKEY_CURRENT_USERX", "C:\\Temp"}) {
    zk::ValueStore store(root);
    std::string value;
    EXPECT_EQ(store.CreateKey("K"), Disposition::kFailed) << root;
    EXPECT_FALSE(store.KeyExists("K")) << root;
    EXPECT_FALSE(store.WriteString("K", "V", "x")) << root;
    EXPECT_FALSE(store.ReadString("K", "V", value)) << root;
  }
}

// The maker's key names the 32-bit programs' branch literally, so the 32-bit build (whose view maps
// SOFTWARE to it) and the 64-bit build write the same value.
TEST(ValueStoreOnWindows, Wow6432NodePathIsTheThirtyTwoBitView) {
  RegistryBranch branch(HKEY_LOCAL_MACHINE, "HKEY_LOCAL_MACHINE", "SOFTWARE\\WOW6432Node");
  std::string leaf = branch.Path().substr(std::string("SOFTWARE\\WOW6432Node\\").size());
  zk::ValueStore store("HKEY_LOCAL_MACHINE");
  std::string key = "SOFTWARE\\WOW6432Node\\" + leaf + "\\ZorkanDown";
  ASSERT_EQ(store.CreateKey(key), Disposition::kCreatedNew);
  ASSERT_TRUE(store.WriteString(key, "GUID", "{id}"));
  EXPECT_EQ(ReadDirect(HKEY_LOCAL_MACHINE, "SOFTWARE\\" + leaf + "\\ZorkanDown", L"GUID", KEY_WOW64_32KEY), L"{id}");
  EXPECT_EQ(ReadDirect(HKEY_LOCAL_MACHINE, key, L"GUID", KEY_WOW64_64KEY), L"{id}");
}

}  // namespace
