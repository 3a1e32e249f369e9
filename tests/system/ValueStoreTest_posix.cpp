// The folder-backed value store of the Linux build.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "system/ValueStore.h"
#include "support/server/TestCerts.h"

namespace {

std::string MakeTempDir() {
  return zk::test::MakeTempFolder("zkvaluestore");  // removed at exit
}

}  // namespace

TEST(ValueStoreOnLinux, KeyFolderMapsPathsAndRejectsEscapes) {
  // The trailing slash is dropped from the root, and backslash separators in key paths become
  // slashes.
  zk::ValueStore store("/r/");
  EXPECT_EQ(store.Root(), "/r");
  EXPECT_EQ(store.KeyFolder("A\\B\\C"), "/r/A/B/C");
  EXPECT_EQ(store.KeyFolder("A/B"), "/r/A/B");
  // Rejected: the empty path, "." and ".." segments, and empty segments from a doubled, leading or
  // trailing backslash. Each gives an empty folder.
  for (const char* bad : {"", "A\\..\\B", "..", ".", "A\\\\B", "\\A", "A\\"}) {
    EXPECT_EQ(store.KeyFolder(bad), "") << bad;
  }
}

TEST(ValueStoreOnLinux, CreateReportsDispositionAndValuesRoundTrip) {
  zk::ValueStore store(MakeTempDir() + "/reg");
  EXPECT_FALSE(store.KeyExists("K\\Sub"));
  // The first create reports kCreatedNew and the second kOpenedExisting. Creating "K\Sub" also
  // made "K", so creating "K" opens it.
  EXPECT_EQ(store.CreateKey("K\\Sub"), zk::ValueStore::KeyDisposition::kCreatedNew);
  EXPECT_EQ(store.CreateKey("K\\Sub"), zk::ValueStore::KeyDisposition::kOpenedExisting);
  EXPECT_EQ(store.CreateKey("K"), zk::ValueStore::KeyDisposition::kOpenedExisting);
  EXPECT_TRUE(store.KeyExists("K\\Sub"));

  std::string value;
  EXPECT_FALSE(store.ReadString("K\\Sub", "V", value));
  ASSERT_TRUE(store.WriteString("K\\Sub", "V", "first"));
  ASSERT_TRUE(store.WriteString("K\\Sub", "V", "2nd"));  // shorter text leaves no tail of the first
  ASSERT_TRUE(store.ReadString("K\\Sub", "V", value));
  EXPECT_EQ(value, "2nd");
  EXPECT_FALSE(store.WriteString("Missing", "V", "x")) << "writes need an existing key";
  // A value name that carries a path separator is refused.
  EXPECT_FALSE(store.WriteString("K\\Sub", "../V", "x"));
  EXPECT_FALSE(store.ReadString("K\\Sub", "", value));
}

TEST(ValueStoreOnLinux, LongValueIsCutAtBufferSize) {
  zk::ValueStore store(MakeTempDir() + "/reg");
  ASSERT_NE(store.CreateKey("K"), zk::ValueStore::KeyDisposition::kFailed);
  ASSERT_TRUE(store.WriteString("K", "V", std::string(5000, 'a')));
  std::string value;
  ASSERT_TRUE(store.ReadString("K", "V", value));
  // 5000 bytes go in, but a read returns only kMaxValueBytes of them.
  EXPECT_EQ(value.size(), zk::ValueStore::kMaxValueBytes);
}

TEST(ValueStoreOnLinux, FailsWhereNothingCanBeCreated) {
  std::string dir = MakeTempDir();
  std::ofstream(dir + "/file") << "x";
  // The root lies below a regular file, so no folder can be created there, and writes fail as
  // well.
  zk::ValueStore store(dir + "/file/reg");
  EXPECT_EQ(store.CreateKey("K"), zk::ValueStore::KeyDisposition::kFailed);
  EXPECT_FALSE(store.WriteString("K", "V", "x"));
  // A key path that collides with a value file is no key.
  zk::ValueStore ok(dir);
  // "file" is already a regular file in dir, so a key of that name cannot become a folder.
  EXPECT_EQ(ok.CreateKey("file"), zk::ValueStore::KeyDisposition::kFailed);
}

TEST(ValueStoreOnLinux, DefaultRootCanBeRedirected) {
  std::string dir = MakeTempDir();
  // Default() follows the redirected root; an empty string sets it back to StandardRoot().
  zk::ValueStore::SetDefaultRoot(dir);
  EXPECT_EQ(zk::ValueStore::Default().Root(), dir);
  zk::ValueStore::SetDefaultRoot("");
  EXPECT_EQ(zk::ValueStore::Default().Root(), zk::ValueStore::StandardRoot());
  // The fixed standard path is checked only when the test runs as root.
  if (geteuid() == 0) {
    EXPECT_EQ(zk::ValueStore::StandardRoot(), "/var/lib/zorkan-registry");
  }
}
