// The work folder's and the unpacked package's modes on Linux.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "ConfigTestUtil.h"
#include "common/WorkEnvironment.h"

namespace {

using zktest::MakeZip;
using zktest::TempFolder;
using zktest::WriteFile;

// The work folder holds the downloaded installer and the log: closed to others, whether it is made now
// or was left open by an earlier run; one that is not ours is left alone and said so.
TEST(WorkFolderOnLinux, IsMadePrivateAndAnOpenOneOfOursIsClosed) {
  TempFolder dir;
  const auto mode = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
  };
  EXPECT_EQ(zk::MakeWorkFolderPrivate(zk::Utf8ToWide(dir / "zorkan_down/new/")), "");
  EXPECT_EQ(mode(dir / "zorkan_down/new"), 0700u);
  ASSERT_EQ(::mkdir((dir / "zorkan_down/old").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((dir / "zorkan_down/old").c_str(), 0755), 0);
  EXPECT_EQ(zk::MakeWorkFolderPrivate(zk::Utf8ToWide(dir / "zorkan_down/old")), "");
  EXPECT_EQ(mode(dir / "zorkan_down/old"), 0700u);
  WriteFile(dir / "zorkan_down/file", "x");
  EXPECT_NE(zk::MakeWorkFolderPrivate(zk::Utf8ToWide(dir / "zorkan_down/file/")), "");
  if (::geteuid() == 0) {
    ASSERT_EQ(::mkdir((dir / "zorkan_down/theirs").c_str(), 0755), 0);
    ASSERT_EQ(::chown((dir / "zorkan_down/theirs").c_str(), 65534, 65534), 0);
    EXPECT_NE(zk::MakeWorkFolderPrivate(zk::Utf8ToWide(dir / "zorkan_down/theirs")).find("belongs to user 65534"),
              std::string::npos);
    EXPECT_EQ(mode(dir / "zorkan_down/theirs"), 0755u);
  }
}

// The unpacked texts are readable by every user of the machine, like the program itself.
TEST(UnzipOnLinux, FilesAreReadableByAll) {
  TempFolder dir;
  std::string zip = MakeZip({{"English/text.ini", "[LANSTR]\r\n"}});
  ASSERT_TRUE(zk::UnzipResourceToFolder(zip.data(), zip.size(), zk::Utf8ToWide(dir / "language/")));
  EXPECT_EQ(std::filesystem::status(dir / "language/English/text.ini").permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0644));
}

}  // namespace
