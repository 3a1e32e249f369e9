#include "ui/ImageCache.h"

#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "log/Log.h"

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

long long StampOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<long long>(st.st_size) * 1000003LL + static_cast<long long>(st.st_mtim.tv_sec) * 1000LL +
         st.st_mtim.tv_nsec / 1000000;
}

}  // namespace

ImageCache::ImageCache() = default;
ImageCache::~ImageCache() { Clear(); }

void ImageCache::SetArchive(std::shared_ptr<const SkinArchive> archive) {
  Clear();
  archive_ = std::move(archive);
}

void ImageCache::Clear() {
  for (auto& e : entries_) {
    if (e.second.surface) cairo_surface_destroy(e.second.surface);
  }
  entries_.clear();
}

cairo_surface_t* ImageCache::DecodePng(const std::string& bytes, std::string* error) {
  if (bytes.size() < 8 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) {
    if (error) *error = "not a PNG file";
    return nullptr;
  }
  PngReader reader{&bytes, 0};
  cairo_surface_t* s = cairo_image_surface_create_from_png_stream(ReadChunk, &reader);
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    if (error) *error = cairo_status_to_string(cairo_surface_status(s));
    cairo_surface_destroy(s);
    return nullptr;
  }
  return s;
}

cairo_surface_t* ImageCache::Get(const std::string& name, double scale) {
  if (name.empty()) return nullptr;
  const bool onDisk = name[0] == '/';
  std::string key = onDisk ? name : SkinArchive::Normalise(name);
  if (!onDisk && scale >= 2 && archive_ && key.size() > 4 && key.compare(key.size() - 4, 4, ".png") == 0) {
    std::string hi = key.substr(0, key.size() - 4) + "@2x.png";
    if (archive_->Has(hi)) key = hi;
  }
  long long stamp = onDisk ? StampOf(name) : 0;
  auto it = entries_.find(key);
  if (it != entries_.end() && it->second.stamp == stamp) return it->second.surface;
  if (it != entries_.end()) {
    if (it->second.surface) cairo_surface_destroy(it->second.surface);
    entries_.erase(it);
  }
  Entry e;
  e.stamp = stamp;
  std::string bytes;
  std::string why;
  if (onDisk) {
    std::ifstream in(name, std::ios::binary);
    if (in) {
      std::ostringstream ss;
      ss << in.rdbuf();
      bytes = ss.str();
    } else {
      why = "cannot open the file";
    }
  } else if (const std::string* data = archive_ ? archive_->Find(key) : nullptr) {
    bytes = *data;
  } else {
    why = "not in the skin package";
  }
  if (why.empty()) e.surface = DecodePng(bytes, &why);
  if (!e.surface) {
    e.failed = true;
    LOG_INFO("picture %s unusable: %s", key.c_str(), why.c_str());
  }
  cairo_surface_t* s = e.surface;
  entries_[key] = e;
  return s;
}

}  // namespace ui
}  // namespace zk
