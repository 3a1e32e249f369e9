// The install path rule on Windows: the folder probe "<path>\." refuses only a path whose parent is
// missing; a missing last folder is made later by the installer stage.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/TextConvert.h"
#include "support/server/TestCerts.h"
#include "system/SafeFiles.h"
#include "Window/InstallRules.h"

namespace {

TEST(InstallRulesOnWindows, InstallPathValidity) {
  const std::wstring dir = zk::Utf8ToWide(zk::test::MakeTempFolder("zkpath"));
  ASSERT_FALSE(dir.empty());
  std::ofstream(std::filesystem::path(dir + L"\\file")) << "x";
  struct Case {
    std::wstring path;
    bool valid;
  } cases[] = {
      {dir, true},
      {dir + L"\\", true},
      {dir + L"/", true},
      {dir + L"\\new folder", true},  // only the last folder is missing: made later
      {dir + L"\\new folder\\", true},
      {dir + L"\\missing\\child", false},  // a parent is missing
      {L"Q:\\no drive\\child", false},
  };
  // Elevated (as under Wine), the folder must also be one nobody else can tamper with (it is, under
  // Wine: the temporary folder of the prefix's only user).
  std::string why;
  const bool safe = !zk::RunningElevated() || zk::IsFolderSafeForRoot(zk::WideToUtf8(dir), why);
  for (const auto& c : cases) EXPECT_EQ(zk::IsInstallPathValid(c.path), c.valid && safe) << zk::WideToUtf8(c.path) << why;
}

TEST(InstallRulesOnWindows, NormalisedPathEndsInOneSeparator) {
  EXPECT_EQ(zk::NormaliseInstallPath(L"C:\\Program Files"), L"C:\\Program Files\\");
  EXPECT_EQ(zk::NormaliseInstallPath(L"C:\\Program Files\\"), L"C:\\Program Files\\");
  EXPECT_EQ(zk::NormaliseInstallPath(L"D:/x/"), L"D:/x/");
}

}  // namespace
