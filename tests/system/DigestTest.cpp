// SHA-256 against published vectors, fed whole and in uneven pieces, and the random source.
#include "system/Digest.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Each vector is hashed in one call and again through Update in growing pieces; both digests must
// equal each other and the expected hex.
TEST(DigestTest, Sha256KnownVectorsWholeAndInPieces) {
  struct Case {
    std::string input;
    const char* hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    zk::Sha256Digest whole{};
    ASSERT_TRUE(zk::Sha256::Of(c.input.data(), c.input.size(), whole));
    EXPECT_EQ(zk::HexOf(whole), c.hex) << c.input.size();
    zk::Sha256 h;
    // Piece sizes run 1, 4, 13, 40, ... (step * 3 + 1), clipped by std::min to what is left, so
    // "abc" is fed as "a" then "bc".
    for (std::size_t at = 0, step = 1; at < c.input.size(); at += step, step = step * 3 + 1)
      ASSERT_TRUE(h.Update(c.input.data() + at, std::min(step, c.input.size() - at)));
    zk::Sha256Digest pieces{};
    ASSERT_TRUE(h.Finish(pieces));
    EXPECT_EQ(pieces, whole) << c.input.size();
    // Spent: no second digest from the same object.
    EXPECT_FALSE(h.Finish(pieces));
    // Update after Finish is refused as well.
    EXPECT_FALSE(h.Update("x", 1));
  }
}

TEST(DigestTest, RandomBytesDifferEachCall) {
  std::string a(32, '\0'), b(32, '\0');
  ASSERT_TRUE(zk::RandomBytes(&a[0], a.size()));
  ASSERT_TRUE(zk::RandomBytes(&b[0], b.size()));
  // Two independent 32-byte draws match only with chance 2^-256, so this inequality is a
  // meaningful check.
  EXPECT_NE(a, b);
  EXPECT_NE(a, std::string(32, '\0'));
  // A zero-length request with a null buffer is accepted.
  EXPECT_TRUE(zk::RandomBytes(nullptr, 0));
}

}  // namespace
