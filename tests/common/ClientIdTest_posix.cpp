// The client id in the folder store of Linux: the value file itself and a key closed to writing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "TestStore.h"
#include "base/TextConvert.h"
#include "common/ClientId.h"
#include "system/ValueStore.h"

namespace {

std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// Other programs of the maker read the value file: it holds exactly the 36 characters.
TEST(ClientIdOnLinux, ValueFileHoldsTheIdAlone) {
  zktest::TestStore root;
  zk::ValueStore store(root.Root());
  std::wstring id = zk::ReadOrCreateClientId(store);
  std::string file = store.KeyFolder(zk::kClientIdKey) + "/GUID";
  EXPECT_EQ(ReadFileText(file), zk::WideToUtf8(id));
  EXPECT_EQ(store.Root() + "/SOFTWARE/WOW6432Node/Zorkan/ZorkanDown/GUID", file);
}

TEST(ClientIdOnLinux, ReadOnlyKeyGivesEmptyIdEvenWithValidValue) {
  if (geteuid() == 0) GTEST_SKIP() << "permission bits do not bind root";
  zktest::TestStore root;
  zk::ValueStore store(root.Root());
  ASSERT_NE(store.CreateKey(zk::kClientIdKey), zk::ValueStore::KeyDisposition::kFailed);
  ASSERT_TRUE(store.WriteString(zk::kClientIdKey, zk::kClientIdValueName, "valid-id"));
  ASSERT_EQ(chmod(store.KeyFolder(zk::kClientIdKey).c_str(), 0555), 0);
  EXPECT_EQ(zk::ReadOrCreateClientId(store), L"");
  chmod(store.KeyFolder(zk::kClientIdKey).c_str(), 0755);
}
