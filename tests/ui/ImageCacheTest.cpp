#include "ui/ImageCache.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <thread>

#include "SkinFixtures.h"

namespace zk {
namespace ui {
namespace {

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
