// The signer pins' text form and the digest of a key, on both platforms.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "system/SignerPins.h"

namespace {

TEST(SignerPins, ParsesTheTextFormStrictly) {
  const std::string a(64, 'a');
  const std::string b = "0123456789ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef";
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    std::size_t count;
  };
  std::string many;
  for (std::size_t i = 0; i <= zk::kMaxSignerPins; ++i) {
    char line[80];
    std::snprintf(line, sizeof(line), "%064zx\n", i);
    many += line;
  }
  const Case cases[] = {
      {"one", a + "\n", true, 1},
      {"comments-blanks-crlf-case", "# CN=Old\r\n" + a + "\r\n\n  # CN=New\n\t" + b + "  \n", true, 2},
      {"no-final-line-end", a, true, 1},
      {"duplicate-counts-once", a + "\n" + a + "\n", true, 1},
      {"empty", "", true, 0},
      {"only-comments", "# nothing pinned\n", true, 0},
      {"short", std::string(63, 'a') + "\n", false, 0},
      {"long", std::string(65, 'a') + "\n", false, 0},
      // A bad character in either digit of a byte, first or last byte: a pin that is wrong rather
      // than refused would quietly pin no key.
      {"not-hex-low-digit", std::string(63, 'a') + "g\n", false, 0},
      {"not-hex-high-digit", std::string(62, 'a') + "ga\n", false, 0},
      {"not-hex-first-digit", "z" + std::string(63, 'a') + "\n", false, 0},
      {"space-inside", std::string(30, 'a') + " " + std::string(33, 'a') + "\n", false, 0},
      {"prefixed", "sha256/" + a + "\n", false, 0},
      {"two-on-a-line", a + " " + a + "\n", false, 0},
      {"too-many", many, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zk::SignerPins pins;
    std::string error;
    EXPECT_EQ(zk::SignerPins::Parse(c.text, pins, error), c.ok) << error;
    if (!c.ok) {
      EXPECT_FALSE(error.empty());
      continue;
    }
    EXPECT_EQ(pins.Size(), c.count);
    zk::SignerPins again;
    ASSERT_TRUE(zk::SignerPins::Parse(pins.Serialize(), again, error));
    EXPECT_EQ(again.Digests(), pins.Digests());
  }
}

// The pin of a key is the SHA-256 of its DER SubjectPublicKeyInfo, as 64 lower-case digits.
TEST(SignerPins, DigestOfADerKeyIsItsSha256) {
  zk::SignerPins::Digest digest{};
  ASSERT_TRUE(zk::SpkiDigestOfDer("abc", 3, digest));
  EXPECT_EQ(zk::DigestHex(digest), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_FALSE(zk::SpkiDigestOfDer("", 0, digest));
}

}  // namespace
