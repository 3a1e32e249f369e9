// The user's Internet settings as the resolver reads them: the manual proxy with its bypass list.
#include <gtest/gtest.h>

// clang-format off
#include <windows.h>
// clang-format on

#include <cstdint>
#include <string>
#include <vector>

#include "system/ProxyResolver.h"

namespace {

const wchar_t kConnections[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";

// The settings block Internet Options stores: a version, a change counter, the connection flags, then
// the proxy list, the bypass list and the configuration script address, each as a length and bytes.
std::string SettingsBlock(uint32_t flags, const std::string& proxy, const std::string& bypass,
                          const std::string& script) {
  std::string b;
  auto put32 = [&b](uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  put32(0x46);
  put32(1);
  put32(flags);
  for (const std::string* s : {&proxy, &bypass, &script}) {
    put32(static_cast<uint32_t>(s->size()));
    b += *s;
  }
  b.append(32, '\0');
  return b;
}

// Replaces the user's connection settings for one test and puts the old ones back afterwards.
class UserProxySettings {
 public:
  UserProxySettings() {
    ::RegCreateKeyExW(HKEY_CURRENT_USER, kConnections, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key_, nullptr);
    DWORD size = 0;
    had_ = ::RegQueryValueExW(key_, L"DefaultConnectionSettings", nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS;
    if (had_) {
      old_.resize(size);
      ::RegQueryValueExW(key_, L"DefaultConnectionSettings", nullptr, nullptr, old_.data(), &size);
    }
  }
  ~UserProxySettings() {
    if (had_)
      ::RegSetValueExW(key_, L"DefaultConnectionSettings", 0, REG_BINARY, old_.data(), static_cast<DWORD>(old_.size()));
    else
      ::RegDeleteValueW(key_, L"DefaultConnectionSettings");
    ::RegCloseKey(key_);
  }
  void Set(const std::string& block) {
    ASSERT_EQ(::RegSetValueExW(key_, L"DefaultConnectionSettings", 0, REG_BINARY,
                               reinterpret_cast<const BYTE*>(block.data()), static_cast<DWORD>(block.size())),
              ERROR_SUCCESS);
  }

 private:
  HKEY key_ = nullptr;
  bool had_ = false;
  std::vector<BYTE> old_;
};

TEST(ProxyResolverOnWindows, ManualProxyAndBypassFromTheUsersSettings) {
  UserProxySettings settings;
  const uint32_t kDirect = 1, kManual = 2;
  settings.Set(SettingsBlock(kDirect | kManual, "http=127.0.0.9:3128;https=127.0.0.9:3129",
                             "<local>;*.bypass.test", ""));
  zk::SetProxyResolver(nullptr);  // the desktop's resolver, reading the settings afresh
  EXPECT_EQ(zk::LookupProxy("http://example.test/file").Describe(), "http://127.0.0.9:3128");
  EXPECT_EQ(zk::LookupProxy("https://example.test/file").Describe(), "http://127.0.0.9:3129");
  EXPECT_TRUE(zk::LookupProxy("https://www.bypass.test/file").direct);
  EXPECT_TRUE(zk::LookupProxy("http://intranet/file").direct);
  EXPECT_TRUE(zk::DesktopUsesProxy());

  settings.Set(SettingsBlock(kDirect, "", "", ""));
  EXPECT_TRUE(zk::LookupProxy("http://example.test/file").direct);
  EXPECT_FALSE(zk::DesktopUsesProxy());
}

}  // namespace
