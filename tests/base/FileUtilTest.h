// The fixture of the file helpers' tests: a fresh folder under the system's temporary folder, removed
// afterwards. Paths are UTF-8, as the helpers take them.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/FileUtil.h"

namespace zk::test {

class FileUtilTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    const auto folder = std::filesystem::temp_directory_path() / ("zkfileutil" + std::to_string(random()));
    ASSERT_TRUE(std::filesystem::create_directory(folder)) << folder;
    dir_ = folder.u8string();
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::u8path(dir_), ec);
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::u8path(dir_)))
      names.push_back(e.path().filename().u8string());
    return names;
  }
  std::string Read(const std::string& path) const {
    std::string out, error;
    EXPECT_TRUE(zk::ReadWholeFile(path, out, error)) << error;
    return out;
  }
  std::string dir_;
};

}  // namespace zk::test
