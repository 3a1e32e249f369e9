// The picture cache and its decoders, on both platforms (Cairo and libjpeg on Linux, WIC on
// Windows). The JPEG pictures in tests/ui/pictures were made with libjpeg-turbo: one colour, 4x3
// baseline 0x2080C0 (colour.jpg), progressive 0xC04020, greyscale 0x808080, CMYK 0x2080C0; 16x16
// 0x336699 with one scan per AC coefficient and component (193 scans, scans.jpg); 64x48 progressive
// 0x4060A0 (cut.jpg), 650x290 progressive 0x10A050 (banner.jpg) and a 1x1 black one (tiny.jpg).
#include "ui/ImageCache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "RenderProbe.h"
#include "SkinFixtures.h"
#include "support/server/TestCerts.h"

namespace zk {
namespace ui {
namespace {

using test::FactsOf;

std::string Picture(const std::string& name) {
  return test::ReadAll(std::string(ZK_SOURCE_DIR) + "/tests/ui/pictures/" + name);
}

// A JPEG whose frame header (SOF) names w x h pixels: a real picture with its size patched.
std::string JpegClaiming(unsigned w, unsigned h) {
  std::string jpeg = Picture("tiny.jpg");
  for (std::size_t i = 2; i + 9 < jpeg.size(); ++i) {
    const unsigned char m = static_cast<unsigned char>(jpeg[i + 1]);
    if (static_cast<unsigned char>(jpeg[i]) == 0xFF && (m == 0xC0 || m == 0xC2)) {
      jpeg[i + 5] = static_cast<char>((h >> 8) & 0xFF);
      jpeg[i + 6] = static_cast<char>(h & 0xFF);
      jpeg[i + 7] = static_cast<char>((w >> 8) & 0xFF);
      jpeg[i + 8] = static_cast<char>(w & 0xFF);
      break;
    }
  }
  return jpeg;
}

// A PNG whose header names w x h pixels: a real 1x1 picture with its IHDR size patched (the CRC no
// longer matches, which does not matter: the size is refused before anything is decoded).
std::string PngClaiming(std::uint32_t w, std::uint32_t h) {
  std::string png = test::MakePng(1, 1, 0xFF000000);
  for (int i = 0; i < 4; ++i) {
    png[16 + i] = static_cast<char>(w >> (24 - 8 * i));
    png[20 + i] = static_cast<char>(h >> (24 - 8 * i));
  }
  return png;
}

TEST(ImageCacheTest, PictureSizeIsCheckedBeforeDecoding) {
  struct Case {
    std::string bytes;
    const char* why;  // empty: decodes
  } cases[] = {
      {test::MakePng(3, 2, 0xFF112233), ""},
      {PngClaiming(100000, 100000), "picture of 100000x100000 pixels"},
      {PngClaiming(0xFFFFFFFF, 1), "picture of 4294967295x1 pixels"},
      {PngClaiming(kMaxPictureSide + 1, 1), "more than the 4096 per side"},
      {PngClaiming(2048, 2049), "picture of 2048x2049 pixels"},
      {PngClaiming(0, 5), "picture of 0x5 pixels"},
      {test::MakePng(1, 1, 0).substr(0, 20), "without its header chunk"},
      {"GIF89a", "not a PNG file"},
  };
  for (const Case& c : cases) {
    std::string why;
    PictureHandle s = ImageCache::DecodePng(c.bytes, &why);
    if (!*c.why) {
      ASSERT_NE(s, nullptr) << why;
      EXPECT_EQ(FactsOf(s).width, 3);
      ImageCache::Release(s);
    } else {
      EXPECT_EQ(s, nullptr);
      EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
  }
}

bool Near(unsigned a, unsigned b) {
  for (int shift : {0, 8, 16}) {
    int d = static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF);
    if (d < -8 || d > 8) return false;
  }
  return true;
}

// Banner pictures come as PNG or JPEG, told apart by their bytes; a JPEG is bounded on its frame
// header before anything is decoded, and its number of scans is bounded while it decodes.
TEST(ImageCacheTest, JpegPicturesDecodeWithinTheBounds) {
  struct Case {
    const char* what;
    std::string bytes;
    const char* why;  // empty: decodes into a picture of 4x3 near `colour`
    unsigned colour;
  } cases[] = {
      {"baseline colour", Picture("colour.jpg"), "", 0x2080C0},
      {"progressive", Picture("progressive.jpg"), "", 0xC04020},
      {"grey", Picture("grey.jpg"), "", 0x808080},
      {"PNG through the same door", test::MakePng(4, 3, 0xFF2080C0), "", 0x2080C0},
      {"too large in all", JpegClaiming(60000, 60000), "picture of 60000x60000 pixels", 0},
      {"too wide", JpegClaiming(kMaxPictureSide + 1, 1), "more than the 4096 per side", 0},
      {"too many pixels", JpegClaiming(2048, 2049), "picture of 2048x2049 pixels", 0},
      {"CMYK", Picture("cmyk.jpg"), "CMYK", 0},
      {"more scans than allowed", Picture("scans.jpg"), "scans", 0},
      {"only the start marker", std::string("\xFF\xD8\xFF", 3), "JPEG: ", 0},
      {"a header cut short", Picture("colour.jpg").substr(0, 40), "JPEG: ", 0},
      {"neither", "GIF89a", "neither a PNG nor a JPEG", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string why;
    PictureHandle s = ImageCache::DecodePicture(c.bytes, &why);
    // The layout walk that runs before WIC on Windows agrees with the decoder (libjpeg on Linux).
    if (c.bytes.compare(0, 2, "\xFF\xD8") == 0) {
      EXPECT_EQ(ImageCache::CheckJpegLayout(c.bytes, nullptr), s != nullptr);
    }
    if (!*c.why) {
      ASSERT_NE(s, nullptr) << why;
      const test::PictureFacts facts = FactsOf(s);
      EXPECT_EQ(facts.width, 4);
      EXPECT_EQ(facts.height, 3);
      EXPECT_TRUE(Near(facts.middle & 0xFFFFFF, c.colour)) << std::hex << facts.middle;
      ImageCache::Release(s);
    } else {
      EXPECT_EQ(s, nullptr);
      EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
  }
  // Cut short anywhere (a download that ended early): refused, never shown half grey.
  const std::string whole = Picture("cut.jpg");
  for (std::size_t size : {std::size_t{3}, std::size_t{100}, whole.size() / 2, whole.size() - 2, whole.size() - 1}) {
    SCOPED_TRACE(size);
    std::string cut(whole.data(), size);
    cut.shrink_to_fit();
    std::string why;
    PictureHandle s = ImageCache::DecodeJpeg(cut, &why);
    EXPECT_EQ(s, nullptr);
    EXPECT_FALSE(ImageCache::CheckJpegLayout(cut, nullptr));
    if (s) ImageCache::Release(s);
    EXPECT_NE(why.find("JPEG: "), std::string::npos) << why;
  }
}

// A JPEG banner fetched by the feed's worker is decoded there and kept, like a PNG one (it used to
// be refused as "not a PNG file" and deleted right after every fetch).
TEST(ImageCacheTest, JpegBannerPicturesPredecode) {
  const std::string folder = zk::test::MakeTempFolder("zk-ui-jpeg");
  ASSERT_FALSE(folder.empty());
  const std::string path = folder + "/banner.jpg";
  std::ofstream(std::filesystem::u8path(path), std::ios::binary | std::ios::trunc) << Picture("banner.jpg");
  std::string why;
  EXPECT_TRUE(ImageCache::Predecode(path, &why)) << why;
  ImageCache cache;
  PictureHandle s = cache.Get(path);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(FactsOf(s).width, 650);
}

// A picture cut short anywhere (a download that ended early) is refused with a reason, and the
// decoder never reads past the bytes it was given: run under AddressSanitizer, a read beyond the
// end is seen even where the decoder would fail anyway on what it found there.
TEST(ImageCacheTest, ATruncatedPictureIsRefusedWithoutReadingPastItsEnd) {
  // Noise, so that the image data is several kilobytes and read in several pieces.
  const std::string whole = test::MakeNoisePng(64, 64, 12345);
  ASSERT_GT(whole.size(), 4000u);

  std::string why;
  PictureHandle s = ImageCache::DecodePng(whole, &why);
  ASSERT_NE(s, nullptr) << why;
  ImageCache::Release(s);
  // After the header chunk, inside the first data chunk's head, early and late in the image data,
  // without the end chunk, one byte short.
  for (std::size_t size : {std::size_t{33}, std::size_t{37}, std::size_t{60}, whole.size() / 2, whole.size() - 30,
                           whole.size() - 12, whole.size() - 1}) {
    SCOPED_TRACE(size);
    std::string cut(whole.data(), size);  // its own allocation of exactly these bytes
    cut.shrink_to_fit();
    why.clear();
    s = ImageCache::DecodePng(cut, &why);
    EXPECT_EQ(s, nullptr);
    if (s) ImageCache::Release(s);
    EXPECT_FALSE(why.empty());
  }
}

// A worker decodes a downloaded picture; the cache on the window thread takes the result while the
// file is unchanged and decodes the file itself once it changed.
TEST(ImageCacheTest, PredecodedPictureIsTakenOverWhileTheFileIsUnchanged) {
  const std::string folder = zk::test::MakeTempFolder("zk-ui-predecode");
  ASSERT_FALSE(folder.empty());
  const std::string path = folder + "/banner.png";
  // Written in place with a modification time of our choosing: a rewrite within one tick of the file
  // system's clock can look unchanged to stat, so the times are set rather than left to chance.
  const auto base = std::filesystem::file_time_type::clock::now() - std::chrono::seconds(100);
  auto write = [&](const std::string& bytes, int second) {
    std::ofstream(std::filesystem::u8path(path), std::ios::binary | std::ios::trunc) << bytes;
    std::error_code ec;
    std::filesystem::last_write_time(std::filesystem::u8path(path), base + std::chrono::seconds(second), ec);
    ASSERT_FALSE(ec) << ec.message();
  };
  write(test::MakePng(5, 5, 0xFF102030), 1);
  bool ok = false;
  std::string why;
  std::thread([&] { ok = ImageCache::Predecode(path, &why); }).join();
  ASSERT_TRUE(ok) << why;
  ImageCache cache;
  PictureHandle s = cache.Get(path);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(FactsOf(s).width, 5);

  write(test::MakePng(7, 7, 0xFF405060), 2);
  std::thread([&] { ok = ImageCache::Predecode(path, &why); }).join();
  // Changed after the worker's decode, with the same modification time: the content tells.
  write(test::MakePng(9, 9, 0xFF405060), 2);
  s = cache.Get(path);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(FactsOf(s).width, 9);

  write(PngClaiming(50000, 50000), 3);
  EXPECT_FALSE(ImageCache::Predecode(path, &why));
  EXPECT_NE(why.find("50000x50000"), std::string::npos) << why;
  std::filesystem::remove(std::filesystem::u8path(path));
  EXPECT_FALSE(ImageCache::Predecode(path, &why));
}

}  // namespace
}  // namespace ui
}  // namespace zk
