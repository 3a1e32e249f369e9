// The engine's default piece size and URL escaping.
#include <gtest/gtest.h>

#include <cstdint>

#include "download/multi_download.h"

namespace {

TEST(DownloadSizing, DefaultPieceSizeAndRequestSize) {
  struct {
    int64_t fileSize;
    int32_t piece;
  } cases[] = {
      {0, 16384},
      {100000, 16384},
      {33554432, 16384},         // 32 MiB / 2048 = 16384: not smaller, stays
      {33554433 + 2047, 32768},  // just above
      {100000000, 65536},
      {1000000000, 524288},
      {64000000000LL, 16777216},
      {INT64_MAX, 16777216},
  };
  for (const auto& c : cases) EXPECT_EQ(DefaultPieceSize(c.fileSize), c.piece) << c.fileSize;
  EXPECT_EQ(8 * DefaultPieceSize(100000000), 524288);  // the ranges of a 100 MB file
}

TEST(DownloadSizing, UrlEscaping) {
  EXPECT_EQ(EscapeUrlBytes("http://h/a b^c`d{e|f}g"), "http://h/a%20b%5ec%60d%7be%7cf%7dg");
  EXPECT_EQ(EscapeUrlBytes("http://h/\xc3\xa9\x01?q=1#f"), "http://h/%c3%a9%01?q=1#f");
  EXPECT_EQ(EscapeUrlBytes("http://h/%41~"), "http://h/%41~");
  EXPECT_EQ(EscapeUrlBytes("http://h/a\x7f"), "http://h/a%7f");  // DEL is a control byte too
}

}  // namespace
