// The install session's arithmetic and its reading of the progress file, on both platforms.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/TextConvert.h"
#include "support/server/TestCerts.h"
#include "Window/InstallRules.h"

using zk::Utf8ToWide;

TEST(InstallRules, ProgressArithmetic) {
  struct Case {
    int ratio, percent, download, install;
  } cases[] = {
      {90, 0, 0, 90}, {90, 45, 40, 94}, {90, 7, 6, 90}, {90, 100, 90, 100}, {90, 50, 45, 95}, {90, 150, 135, 105},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zk::DownloadProgressValue(c.ratio, c.percent), c.download) << c.percent;
    EXPECT_EQ(zk::InstallProgressValue(c.ratio, c.percent), c.install) << c.percent;
  }
  EXPECT_EQ(zk::RequiredSpaceMB(100ll << 20), 300);
  EXPECT_EQ(zk::RequiredSpaceMB((1 << 20) - 1), 0);
  EXPECT_EQ(zk::RequiredSpaceMB(0), 0);
}

TEST(InstallRules, ProgressFileReading) {
  struct Case {
    std::string bytes;
    int percent;
  } cases[] = {
      {"45", 45},          {"7", 7},       {"100\n", 100}, {"abc", 0},        {"", 0},
      {"  12%", 12},       {"-5", -5},     {"+8", 8},      {"0000000000123", 0},  // only 10 bytes count
      {"          99", 0},  {"12345678901", 1234567890},
  };
  for (const auto& c : cases) EXPECT_EQ(zk::ParseProgressPercent(c.bytes.data(), c.bytes.size()), c.percent) << c.bytes;

  // A work folder whose name is not ASCII (a user's name in the path): the file is still found.
  const std::string dir = zk::test::MakeTempFolder("zkrules") + "/\xc3\xa9t\xc3\xa9 \xe6\x96\x87";
  ASSERT_TRUE(std::filesystem::create_directory(std::filesystem::u8path(dir)));
  const std::string file = dir + "/temp.progress";
  std::ofstream(std::filesystem::u8path(file)) << "45";
  int percent = -1;
  ASSERT_TRUE(zk::ReadProgressFile(Utf8ToWide(file), percent));
  EXPECT_EQ(zk::InstallProgressValue(90, percent), 94);
  EXPECT_FALSE(zk::ReadProgressFile(Utf8ToWide(dir + "/missing"), percent));

  // The clean-up removes it, and a file that is not there is no failure.
  EXPECT_TRUE(zk::RemoveFileIfAny(Utf8ToWide(file)));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::u8path(file)));
  EXPECT_TRUE(zk::RemoveFileIfAny(Utf8ToWide(file)));
}
