// The data file on Windows: what the Linux build gets from O_NOFOLLOW, the fcntl lock, pwrite and
// fallocate, here from the Win32 file interface, reported with the same errno numbers.
#include <windows.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

#include "base/TextConvert.h"
#include "download/storage.h"
#include "support/server/TestCerts.h"

namespace {

class StorageOnWindows : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = zk::test::MakeTempFolder("zk-storage"); }
  std::wstring Path(const char* name) const { return zk::Utf8ToWide(dir_ + "\\" + name); }
  std::string Contents(const char* name) const {
    std::ifstream in(dir_ + "\\" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string dir_;
};

TEST_F(StorageOnWindows, AWriterKeepsOtherWritersOutButLetsReadersIn) {
  StorageFile writer;
  boost::system::error_code ec;
  ASSERT_TRUE(writer.Open(Path("data.bin"), StorageFile::kReadWrite, ec)) << ec.message();
  EXPECT_TRUE(IsFileInUse(Path("data.bin")));

  StorageFile second;
  EXPECT_FALSE(second.Open(Path("data.bin"), StorageFile::kReadWrite, ec));
  EXPECT_TRUE(IsInUseError(ec.value())) << ec.value();

  ASSERT_EQ(writer.WriteAt("abc", 0, 3), 3);
  StorageFile reader;
  ASSERT_TRUE(reader.Open(Path("data.bin"), StorageFile::kReadOnly, ec)) << ec.message();
  char got[3] = {};
  EXPECT_EQ(reader.ReadAt(got, 0, 3), 3);
  EXPECT_EQ(std::string(got, 3), "abc");

  writer.Close();
  reader.Close();
  EXPECT_FALSE(IsFileInUse(Path("data.bin")));
  EXPECT_FALSE(IsFileInUse(Path("missing.bin")));
  EXPECT_TRUE(second.Open(Path("data.bin"), StorageFile::kReadWrite, ec)) << ec.message();
}

TEST_F(StorageOnWindows, ALinkInPlaceOfTheFileIsRefusedAndItsTargetLeftAlone) {
  std::ofstream(dir_ + "\\target.bin", std::ios::binary) << "keep";
  // Making a link needs a right that not every account has, and Wine reports success without making
  // one: the test runs where a link really stands.
  const bool made = CreateSymbolicLinkW(Path("link.bin").c_str(), Path("target.bin").c_str(), 0);
  const DWORD attributes = GetFileAttributesW(Path("link.bin").c_str());
  if (!made || attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
    GTEST_SKIP() << "no symbolic link can be made here";
  default_storge storage;
  boost::system::error_code ec;
  storage.Open(Path("link.bin"), ec);
  EXPECT_EQ(ec.value(), ELOOP) << ec.message();
  StorageFile reader;
  EXPECT_FALSE(reader.Open(Path("link.bin"), StorageFile::kReadOnly, ec));
  EXPECT_EQ(Contents("target.bin"), "keep");
}

TEST_F(StorageOnWindows, PositionedTransfersReservationAndResizing) {
  default_storge s;
  boost::system::error_code ec;
  s.Open(Path("data.bin"), ec);
  ASSERT_FALSE(ec) << ec.message();
  // A positioned write leaves the position of sequential reads and writes where it was.
  ASSERT_EQ(s.Write("12345", 5), 5);
  ASSERT_EQ(s.WriteAt("xy", 100, 2), 2);
  ASSERT_EQ(s.Write("6", 1), 1);
  EXPECT_EQ(s.Size(), 102);
  char buf[8] = {};
  EXPECT_EQ(s.ReadAt(buf, 0, 6), 6);
  EXPECT_EQ(std::string(buf, 6), "123456");
  EXPECT_EQ(s.ReadAt(buf, 102, 4), 0);  // past the end: nothing, no error

  EXPECT_EQ(s.Reserve(1 << 20), 0);
  EXPECT_EQ(s.Size(), 1 << 20);
  EXPECT_EQ(s.ReadAt(buf, 100, 2), 2);
  EXPECT_EQ(std::string(buf, 2), "xy");  // reserving keeps what was written
  // More than any disk here has: refused before anything is allocated.
  EXPECT_EQ(s.Reserve(int64_t{1} << 60), ENOSPC);
  EXPECT_EQ(s.Size(), 1 << 20);

  ASSERT_TRUE(s.Resize(3));
  EXPECT_EQ(s.Size(), 3);
  EXPECT_TRUE(s.Sync());
  s.Close();
  EXPECT_EQ(Contents("data.bin"), "123");
}

TEST_F(StorageOnWindows, RemovingTakesTheFileAndAMissingOneIsNoError) {
  std::ofstream(dir_ + "\\meta.bin") << "x";
  EXPECT_TRUE(RemoveStoredFile(Path("meta.bin")));
  EXPECT_EQ(GetFileAttributesW(Path("meta.bin").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_TRUE(RemoveStoredFile(Path("meta.bin")));
}

}  // namespace
