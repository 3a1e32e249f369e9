// JPEG decoding through the image cache: any bytes decode or are refused, and nothing larger than
// the bounds (sides, pixels, scans) is ever decoded; the layout walk of the Windows decoder likewise.
#include "FuzzCheck.h"
#include "ui/ImageCache.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::string why;
  // The layout walk the Windows decoder runs before WIC: any bytes pass or are refused with a reason.
  if (!zk::ui::ImageCache::CheckJpegLayout(zk::fuzz::Bytes(data, size), &why)) ZK_FUZZ_CHECK(!why.empty());
  why.clear();
  cairo_surface_t* s = zk::ui::ImageCache::DecodeJpeg(zk::fuzz::Bytes(data, size), &why);
  if (!s) {
    ZK_FUZZ_CHECK(!why.empty());
    return 0;
  }
  int w = cairo_image_surface_get_width(s);
  int h = cairo_image_surface_get_height(s);
  ZK_FUZZ_CHECK(w > 0 && h > 0 && w <= zk::ui::kMaxPictureSide && h <= zk::ui::kMaxPictureSide);
  ZK_FUZZ_CHECK(static_cast<long long>(w) * h <= zk::ui::kMaxPicturePixels);
  cairo_surface_destroy(s);
  return 0;
}
