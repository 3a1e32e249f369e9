// The image cache's Windows parts: PNG and JPEG decoding through WIC into premultiplied BGRA bitmaps
// held in memory, file stamps from the file's attributes. The same bounds as on Linux are checked on
// the bytes before WIC sees them (CheckPngHeader, CheckJpegLayout): WIC itself would show a picture
// cut short, and cannot bound a progressive JPEG's scans.
#include "ui/ImageCache.h"

#include <windows.h>
#include <wincodec.h>
#include <wrl/client.h>

#include <cstdio>
#include <functional>

#include "base/TextConvert.h"
#include "ui/ComThread_win.h"

namespace zk {
namespace ui {

namespace {

using Microsoft::WRL::ComPtr;

std::string HresultText(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lx", static_cast<unsigned long>(hr));
  return text;
}


// Decodes `bytes` with WIC into a premultiplied BGRA bitmap in memory.
IWICBitmap* DecodeWithWic(const std::string& bytes, std::string* error) {
  auto fail = [&](const std::string& what, HRESULT hr) -> IWICBitmap* {
    if (error) *error = what + " (" + HresultText(hr) + ")";
    return nullptr;
  };
  if (!EnsureComOnThisThread()) return fail("COM is not available", E_FAIL);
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
  if (!CheckJpegLayout(bytes, error)) return nullptr;
  return DecodeWithWic(bytes, error);
}

PictureHandle ImageCache::DecodePicture(const std::string& bytes, std::string* error) {
  if (bytes.size() >= 3 && bytes.compare(0, 3, "\xFF\xD8\xFF") == 0) return DecodeJpeg(bytes, error);
  if (bytes.size() >= 8 && bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0) return DecodePng(bytes, error);
  if (error) *error = "neither a PNG nor a JPEG file";
  return nullptr;
}

}  // namespace ui
}  // namespace zk
