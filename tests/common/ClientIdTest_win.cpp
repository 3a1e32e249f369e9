// The client id in the registry: other programs of the maker read the value as it is written.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "TestStore.h"
#include "common/ClientId.h"
#include "system/ValueStore.h"

namespace {

// The raw value as another program reads it (the 64-bit view, where the store keeps its keys).
struct RawValue {
  DWORD type = REG_NONE;
  std::wstring data;  // every byte of the value, as UTF-16 code units
};

RawValue ReadRaw(const std::string& hivePath, const std::string& key, const wchar_t* name) {
  const std::string prefix = "HKEY_CURRENT_USER\\";
  RawValue out;
  if (hivePath.rfind(prefix, 0) != 0) return out;
  const std::string path = hivePath.substr(prefix.size()) + "\\" + key;
  const std::wstring widePath(path.begin(), path.end());
  HKEY h = nullptr;
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, widePath.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &h) != ERROR_SUCCESS) return out;
  DWORD bytes = 0;
  if (::RegQueryValueExW(h, name, nullptr, &out.type, nullptr, &bytes) == ERROR_SUCCESS) {
    out.data.resize(bytes / sizeof(wchar_t));
    ::RegQueryValueExW(h, name, nullptr, &out.type, reinterpret_cast<BYTE*>(&out.data[0]), &bytes);
  }
  ::RegCloseKey(h);
  return out;
}

// A string value of the 36 characters and its terminating zero, under the maker's key.
TEST(ClientIdOnWindows, RegistryValueHoldsTheIdAlone) {
  zktest::TestStore root;
  zk::ValueStore store(root.Root());
  const std::wstring id = zk::ReadOrCreateClientId(store);
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(store.KeyFolder(zk::kClientIdKey), root.Root() + "\\SOFTWARE\\WOW6432Node\\Zorkan\\ZorkanDown");
  const RawValue raw = ReadRaw(root.Root(), zk::kClientIdKey, L"GUID");
  EXPECT_EQ(raw.type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(raw.data, id + L'\0');
  // Read again, the same id comes back and the value is unchanged.
  EXPECT_EQ(zk::ReadOrCreateClientId(store), id);
  EXPECT_EQ(ReadRaw(root.Root(), zk::kClientIdKey, L"GUID").data, id + L'\0');
}

}  // namespace
