#include "ui/ImageCache.h"

#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>

#include "log/Log.h"

namespace zk {
namespace ui {

namespace {

std::uint32_t BigEndian32(const std::string& b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3]));
}

// Pictures decoded by Predecode, waiting for a Get of their path. Any thread.
class PredecodedStore {
 public:
  ~PredecodedStore() {
    for (auto& e : entries_) ImageCache::Release(e.second.surface);
  }
  void Put(const std::string& path, PictureHandle surface, std::size_t content) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(path);
    if (it != entries_.end()) ImageCache::Release(it->second.surface);
    entries_[path] = {surface, content};
  }
  // The picture decoded for `path` when the file still holds the bytes decoded; null otherwise.
  PictureHandle Take(const std::string& path, std::size_t content) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(path);
    if (it == entries_.end()) return nullptr;
    PictureHandle s = it->second.content == content ? it->second.surface : nullptr;
    if (!s) ImageCache::Release(it->second.surface);
    entries_.erase(it);
    return s;
  }

 private:
  struct Entry {
    PictureHandle surface;
    std::size_t content;  // ContentKey of the bytes decoded
  };
  std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

PredecodedStore& Predecoded() {
  static PredecodedStore store;
  return store;
}

// Reads a picture file of at most kMaxPictureFileBytes; false with `why` otherwise.
bool ReadPictureFile(const std::string& path, std::string& bytes, std::string& why) {
  std::ifstream in(std::filesystem::u8path(path), std::ios::binary | std::ios::ate);
  if (!in) {
    why = "cannot open the file";
    return false;
  }
  std::streamoff size = in.tellg();
  if (size < 0 || size > kMaxPictureFileBytes) {
    why = "file larger than " + std::to_string(kMaxPictureFileBytes) + " bytes";
    return false;
  }
  in.seekg(0);
  bytes.assign(static_cast<std::size_t>(size), '\0');
  if (size > 0 && !in.read(&bytes[0], size)) {
    why = "cannot read the file";
    return false;
  }
  return true;
}

// An absolute path on disk: "/..." (Linux), or "C:\\...", "C:/..." and "\\\\server\\..." (Windows). Names in
// the skin package are relative and never look like these.
bool IsDiskPath(const std::string& name) {
  if (!name.empty() && name[0] == '/') return true;
  if (name.size() >= 2 && name[0] == '\\' && name[1] == '\\') return true;
  return name.size() >= 3 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':' &&
         (name[2] == '\\' || name[2] == '/');
}

std::size_t ContentKey(const std::string& bytes) { return std::hash<std::string>{}(bytes) ^ bytes.size(); }

}  // namespace

ImageCache::ImageCache() = default;
ImageCache::~ImageCache() { Clear(); }

void ImageCache::SetArchive(std::shared_ptr<const SkinArchive> archive) {
  Clear();
  archive_ = std::move(archive);
}

void ImageCache::Clear() {
  for (auto& e : entries_) {
    if (e.second.surface) ImageCache::Release(e.second.surface);
  }
  entries_.clear();
}

bool ImageCache::CheckPngHeader(const std::string& bytes, std::string* error) {
  if (bytes.size() < 8 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) {
    if (error) *error = "not a PNG file";
    return false;
  }
  // The first chunk must be the header: length 13, "IHDR", width and height (big-endian).
  if (bytes.size() < 24 || BigEndian32(bytes, 8) != 13 || bytes.compare(12, 4, "IHDR") != 0) {
    if (error) *error = "PNG file without its header chunk";
    return false;
  }
  std::uint32_t width = BigEndian32(bytes, 16);
  std::uint32_t height = BigEndian32(bytes, 20);
  if (width == 0 || height == 0 || width > kMaxPictureSide || height > kMaxPictureSide ||
      static_cast<long long>(width) * height > kMaxPicturePixels) {
    if (error) {
      *error = "picture of " + std::to_string(width) + "x" + std::to_string(height) + " pixels, more than the " +
               std::to_string(kMaxPictureSide) + " per side and " + std::to_string(kMaxPicturePixels) +
               " in all allowed";
    }
    return false;
  }
  // The chunks follow each other up to the end chunk: a picture cut short anywhere is refused here,
  // before a decoder that would show what it got (WIC does) sees it.
  std::size_t pos = 8;
  while (true) {
    if (bytes.size() - pos < 12) {
      if (error) *error = "PNG data cut short";
      return false;
    }
    const std::uint32_t length = BigEndian32(bytes, pos);
    if (length > bytes.size() - pos - 12) {
      if (error) *error = "PNG data cut short";
      return false;
    }
    if (bytes.compare(pos + 4, 4, "IEND") == 0) return true;
    pos += 12 + static_cast<std::size_t>(length);
  }
}

