// Small helpers for the toolkit tests (both platforms): skin packages from folders or from inline
// XML, and PNG pictures made on the fly.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "ui/SkinArchive.h"

namespace zk {
namespace ui {
namespace test {

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The skin shipped with the program (resources/skin), read from the source tree.
inline std::shared_ptr<SkinArchive> ShippedSkin() {
  auto a = std::make_shared<SkinArchive>();
  SkinArchive::FromFolder(std::string(ZK_SOURCE_DIR) + "/resources/skin", *a, nullptr);
  return a;
}

// A w x h PNG (8-bit RGBA, not premultiplied) of the pixels `pixel(x, y)` gives as 0xAARRGGBB.
template <typename PixelFn>
std::string MakePngOf(int w, int h, PixelFn pixel) {
  auto be32 = [](std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
  };
  auto chunk = [&](std::string& out, const char* type, const std::string& data) {
    be32(out, static_cast<std::uint32_t>(data.size()));
    std::string body = std::string(type, 4) + data;
    out += body;
    be32(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                                               static_cast<uInt>(body.size()))));
  };
  std::string header;
  be32(header, static_cast<std::uint32_t>(w));
  be32(header, static_cast<std::uint32_t>(h));
  header += std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, no filter, no interlace
  std::string raw;
  for (int y = 0; y < h; ++y) {
    raw += '\0';  // filter "none"
    for (int x = 0; x < w; ++x) {
      const unsigned color = pixel(x, y);
      const char px[4] = {static_cast<char>((color >> 16) & 0xFF), static_cast<char>((color >> 8) & 0xFF),
                          static_cast<char>(color & 0xFF), static_cast<char>((color >> 24) & 0xFF)};
      raw.append(px, 4);
    }
  }
  uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packedSize, '\0');
  compress(reinterpret_cast<Bytef*>(&packed[0]), &packedSize, reinterpret_cast<const Bytef*>(raw.data()),
           static_cast<uLong>(raw.size()));
  packed.resize(packedSize);
  std::string out("\x89PNG\r\n\x1a\n", 8);
  chunk(out, "IHDR", header);
  chunk(out, "IDAT", packed);
  chunk(out, "IEND", "");
  return out;
}

// A solid w x h PNG of colour 0xAARRGGBB.
inline std::string MakePng(int w, int h, unsigned color) {
  return MakePngOf(w, h, [color](int, int) { return color; });
}

// A w x h PNG of opaque noise from `seed`: its image data does not compress, so it is several
// kilobytes even when small.
inline std::string MakeNoisePng(int w, int h, std::uint32_t seed) {
  return MakePngOf(w, h, [&seed](int, int) {
    seed = seed * 1103515245u + 12345u;
    return 0xFF000000u | (seed >> 8);
  });
}

}  // namespace test
}  // namespace ui
}  // namespace zk
