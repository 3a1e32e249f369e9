// Range books and piece bitmaps (DownloadSizingTest.cpp: the default piece size and URL escaping).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "download/RangeSet.h"

namespace {

// Prints the merged ranges as half-open "[left,right)" pairs in the order Ranges() yields them; no
// ranges gives an empty string.
std::string Dump(RangeSet& s) {
  std::string out;
  for (const auto& r : s.Ranges()) out += "[" + std::to_string(r.left) + "," + std::to_string(r.right) + ")";
  return out;
}

// Makes one bit per character: '1' sets the bit and any other character clears it.
PieceBitmap Bits(const std::string& text) {
  PieceBitmap b;
  b.Resize(static_cast<int64_t>(text.size()));
  for (size_t i = 0; i < text.size(); ++i) b.Set(static_cast<int64_t>(i), text[i] == '1');
  return b;
}

// Each case resets the set to size, runs its action, then checks the merged layout, fullness, byte
// count and the first free gap from offset 0. Cases show that a second Add with the same left edge
// overwrites the first, that a nested add is absorbed, and that FromBitmap on an empty bitmap
// leaves one empty range [0,0) with a count of 0.
TEST(RangeSet, Table) {
  struct Case {
    const char* name;
    int64_t size;
    std::function<void(RangeSet&)> act;
    std::string ranges;  // after the action, merged
    bool full;
    int64_t count;
    int64_t freeLeft, freeRight;  // FindFree(0); -1: none
  } cases[] = {
      {"empty set", 100, [](RangeSet&) {}, "", false, 0, 0, 100},
      {"touching ranges merge", 20, [](RangeSet& s) { s.Add(0, 10); s.Add(10, 20); }, "[0,20)", true, 20, -1, -1},
      {"same left replaces", 20, [](RangeSet& s) { s.Add(0, 10); s.Add(0, 5); }, "[0,5)", false, 5, 5, 20},
      {"overlap counted once", 100, [](RangeSet& s) { s.Add(0, 50); s.Add(25, 75); }, "[0,75)", false, 75, 75, 100},
      {"nested range dropped", 100, [](RangeSet& s) { s.Add(10, 90); s.Add(20, 30); }, "[10,90)", false, 80, 0, 10},
      {"first gap after a prefix", 100, [](RangeSet& s) { s.Add(0, 40); }, "[0,40)", false, 40, 40, 100},
      {"gap between two", 100, [](RangeSet& s) { s.Add(0, 40); s.Add(60, 100); }, "[0,40)[60,100)", false, 80, 40, 60},
      {"rejected adds change nothing", 100,
       [](RangeSet& s) {
         // Empty, negative-start, past-size and reversed ranges are each rejected and leave the
         // set untouched.
         EXPECT_FALSE(s.Add(5, 5));
         EXPECT_FALSE(s.Add(-1, 4));
         EXPECT_FALSE(s.Add(0, 101));
         EXPECT_FALSE(s.Add(9, 3));
       },
       "", false, 0, 0, 100},
      {"reset clears", 50, [](RangeSet& s) { s.Add(0, 50); s.Reset(50); }, "", false, 0, 0, 50},
      {"merge of nothing leaves [0,0)", 50, [](RangeSet& s) { s.FromBitmap(PieceBitmap(), 10); }, "[0,0)", false, 0, 0,
       50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RangeSet s;
    s.Reset(c.size);
    c.act(s);
    EXPECT_EQ(Dump(s), c.ranges);
    EXPECT_EQ(s.IsFull(), c.full);
    EXPECT_EQ(s.ByteCount(), c.count);
    int64_t l = -1, r = -1;
    bool found = s.FindFree(0, l, r);
    EXPECT_EQ(found, c.freeLeft >= 0);
    if (found) {
      EXPECT_EQ(l, c.freeLeft);
      EXPECT_EQ(r, c.freeRight);
    }
  }
}

TEST(RangeSet, ManySmallAddsStayCorrectAcrossMerges) {
  // Reads arrive out of order from several connections; every second block first, then the rest.
  RangeSet s;
  // There are 20000 blocks of 10 bytes. After the even blocks, 10000 × 10 = 100000 bytes are held
  // and the first gap is block 1, [10,20). The odd blocks then fill every gap, and the merges must
  // leave one range.
  s.Reset(20000 * 10);
  for (int64_t i = 0; i < 20000; i += 2) s.Add(i * 10, i * 10 + 10);
  EXPECT_EQ(s.ByteCount(), 100000);
  int64_t l = 0, r = 0;
  ASSERT_TRUE(s.FindFree(0, l, r));
  EXPECT_EQ(l, 10);
  EXPECT_EQ(r, 20);
  for (int64_t i = 1; i < 20000; i += 2) s.Add(i * 10, i * 10 + 10);
  EXPECT_TRUE(s.IsFull());
  EXPECT_EQ(Dump(s), "[0,200000)");
}

// An offset inside a gap starts the result there (10 gives [10,20)). An offset inside a held range
// skips to the next gap (20 gives [40,60)). An offset equal to the size, 100, wraps to the first
// gap [0,20).
TEST(RangeSet, FindFreeFromAnOffset) {
  RangeSet s;
  s.Reset(100);
  s.Add(20, 40);
  s.Add(60, 80);
  struct {
    int64_t offset, left, right;
  } cases[] = {{0, 0, 20}, {10, 10, 20}, {20, 40, 60}, {45, 45, 60}, {70, 80, 100}, {99, 99, 100}, {100, 0, 20}};
  for (const auto& c : cases) {
    int64_t l = 0, r = 0;
    ASSERT_TRUE(s.FindFree(c.offset, l, r)) << c.offset;
    EXPECT_EQ(l, c.left) << c.offset;
    EXPECT_EQ(r, c.right) << c.offset;
  }
}

// A piece is marked only when it is fully covered. [0,99999) misses the last byte, so piece 6
// stays clear. [16383,49153) touches one byte of pieces 0 and 3 and covers only pieces 1 and 2.
TEST(RangeSet, BitmapConversions) {
  // A file of 100000 bytes in pieces of 16384: 7 pieces, the last 1696 bytes long.
  struct {
    std::vector<ByteRange> ranges;
    std::string bits;
  } toBits[] = {
      {{{0, 65536}}, "1111000"},
      {{{0, 99999}}, "1111110"},
      {{{0, 100000}}, "1111111"},
      {{{16383, 49153}}, "0110000"},       // the partial first piece is not marked
      {{{0, 16384}, {32768, 49152}, {98304, 100000}}, "1010001"},
      {{}, "0000000"},
  };
  for (const auto& c : toBits) {
    RangeSet s;
    s.Reset(100000);
    for (const auto& r : c.ranges) s.Add(r.left, r.right);
    PieceBitmap b;
    s.ToBitmap(b, 16384);
    EXPECT_EQ(b.ToString(), c.bits);
  }

  struct {
    std::string bits, ranges;
  } fromBits[] = {
      {"1111000", "[0,65536)"},
      {"0000001", "[98304,100000)"},
      {"1011001", "[0,16384)[32768,65536)[98304,100000)"},
      {"0000000", "[0,0)"},
  };
  for (const auto& c : fromBits) {
    RangeSet s;
    s.Reset(100000);
    // FromBitmap replaces existing ranges, so this [0,5) is gone even after "0000000". In
    // "1011001", pieces 2 and 3 merge into [32768,65536) and piece 6 is clipped to the file size,
    // 100000.
    s.Add(0, 5);  // replaced, not kept
    s.FromBitmap(Bits(c.bits), 16384);
    EXPECT_EQ(Dump(s), c.ranges) << c.bits;
  }

  // A size that is a multiple of the piece size has no remainder bits.
  RangeSet s;
  s.Reset(65536);
  s.Add(0, 65536);
  PieceBitmap b;
  s.ToBitmap(b, 16384);
  EXPECT_EQ(b.ToString(), "1111");
  // Bits are packed most significant first: four set bits fill the top half of one byte and the
  // rest stay zero.
  EXPECT_EQ(b.Bytes(), std::vector<uint8_t>{0xF0});
}

// With 11 bits from two 0xFF bytes, the second byte keeps only its top 3 bits (0xE0). Shrinking to
// 3 bits keeps one byte. Growing to 9 adds cleared bits and does not bring back the bits dropped
// earlier.
TEST(PieceBitmap, FromBytesClearsTrailingBits) {
  const uint8_t raw[] = {0xFF, 0xFF};
  PieceBitmap b(raw, sizeof raw, 11);
  EXPECT_EQ(b.Bytes(), (std::vector<uint8_t>{0xFF, 0xE0}));
  PieceBitmap shorter(raw, 1, 11);  // missing bytes read as zero
  EXPECT_EQ(shorter.ToString(), "11111111000");
  b.Resize(3);
  EXPECT_EQ(b.Bytes(), std::vector<uint8_t>{0xE0});
  b.Resize(9);
  EXPECT_EQ(b.ToString(), "111000000");
}

}  // namespace