bool ImageCache::CheckJpegLayout(const std::string& b, std::string* why) {
  auto fail = [&](const std::string& text) {
    if (why) *why = text;
    return false;
  };
  auto byte = [&](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(b[i])); };
  if (b.size() < 3 || b.compare(0, 3, "\xFF\xD8\xFF") != 0) return fail("not a JPEG file");
  std::size_t pos = 2;
  int scans = 0;
  bool frame = false;
  while (true) {
    // Markers may be padded with any number of 0xFF bytes.
    if (pos >= b.size() || byte(pos) != 0xFF) return fail("JPEG: data cut short or corrupt");
    while (pos < b.size() && byte(pos) == 0xFF) ++pos;
    if (pos >= b.size()) return fail("JPEG: data cut short");
    unsigned marker = byte(pos++);
    if (marker == 0xD9) break;  // end of image
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length
    if (pos + 2 > b.size()) return fail("JPEG: data cut short");
    std::size_t length = byte(pos) << 8 | byte(pos + 1);
    if (length < 2 || pos + length > b.size()) return fail("JPEG: data cut short");
    const bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (sof) {
      if (length < 8) return fail("JPEG: frame header too short");
      unsigned height = byte(pos + 3) << 8 | byte(pos + 4);
      unsigned width = byte(pos + 5) << 8 | byte(pos + 6);
      unsigned components = byte(pos + 7);
      if (width == 0 || height == 0 || width > kMaxPictureSide || height > kMaxPictureSide ||
          static_cast<long long>(width) * height > kMaxPicturePixels) {
        return fail("picture of " + std::to_string(width) + "x" + std::to_string(height) + " pixels, more than the " +
                    std::to_string(kMaxPictureSide) + " per side and " + std::to_string(kMaxPicturePixels) +
                    " in all allowed");
      }
      if (components == 4) return fail("CMYK JPEG pictures are not shown");
      if (components != 1 && components != 3) return fail("JPEG: " + std::to_string(components) + " components");
      frame = true;
    }
    pos += length;
    if (marker == 0xDA) {  // a scan: its entropy-coded data runs to the next marker
      if (!frame) return fail("JPEG: scan before its frame header");
      if (++scans > kMaxJpegScans) return fail("JPEG: more than " + std::to_string(kMaxJpegScans) + " scans");
      while (true) {
        if (pos + 1 >= b.size()) return fail("JPEG: data cut short");
        if (byte(pos) == 0xFF && byte(pos + 1) != 0x00 && !(byte(pos + 1) >= 0xD0 && byte(pos + 1) <= 0xD7)) break;
        ++pos;
      }
    }
  }
  if (!frame || scans == 0) return fail("JPEG: no picture data");
  return true;
}

bool ImageCache::Predecode(const std::string& path, std::string* error) {
  std::string bytes;
  std::string why;
  PictureHandle s = ReadPictureFile(path, bytes, why) ? DecodePicture(bytes, &why) : nullptr;
  if (!s) {
    if (error) *error = why;
    return false;
  }
  // A file that no longer holds these bytes at Get is decoded there anew.
  Predecoded().Put(path, s, ContentKey(bytes));
  return true;
}

PictureHandle ImageCache::Get(const std::string& name, double scale) {
  if (name.empty()) return nullptr;
  const bool onDisk = IsDiskPath(name);
  std::string key = onDisk ? name : SkinArchive::Normalise(name);
  if (!onDisk && scale >= 2 && archive_ && key.size() > 4 && key.compare(key.size() - 4, 4, ".png") == 0) {
    std::string hi = key.substr(0, key.size() - 4) + "@2x.png";
    if (archive_->Has(hi)) key = hi;
  }
  long long stamp = onDisk ? StampOf(name) : 0;
  auto it = entries_.find(key);
  if (it != entries_.end() && it->second.stamp == stamp) return it->second.surface;
  if (it != entries_.end()) {
    if (it->second.surface) ImageCache::Release(it->second.surface);
    entries_.erase(it);
  }
  Entry e;
  e.stamp = stamp;
  std::string bytes;
  std::string why;
  if (onDisk) {
    // Reading the file is cheap next to decoding it: a picture decoded by a worker is taken over when
    // the file still holds exactly the bytes it decoded.
    if (ReadPictureFile(name, bytes, why)) {
      if (PictureHandle ready = Predecoded().Take(name, ContentKey(bytes))) {
        e.surface = ready;
        entries_[key] = e;
        return ready;
      }
    }
  } else if (const std::string* data = archive_ ? archive_->Find(key) : nullptr) {
    bytes = *data;
  } else {
    why = "not in the skin package";
  }
  if (why.empty()) e.surface = DecodePicture(bytes, &why);
  if (!e.surface) {
    e.failed = true;
    LOG_INFO("picture %s unusable: %s", key.c_str(), why.c_str());
  }
  PictureHandle s = e.surface;
  entries_[key] = e;
  return s;
}

}  // namespace ui
}  // namespace zk
