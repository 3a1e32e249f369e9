/*
 * Checks the converters between UTF-8, wide text and UTF-16LE. Valid text must survive a round
 * trip through every pair of forms. On malformed input the Try forms must return false, while the
 * plain forms still return text in which U+FFFD marks the bad part.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/TextConvert.h"

TEST(TextConvert, Utf8AndWideRoundTrip) {
  // Besides empty and ASCII text, the samples include a code point above U+FFFF, which takes a
  // surrogate pair where wchar_t is 16 bits.
  const std::wstring samples[] = {L"", L"plain", L"\u00e9t\u00e9 \u4e2d\u6587 \u0627\u0644\u0639\u0631\u0628\u064a\u0629",
                                  L"\U0001F600 emoji", L"\uff1a\u79d2"};
  for (const auto& s : samples) {
    std::string narrow = zk::WideToUtf8(s);
    EXPECT_EQ(zk::Utf8ToWide(narrow), s);
    std::wstring back;
    // On valid input the Try form must report success and give the same text as the plain form.
    EXPECT_TRUE(zk::TryUtf8ToWide(narrow, back));
    EXPECT_EQ(back, s);
  }
  // Pins one exact byte sequence, so a pair of converters that are wrong in matching ways cannot
  // pass the round trip.
  EXPECT_EQ(zk::WideToUtf8(L"\uff1a"), "\xef\xbc\x9a");
}

TEST(TextConvert, InvalidInputIsReplacedOrRefused) {
  struct Case {
    std::string bytes;
  } cases[] = {{"\xff"}, {"\xc0\xaf"}, {"\xe0\x80\x80"}, {"\xed\xa0\x80"}, {"\xf4\x90\x80\x80"}, {"abc\xe4\xb8"}};
  for (const auto& c : cases) {
    std::wstring out;
    EXPECT_FALSE(zk::TryUtf8ToWide(c.bytes, out)) << c.bytes;
    // Even on a refused case, the plain form returns text rather than failing.
    EXPECT_NE(zk::Utf8ToWide(c.bytes).find(L'\uFFFD'), std::wstring::npos);
  }
  // Wide text that is no Unicode: surrogates alone or in the wrong order (UTF-16 and UTF-32 alike),
  // values past U+10FFFF (only a 32-bit wchar_t holds them).
  std::vector<std::wstring> wide = {{static_cast<wchar_t>(0xD800)},
                                    {L'a', static_cast<wchar_t>(0xDC00)},
                                    {static_cast<wchar_t>(0xDC00), static_cast<wchar_t>(0xD800)}};
  // 0x110000 fits only in a 32-bit wchar_t; a 16-bit one would truncate it into a different value.
  if (sizeof(wchar_t) == 4) wide.push_back({static_cast<wchar_t>(0x110000)});
  for (const auto& w : wide) {
    std::string narrow;
    EXPECT_FALSE(zk::TryWideToUtf8(w, narrow)) << w.size();
    EXPECT_NE(zk::WideToUtf8(w).find("\xef\xbf\xbd"), std::string::npos);
  }
}

TEST(TextConvert, CodePointsPastTheBasicPlaneTakeTwoUnitsWhereWideIsUtf16) {
  const std::wstring face = zk::Utf8ToWide("\xf0\x9f\x98\x80");
  // The unit count follows the width of wchar_t: 2 units where it is 16 bits, 1 where it is 32.
  EXPECT_EQ(face.size(), sizeof(wchar_t) == 2 ? 2u : 1u);
  // The UTF-16LE bytes are the same pair on both widths, each unit low byte first.
  EXPECT_EQ(zk::WideToUtf16Le(face), std::string("\x3d\xd8\x00\xde", 4));
}

TEST(TextConvert, Utf16Le) {
  const char withBom[] = "\xff\xfe" "A\0\x3d\xd8\x00\xde" "\x2d\x4e";
  // sizeof - 1 drops the literal's terminating NUL, and the leading FF FE mark is consumed rather
  // than turned into text.
  std::wstring text = zk::Utf16LeToWide(withBom, sizeof(withBom) - 1);
  EXPECT_EQ(text, L"A\U0001F600\u4e2d");
  // The output carries no byte-order mark, hence withBom + 2 and a length shorter by 3 (the mark
  // plus the NUL).
  EXPECT_EQ(zk::WideToUtf16Le(text), std::string(withBom + 2, sizeof(withBom) - 3));
  // A lone surrogate and an odd trailing byte.
  const char broken[] = "\x00\xd8" "B\0" "x";
  // The lone surrogate becomes one U+FFFD and the odd last byte yields nothing, so only two
  // characters come back.
  EXPECT_EQ(zk::Utf16LeToWide(broken, sizeof(broken) - 1), L"\uFFFDB");
}
