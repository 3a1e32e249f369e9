// Decoded pictures for painting, keyed by name. A relative name is read from the skin package; an
// absolute path ("/...", on Windows "C:\\..." too) from disk, and read again when the file's size or time changes (the program
// rewrites downloaded pictures between runs). A picture that cannot be read or decoded is logged
// once and paints nothing. Pictures are PNG or JPEG files, told apart by their first bytes (not their
// names). They are bounded before anything is decoded: a picture whose header names a width or height
// above kMaxPictureSide, or more than kMaxPicturePixels pixels, is refused, and a disk file above
// kMaxPictureFileBytes is not read.
//
// Threads: window thread only (or one thread in off-screen tools), except the Decode functions and Predecode,
// which any thread may call. Predecode lets a worker decode a downloaded picture so that the window
// thread only picks up the result.
#pragma once

// A decoded picture in the painter's own form: a Cairo image surface on Linux, a WIC bitmap (decoded
// into memory, premultiplied BGRA) on Windows. Only a forward declaration of the Windows type here.
#if defined(_WIN32)
struct IWICBitmap;
#else
#include <cairo.h>
#endif

#include <map>
#include <memory>
#include <string>

#include "ui/SkinArchive.h"

namespace zk {
namespace ui {

#if defined(_WIN32)
using PictureHandle = IWICBitmap*;
#else
using PictureHandle = cairo_surface_t*;
#endif

constexpr int kMaxPictureSide = 4096;
constexpr long long kMaxPicturePixels = 4ll << 20;
constexpr long long kMaxPictureFileBytes = 16ll << 20;

class ImageCache {
 public:
  ImageCache();
  ~ImageCache();
  ImageCache(const ImageCache&) = delete;
  ImageCache& operator=(const ImageCache&) = delete;

  void SetArchive(std::shared_ptr<const SkinArchive> archive);
  // Borrowed surface, valid until the next Get or Clear; null when the picture is unusable.
  // With `scale` >= 2 a package picture "x.png" is replaced by "x@2x.png" when the package has one.
  PictureHandle Get(const std::string& name, double scale = 1.0);
  void Clear();

  // Decodes PNG bytes; null (and `error`) when they are not a PNG picture or its header names a size
  // past the bounds above (checked before decoding). The caller owns the result.
  static PictureHandle DecodePng(const std::string& bytes, std::string* error);
  // Decodes JPEG bytes (baseline or progressive, grey or colour; CMYK is refused) the same way, with
  // the same bounds checked on the header before decoding; at most 64 scans (ImageCacheJpeg.cpp).
  static PictureHandle DecodeJpeg(const std::string& bytes, std::string* error);
  // DecodePng or DecodeJpeg by the bytes' signature; null and `error` for anything else.
  static PictureHandle DecodePicture(const std::string& bytes, std::string* error);
  // Decodes the disk picture `path` on the calling thread and keeps it, process-wide, for the next
  // Get(path) of any cache while the file stays unchanged (the window then only takes it over).
  // False, with `error`, when the picture is unusable; nothing is kept then.
  static bool Predecode(const std::string& path, std::string* error);

  // The platform's parts (ImageCache_posix.cpp, ImageCache_win.cpp): releases a decoded picture, and what
  // tells a changed disk file (identity, size and times folded together; -1 for no file).
  static void Release(PictureHandle picture);
  static long long StampOf(const std::string& path);
  // The PNG checks shared by both platforms' decoders: signature, header, bounds, and chunks that
  // reach the end chunk.
  static bool CheckPngHeader(const std::string& bytes, std::string* error);
  // A JPEG's layout walked marker by marker, nothing decoded: its frame header within the bounds
  // (four components, CMYK, refused), at most kMaxJpegScans scans, and the end marker present. The
  // Windows decoder runs it before WIC; libjpeg checks the same itself on Linux.
  static bool CheckJpegLayout(const std::string& bytes, std::string* error);
  static constexpr int kMaxJpegScans = 64;

 private:
  struct Entry {
    PictureHandle surface = nullptr;
    long long stamp = 0;  // disk files: identity, size and times folded together
    bool failed = false;
  };
  std::shared_ptr<const SkinArchive> archive_;
  std::map<std::string, Entry> entries_;
};

}  // namespace ui
}  // namespace zk
