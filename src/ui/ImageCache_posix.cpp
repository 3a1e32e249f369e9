// The image cache's Linux parts: PNG decoding through Cairo, pictures as Cairo image surfaces, file
// stamps from stat.
#include "ui/ImageCache.h"

#include <sys/stat.h>

#include <cstring>
#include <functional>

namespace zk {
namespace ui {

namespace {

struct PngReader {
  const std::string* bytes;
  std::size_t pos;
};

cairo_status_t ReadChunk(void* closure, unsigned char* data, unsigned int length) {
  auto* r = static_cast<PngReader*>(closure);
  if (r->bytes->size() - r->pos < length) return CAIRO_STATUS_READ_ERROR;
  std::memcpy(data, r->bytes->data() + r->pos, length);
  r->pos += length;
  return CAIRO_STATUS_SUCCESS;
}

}  // namespace

void ImageCache::Release(PictureHandle picture) { cairo_surface_destroy(picture); }

// What the cache compares to see whether a file on disk changed: its identity, size and times. A
// rewrite in place within one tick of the file system's clock can keep all of them; the predecoded
// pictures are therefore matched by content (ContentKey) instead.
long long ImageCache::StampOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  std::size_t h = 0;
  for (long long v : {static_cast<long long>(st.st_ino), static_cast<long long>(st.st_size),
                      static_cast<long long>(st.st_mtim.tv_sec), static_cast<long long>(st.st_mtim.tv_nsec),
                      static_cast<long long>(st.st_ctim.tv_sec), static_cast<long long>(st.st_ctim.tv_nsec)})
    h = h * 1099511628211ull ^ std::hash<long long>{}(v);
  return static_cast<long long>(h & 0x7fffffffffffffffull);
}

cairo_surface_t* ImageCache::DecodePng(const std::string& bytes, std::string* error) {
  if (!CheckPngHeader(bytes, error)) return nullptr;
  PngReader reader{&bytes, 0};
  cairo_surface_t* s = cairo_image_surface_create_from_png_stream(ReadChunk, &reader);
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    if (error) *error = cairo_status_to_string(cairo_surface_status(s));
    cairo_surface_destroy(s);
    return nullptr;
  }
  return s;
}

}  // namespace ui
}  // namespace zk
