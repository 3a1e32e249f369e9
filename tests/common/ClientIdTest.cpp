/*
 * Tests the client id: its text form built from 16 GUID bytes, the shape of freshly made ids, and
 * which strings count as valid. It also tests how ReadOrCreateClientId keeps a valid stored id,
 * replaces an invalid or missing one, and gives an empty id when the store cannot be used. Each
 * store test takes its own TestStore root, so nothing carries over between tests or cases.
 */
#include <gtest/gtest.h>

#include <string>

#include "TestStore.h"
#include "base/TextConvert.h"
#include "common/ClientId.h"
#include "system/ValueStore.h"

namespace {

// 8-4-4-4-12 hexadecimal digits, upper case except the third group.
bool HasGuidShape(const std::string& id) {
  // 36 is 32 hex digits plus 4 hyphens.
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    char c = id[i];
    // The groups of 8, 4, 4, 4 and 12 put the hyphens at 8, 8+1+4 = 13, 18 and 23.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
      continue;
    }
    // The third group spans indices 14 to 17; an upper-case digit there fails, and so does a
    // lower-case one anywhere else.
    bool lower = i > 13 && i < 18;
    bool hex = (c >= '0' && c <= '9') || (lower ? (c >= 'a' && c <= 'f') : (c >= 'A' && c <= 'F'));
    if (!hex) return false;
  }
  return true;
}

}  // namespace

TEST(ClientIdTest, FormatPutsFieldsInOrderWithLowerCaseThirdGroup) {
  // Bytes as a GUID lies in memory: Data1, Data2 and Data3 little-endian, then Data4.
  std::array<std::uint8_t, 16> g = {0x78, 0x56, 0x34, 0x12, 0xBC, 0x9A, 0xEF, 0xCD,
                                    0xAB, 0xCD, 0x01, 0x23, 0x45, 0x67, 0x89, 0xEF};
  // Data1's bytes 78 56 34 12 print reversed as 12345678, and Data2 and Data3 likewise print as
  // 9ABC and cdef; Data4 prints in memory order.
  EXPECT_EQ(zk::FormatClientId(g), "12345678-9ABC-cdef-ABCD-0123456789EF");
}

TEST(ClientIdTest, NewIdHasGuidShape) {
  for (int i = 0; i < 20; ++i) {
    std::string id = zk::NewClientId();
    ASSERT_EQ(id.size(), 36u);
    EXPECT_TRUE(HasGuidShape(id)) << id;
    // Index 14 is the first digit of the third group.
    EXPECT_EQ(id[14], '4') << id;  // version 4
  }
  // Two calls in a row must differ, which a fixed or unseeded generator would fail.
  EXPECT_NE(zk::NewClientId(), zk::NewClientId());
}

// By these cases, any non-empty run of letters, digits and hyphens is valid, while braces, blanks,
// dots, underscores, bytes outside ASCII and a newline are refused.
TEST(ClientIdTest, ValidityRule) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"12345678-9ABC-cdef-ABCD-0123456789EF", true},
      {"not-a-guid-but-fine", true},
      {"x", true},
      {"-", true},
      {"", false},
      {"{12345678-9ABC-cdef-ABCD-0123456789EF}", false},
      {"1234 5678", false},
      {"abc.def", false},
      {"abc_def", false},
      {"caf\xC3\xA9", false},
      {"abc\n", false},
  };
  // The text is printed in quotes so that an empty string or a trailing newline shows in a failure
  // message.
  for (const Case& c : cases) EXPECT_EQ(zk::IsValidClientId(c.text), c.valid) << "'" << c.text << "'";
}

TEST(ClientIdTest, CreatedOnceThenKept) {
  zktest::TestStore root;
  zk::ValueStore store(root.Root());
  // The store starts empty, so this first call must make an id and write it.
  std::wstring first = zk::ReadOrCreateClientId(store);
  ASSERT_EQ(first.size(), 36u);
  EXPECT_TRUE(HasGuidShape(zk::WideToUtf8(first)));
  std::string stored;
  ASSERT_TRUE(store.ReadString(zk::kClientIdKey, zk::kClientIdValueName, stored));
  EXPECT_EQ(stored, zk::WideToUtf8(first));
  // The second call returns the stored id rather than a new one.
  EXPECT_EQ(zk::ReadOrCreateClientId(store), first);
}

TEST(ClientIdTest, StoredValueKeptOrReplaced) {
  struct Case {
    std::string stored;
    bool kept;
  } cases[] = {
      {"plain-ID-42", true},
      {"12345678-9ABC-cdef-ABCD-0123456789EF", true},
      {"{12345678-9ABC-cdef-ABCD-0123456789EF}", false},
      {"with blank", false},
      {"dot.ted", false},
      {"", false},
      // The reader keeps what precedes the first NUL, as a zero-filled registry buffer does.
      {std::string("abc\0{}", 6), true},
  };
  for (const Case& c : cases) {
    zktest::TestStore root;
    zk::ValueStore store(root.Root());
    // kCreatedNew confirms that each case starts from a fresh root.
    ASSERT_EQ(store.CreateKey(zk::kClientIdKey), zk::ValueStore::KeyDisposition::kCreatedNew);
    ASSERT_TRUE(store.WriteString(zk::kClientIdKey, zk::kClientIdValueName, c.stored));
    std::string id = zk::WideToUtf8(zk::ReadOrCreateClientId(store));
    std::string after;
    ASSERT_TRUE(store.ReadString(zk::kClientIdKey, zk::kClientIdValueName, after));
    if (c.kept) {
      // Comparing with c_str() expects only what comes before the first NUL, so "abc\0{}" must
      // come back as "abc".
      EXPECT_EQ(id, c.stored.c_str()) << c.stored;
    } else {
      EXPECT_TRUE(HasGuidShape(id)) << c.stored << " -> " << id;
      // An invalid stored value is replaced in the store by the new id, not just ignored.
      EXPECT_EQ(after, id) << "the invalid value is overwritten";
    }
  }
}

TEST(ClientIdTest, KeyWithoutValueGetsNewId) {
  zktest::TestStore root;
  zk::ValueStore store(root.Root());
  // Either disposition other than kFailed will do; what matters is that the key exists but holds
  // no value.
  ASSERT_NE(store.CreateKey(zk::kClientIdKey), zk::ValueStore::KeyDisposition::kFailed);
  std::string id = zk::WideToUtf8(zk::ReadOrCreateClientId(store));
  EXPECT_TRUE(HasGuidShape(id)) << id;
}

TEST(ClientIdTest, UnwritableStoreGivesEmptyId) {
  zk::ValueStore store(zktest::TestStore::Unusable());
  // With a store that can be neither read nor written, the result is empty rather than an id that
  // was never stored.
  EXPECT_EQ(zk::ReadOrCreateClientId(store), L"");
}
