// The image cache's Windows parts: PNG and JPEG decoding through WIC into premultiplied BGRA bitmaps
// held in memory, file stamps from the file's attributes. The same bounds as on Linux are checked on
// the bytes before WIC sees them: the PNG header's size; a JPEG's frame header (size, components:
// four, that is CMYK, are refused), its number of scans and its end marker (a cut picture is refused
// rather than shown half grey).
#include "ui/ImageCache.h"

#include <windows.h>
#include <wincodec.h>
#include <wrl/client.h>

#include <cstdio>
#include <functional>

#include "base/TextConvert.h"

namespace zk {
namespace ui {

namespace {

using Microsoft::WRL::ComPtr;

constexpr int kMaxJpegScans = 64;

std::string HresultText(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lx", static_cast<unsigned long>(hr));
  return text;
}

// COM for the calling thread: WIC needs it, and Predecode runs on workers that never set it up.
// A thread that already chose its apartment keeps it.
bool EnsureCom() {
  thread_local bool ready = [] {
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    return SUCCEEDED(hr) || hr == RPC_E_CHANGED_MODE;
  }();
  return ready;
}

bool LooksLikeJpeg(const std::string& b) {
  return b.size() >= 3 && static_cast<unsigned char>(b[0]) == 0xFF && static_cast<unsigned char>(b[1]) == 0xD8 &&
         static_cast<unsigned char>(b[2]) == 0xFF;
}

// Walks a JPEG's markers: the frame's size and components, the number of scans, the end marker.
// False with `why` when the structure is broken or passes a bound.
bool CheckJpeg(const std::string& b, std::string* why) {
  auto fail = [&](const std::string& text) {
    if (why) *why = text;
    return false;
  };
  auto byte = [&](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(b[i])); };
  if (!LooksLikeJpeg(b)) return fail("not a JPEG file");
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

// Decodes `bytes` with WIC into a premultiplied BGRA bitmap in memory.
IWICBitmap* DecodeWithWic(const std::string& bytes, std::string* error) {
  auto fail = [&](const std::string& what, HRESULT hr) -> IWICBitmap* {
    if (error) *error = what + " (" + HresultText(hr) + ")";
    return nullptr;
  };
  if (!EnsureCom()) return fail("COM is not available", E_FAIL);
  if (bytes.size() > kMaxPictureFileBytes) return fail("picture larger than the file limit", E_INVALIDARG);
  ComPtr<IWICImagingFactory> factory;
  HRESULT hr = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&factory));
  if (FAILED(hr)) return fail("WIC is not available", hr);
  ComPtr<IWICStream> stream;
  hr = factory->CreateStream(&stream);
  if (SUCCEEDED(hr)) {
    hr = stream->InitializeFromMemory(reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data())),
                                      static_cast<DWORD>(bytes.size()));
  }
  if (FAILED(hr)) return fail("cannot read the picture", hr);
  ComPtr<IWICBitmapDecoder> decoder;
  hr = factory->CreateDecoderFromStream(stream.Get(), nullptr, WICDecodeMetadataCacheOnDemand, &decoder);
  if (FAILED(hr)) return fail("not a picture WIC decodes", hr);
  ComPtr<IWICBitmapFrameDecode> frame;
  hr = decoder->GetFrame(0, &frame);
  if (FAILED(hr)) return fail("picture without a frame", hr);
  UINT width = 0, height = 0;
  hr = frame->GetSize(&width, &height);
  if (FAILED(hr)) return fail("picture without a size", hr);
  if (width == 0 || height == 0 || width > kMaxPictureSide || height > kMaxPictureSide ||
      static_cast<long long>(width) * height > kMaxPicturePixels) {
    return fail("picture of " + std::to_string(width) + "x" + std::to_string(height) + " pixels, past the bounds",
                E_INVALIDARG);
  }
  ComPtr<IWICFormatConverter> converter;
  hr = factory->CreateFormatConverter(&converter);
  if (SUCCEEDED(hr)) {
    hr = converter->Initialize(frame.Get(), GUID_WICPixelFormat32bppPBGRA, WICBitmapDitherTypeNone, nullptr, 0.0,
                               WICBitmapPaletteTypeCustom);
  }
  if (FAILED(hr)) return fail("picture in a pixel format that cannot be converted", hr);
  IWICBitmap* bitmap = nullptr;
  // Decoded here, once: the bitmap holds its pixels and no longer needs the bytes.
  hr = factory->CreateBitmapFromSource(converter.Get(), WICBitmapCacheOnLoad, &bitmap);
  if (FAILED(hr)) return fail("corrupt picture data", hr);
  return bitmap;
}

}  // namespace

void ImageCache::Release(PictureHandle picture) {
  if (picture) picture->Release();
}

long long ImageCache::StampOf(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(Utf8ToWide(path).c_str(), GetFileExInfoStandard, &data)) return -1;
  std::size_t h = 0;
  for (unsigned long long v :
       {static_cast<unsigned long long>(data.nFileSizeHigh) << 32 | data.nFileSizeLow,
        static_cast<unsigned long long>(data.ftLastWriteTime.dwHighDateTime) << 32 | data.ftLastWriteTime.dwLowDateTime,
        static_cast<unsigned long long>(data.ftCreationTime.dwHighDateTime) << 32 | data.ftCreationTime.dwLowDateTime})
    h = h * 1099511628211ull ^ std::hash<unsigned long long>{}(v);
  return static_cast<long long>(h & 0x7fffffffffffffffull);
}

PictureHandle ImageCache::DecodePng(const std::string& bytes, std::string* error) {
  if (!CheckPngHeader(bytes, error)) return nullptr;
  return DecodeWithWic(bytes, error);
}

PictureHandle ImageCache::DecodeJpeg(const std::string& bytes, std::string* error) {
  if (!CheckJpeg(bytes, error)) return nullptr;
  return DecodeWithWic(bytes, error);
}

PictureHandle ImageCache::DecodePicture(const std::string& bytes, std::string* error) {
  if (LooksLikeJpeg(bytes)) return DecodeJpeg(bytes, error);
  if (bytes.size() >= 8 && bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0) return DecodePng(bytes, error);
  if (error) *error = "neither a PNG nor a JPEG file";
  return nullptr;
}

}  // namespace ui
}  // namespace zk
