// The file helpers' Windows behaviour: drive letters and backslashes, the profile as the home folder,
// a file held open by another program.
#include <windows.h>
// <windows.h> names its own ReplaceFile (a macro for ReplaceFileW); here it is ours.
#undef ReplaceFile

#include <filesystem>

#include "base/FileUtilTest.h"
#include "base/TextConvert.h"

namespace {

namespace fs = std::filesystem;

class FileUtilOnWindows : public zk::test::FileUtilTest {};

TEST(FileUtilPathsOnWindows, FolderOfWithDrivesAndBackslashes) {
  const std::pair<const char*, const char*> cases[] = {
      {"C:\\a\\b", "C:\\a"}, {"C:\\b", "C:\\"}, {"C:/a/b", "C:/a"}, {"a\\b/c", "a\\b"}, {"\\c", "\\"}};
  for (const auto& c : cases) EXPECT_EQ(zk::FolderOf(c.first), c.second) << c.first;
}

TEST(FileUtilPathsOnWindows, HomeIsTheProfileFolder) {
  const std::string home = zk::HomeFolder();
  ASSERT_FALSE(home.empty());
  EXPECT_TRUE(zk::IsDirectory(home)) << home;
  wchar_t profile[MAX_PATH];
  const DWORD n = GetEnvironmentVariableW(L"USERPROFILE", profile, MAX_PATH);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(fs::u8path(home), fs::path(std::wstring(profile, n)));
}

TEST_F(FileUtilOnWindows, BackslashedTreesAndAReplacementOverAnOpenFile) {
  const std::string tree = dir_ + "\\a\\\\b\\c\\";
  ASSERT_TRUE(zk::CreateFolderTree(tree));
  EXPECT_TRUE(fs::is_directory(fs::u8path(dir_ + "/a/b/c")));

  // Another program holding the file open without sharing its deletion makes the replacement fail
  // cleanly: an error naming the file, the old content in place and no temporary file left.
  const std::string path = dir_ + "/value";
  std::string error;
  ASSERT_TRUE(zk::ReplaceFile(path, "old", 0644, error)) << error;
  HANDLE held = CreateFileW(zk::Utf8ToWide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(zk::ReplaceFile(path, "new", 0644, error));
  EXPECT_NE(error.find(path), std::string::npos) << error;
  CloseHandle(held);
  EXPECT_EQ(Read(path), "old");
  EXPECT_EQ(Names(), (std::vector<std::string>{"a", "value"}));
  ASSERT_TRUE(zk::ReplaceFile(path, "new", 0644, error)) << error;
  EXPECT_EQ(Read(path), "new");
}

}  // namespace
