#include "ui/ImageCache.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <fstream>
#include <thread>

#include "JpegFixtures.h"
#include "SkinFixtures.h"

namespace zk {
namespace ui {
namespace {

using test::JpegParams;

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
    cairo_surface_t* s = ImageCache::DecodePng(c.bytes, &why);
    if (!*c.why) {
      ASSERT_NE(s, nullptr) << why;
      EXPECT_EQ(cairo_image_surface_get_width(s), 3);
      cairo_surface_destroy(s);
    } else {
      EXPECT_EQ(s, nullptr);
      EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
  }
}

JpegParams Jpeg(int w, int h, unsigned rgb, J_COLOR_SPACE space = JCS_RGB, bool progressive = false) {
  JpegParams params;
  params.width = w;
  params.height = h;
  params.rgb = rgb;
  params.space = space;
  params.progressive = progressive;
  return params;
}

// The colour of the picture's middle pixel, 0xRRGGBB.
unsigned MiddlePixel(cairo_surface_t* s) {
  const unsigned char* row = cairo_image_surface_get_data(s) +
                             cairo_image_surface_get_stride(s) * (cairo_image_surface_get_height(s) / 2);
  std::uint32_t px;
  std::memcpy(&px, row + 4 * (cairo_image_surface_get_width(s) / 2), 4);
  return px & 0xFFFFFF;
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
  auto manyScans = [] {
    JpegParams params = Jpeg(16, 16, 0x336699);
    params.oneScanPerCoefficient = true;
    return test::MakeJpeg(params);
  };
  struct Case {
    const char* what;
    std::string bytes;
    const char* why;  // empty: decodes into a picture of 4x3 near `colour`
    unsigned colour;
  } cases[] = {
      {"baseline colour", test::MakeJpeg(Jpeg(4, 3, 0x2080C0)), "", 0x2080C0},
      {"progressive", test::MakeJpeg(Jpeg(4, 3, 0xC04020, JCS_RGB, true)), "", 0xC04020},
      {"grey", test::MakeJpeg(Jpeg(4, 3, 0x808080, JCS_GRAYSCALE)), "", 0x808080},
      {"PNG through the same door", test::MakePng(4, 3, 0xFF2080C0), "", 0x2080C0},
      {"too large in all", test::JpegClaiming(60000, 60000), "picture of 60000x60000 pixels", 0},
      {"too wide", test::JpegClaiming(kMaxPictureSide + 1, 1), "more than the 4096 per side", 0},
      {"too many pixels", test::JpegClaiming(2048, 2049), "picture of 2048x2049 pixels", 0},
      {"CMYK", test::MakeJpeg(Jpeg(4, 3, 0x2080C0, JCS_CMYK)), "CMYK", 0},
      {"more scans than allowed", manyScans(), "scans", 0},
      {"only the start marker", std::string("\xFF\xD8\xFF", 3), "JPEG: ", 0},
      {"a header cut short", test::MakeJpeg(Jpeg(4, 3, 0)).substr(0, 40), "JPEG: ", 0},
      {"neither", "GIF89a", "neither a PNG nor a JPEG", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string why;
    cairo_surface_t* s = ImageCache::DecodePicture(c.bytes, &why);
    if (!*c.why) {
      ASSERT_NE(s, nullptr) << why;
      EXPECT_EQ(cairo_image_surface_get_width(s), 4);
      EXPECT_EQ(cairo_image_surface_get_height(s), 3);
      EXPECT_TRUE(Near(MiddlePixel(s), c.colour)) << std::hex << MiddlePixel(s);
      cairo_surface_destroy(s);
    } else {
      EXPECT_EQ(s, nullptr);
      EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
  }
  // Cut short anywhere (a download that ended early): refused, never shown half grey.
  const std::string whole = test::MakeJpeg(Jpeg(64, 48, 0x4060A0, JCS_RGB, true));
  for (std::size_t size : {std::size_t{3}, std::size_t{100}, whole.size() / 2, whole.size() - 2, whole.size() - 1}) {
    SCOPED_TRACE(size);
    std::string cut(whole.data(), size);
    cut.shrink_to_fit();
    std::string why;
    cairo_surface_t* s = ImageCache::DecodeJpeg(cut, &why);
    EXPECT_EQ(s, nullptr);
    if (s) cairo_surface_destroy(s);
    EXPECT_NE(why.find("JPEG: "), std::string::npos) << why;
  }
}

// A JPEG banner fetched by the feed's worker is decoded there and kept, like a PNG one (it used to
// be refused as "not a PNG file" and deleted right after every fetch).
TEST(ImageCacheTest, JpegBannerPicturesPredecode) {
  char path[] = "/tmp/zk_ui_jpeg_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << test::MakeJpeg(Jpeg(650, 290, 0x10A050, JCS_RGB, true));
  std::string why;
  EXPECT_TRUE(ImageCache::Predecode(path, &why)) << why;
  ImageCache cache;
  cairo_surface_t* s = cache.Get(path);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(cairo_image_surface_get_width(s), 650);
  unlink(path);
}

// A picture cut short anywhere (a download that ended early) is refused with a reason, and the
// decoder never reads past the bytes it was given: run under AddressSanitizer, a read beyond the
// end is seen even where the decoder would fail anyway on what it found there.
TEST(ImageCacheTest, ATruncatedPictureIsRefusedWithoutReadingPastItsEnd) {
  // Noise, so that the image data is several kilobytes and read in several pieces.
  cairo_surface_t* noise = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 64, 64);
  cairo_surface_flush(noise);
  unsigned char* pixels = cairo_image_surface_get_data(noise);
  std::uint32_t x = 12345;
  for (int i = 0; i < cairo_image_surface_get_stride(noise) * 64; ++i) {
    x = x * 1103515245u + 12345u;
    pixels[i] = static_cast<unsigned char>(x >> 16);
  }
  cairo_surface_mark_dirty(noise);
  std::string whole;
  cairo_surface_write_to_png_stream(
      noise,
      [](void* closure, const unsigned char* data, unsigned int length) {
        static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
        return CAIRO_STATUS_SUCCESS;
      },
      &whole);
  cairo_surface_destroy(noise);
  ASSERT_GT(whole.size(), 4000u);

  std::string why;
  cairo_surface_t* s = ImageCache::DecodePng(whole, &why);
  ASSERT_NE(s, nullptr) << why;
  cairo_surface_destroy(s);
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
    if (s) cairo_surface_destroy(s);
    EXPECT_FALSE(why.empty());
  }
}

// A worker decodes a downloaded picture; the cache on the window thread takes the result while the
// file is unchanged and decodes the file itself once it changed.
TEST(ImageCacheTest, PredecodedPictureIsTakenOverWhileTheFileIsUnchanged) {
  char path[] = "/tmp/zk_ui_predecode_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  // Written in place with a modification time of our choosing: a rewrite within one tick of the file
  // system's clock can look unchanged to stat, so the times are set rather than left to chance.
  const std::time_t base = std::time(nullptr) - 100;
  auto write = [&](const std::string& bytes, int second) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    const timespec times[2] = {{base + second, 0}, {base + second, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path, times, 0), 0);
  };
  write(test::MakePng(5, 5, 0xFF102030), 1);
  bool ok = false;
  std::string why;
  std::thread([&] { ok = ImageCache::Predecode(path, &why); }).join();
  ASSERT_TRUE(ok) << why;
  ImageCache cache;
  cairo_surface_t* s = cache.Get(path);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(cairo_image_surface_get_width(s), 5);

  write(test::MakePng(7, 7, 0xFF405060), 2);
  std::thread([&] { ok = ImageCache::Predecode(path, &why); }).join();
  // Changed after the worker's decode, with the same modification time: the content tells.
  write(test::MakePng(9, 9, 0xFF405060), 2);
  s = cache.Get(path);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(cairo_image_surface_get_width(s), 9);

  write(PngClaiming(50000, 50000), 3);
  EXPECT_FALSE(ImageCache::Predecode(path, &why));
  EXPECT_NE(why.find("50000x50000"), std::string::npos) << why;
  unlink(path);
  EXPECT_FALSE(ImageCache::Predecode(path, &why));
}

}  // namespace
}  // namespace ui
}  // namespace zk
