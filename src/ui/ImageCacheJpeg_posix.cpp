// JPEG decoding for the image cache, over libjpeg(-turbo). Bounds come first: the header (the
// markers up to the first scan) names the size, and nothing is decoded when it passes the bounds of
// ImageCache.h. A progressive picture may hold at most kMaxJpegScans scans (each scan is a pass over
// the whole picture, so their number, not the file size, is what makes a small file slow).
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>

#include <jpeglib.h>

#include "ui/ImageCache.h"

namespace zk {
namespace ui {

namespace {

constexpr int kMaxJpegScans = ImageCache::kMaxJpegScans;
// The decoder's own working memory (coefficient buffers of progressive pictures among them).
constexpr long kMaxJpegWorkBytes = 256l << 20;

struct JpegContext {
  jpeg_error_mgr err;        // first: libjpeg hands this pointer to the handlers
  jpeg_progress_mgr progress;
  std::jmp_buf escape;
  char message[JMSG_LENGTH_MAX];
  bool tooManyScans;
  bool warned;  // a warning was seen; message holds the first
};

[[noreturn]] void OnJpegError(j_common_ptr cinfo) {
  auto* ctx = reinterpret_cast<JpegContext*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, ctx->message);
  std::longjmp(ctx->escape, 1);
}

// Warnings (data cut short, a corrupt entropy segment, stray bytes) are kept, not printed: a picture
// with any of them is refused rather than shown half grey.
void OnJpegMessage(j_common_ptr cinfo, int level) {
  auto* ctx = reinterpret_cast<JpegContext*>(cinfo->err);
  if (level >= 0 || ctx->warned) return;
  ctx->warned = true;
  (*cinfo->err->format_message)(cinfo, ctx->message);
}

void OnJpegProgress(j_common_ptr cinfo) {
  auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
  auto* ctx = reinterpret_cast<JpegContext*>(cinfo->err);
  if (d->input_scan_number > kMaxJpegScans) {
    ctx->tooManyScans = true;
    std::snprintf(ctx->message, sizeof(ctx->message), "more than %d scans", kMaxJpegScans);
    std::longjmp(ctx->escape, 1);
  }
}

bool LooksLikeJpeg(const std::string& bytes) {
  return bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
         static_cast<unsigned char>(bytes[1]) == 0xD8 && static_cast<unsigned char>(bytes[2]) == 0xFF;
}

}  // namespace

cairo_surface_t* ImageCache::DecodeJpeg(const std::string& bytes, std::string* error) {
  if (!LooksLikeJpeg(bytes)) {
    if (error) *error = "not a JPEG file";
    return nullptr;
  }
  // Everything in scope at a jump is plain data or released by hand in the handler below: longjmp
  // runs no destructors, so no C++ object may live between setjmp and the last library call.
  jpeg_decompress_struct cinfo;
  JpegContext ctx;
  std::memset(&ctx, 0, sizeof(ctx));
  cinfo.err = jpeg_std_error(&ctx.err);
  ctx.err.error_exit = OnJpegError;
  ctx.err.emit_message = OnJpegMessage;
  cairo_surface_t* volatile surface = nullptr;
  if (setjmp(ctx.escape) != 0) {
    jpeg_destroy_decompress(&cinfo);
    if (surface) cairo_surface_destroy(surface);
    if (error) *error = std::string("JPEG: ") + ctx.message;
    return nullptr;
  }
  jpeg_create_decompress(&cinfo);
  cinfo.mem->max_memory_to_use = kMaxJpegWorkBytes;
  ctx.progress.progress_monitor = OnJpegProgress;
  cinfo.progress = &ctx.progress;
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&cinfo, TRUE);

  const JDIMENSION width = cinfo.image_width;
  const JDIMENSION height = cinfo.image_height;
  char refused[200] = "";
  if (width == 0 || height == 0 || width > static_cast<JDIMENSION>(kMaxPictureSide) ||
      height > static_cast<JDIMENSION>(kMaxPictureSide) ||
      static_cast<long long>(width) * height > kMaxPicturePixels) {
    std::snprintf(refused, sizeof(refused),
                  "picture of %ux%u pixels, more than the %d per side and %lld in all allowed",
                  static_cast<unsigned>(width), static_cast<unsigned>(height), kMaxPictureSide, kMaxPicturePixels);
  } else if (cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK) {
    std::snprintf(refused, sizeof(refused), "CMYK JPEG pictures are not shown");
  }
  if (refused[0]) {
    jpeg_destroy_decompress(&cinfo);
    if (error) *error = refused;
    return nullptr;
  }

  // Cairo's RGB24 is one 32-bit word per pixel, 0xXXRRGGBB in the machine's byte order.
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  cinfo.out_color_space = JCS_EXT_BGRX;
#else
  cinfo.out_color_space = JCS_EXT_XRGB;
#endif
  surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, static_cast<int>(width), static_cast<int>(height));
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    if (error) *error = cairo_status_to_string(cairo_surface_status(surface));
    cairo_surface_destroy(surface);
    jpeg_destroy_decompress(&cinfo);
    return nullptr;
  }
  jpeg_start_decompress(&cinfo);
  cairo_surface_flush(surface);
  unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = data + static_cast<std::size_t>(cinfo.output_scanline) * static_cast<std::size_t>(stride);
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  cairo_surface_mark_dirty(surface);
  if (ctx.warned) {
    cairo_surface_destroy(surface);
    if (error) *error = std::string("JPEG: ") + ctx.message;
    return nullptr;
  }
  return surface;
}

cairo_surface_t* ImageCache::DecodePicture(const std::string& bytes, std::string* error) {
  if (LooksLikeJpeg(bytes)) return DecodeJpeg(bytes, error);
  if (bytes.size() >= 8 && bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0) return DecodePng(bytes, error);
  if (error) *error = "neither a PNG nor a JPEG file";
  return nullptr;
}

}  // namespace ui
}  // namespace zk
