// JPEG pictures made for the tests with the library itself: one colour, baseline or progressive,
// grey, colour or CMYK, with an optional scan script.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include <jpeglib.h>

namespace zk {
namespace ui {
namespace test {

struct JpegParams {
  int width = 1;
  int height = 1;
  unsigned rgb = 0x000000;  // 0xRRGGBB
  J_COLOR_SPACE space = JCS_RGB;  // JCS_RGB, JCS_GRAYSCALE or JCS_CMYK
  bool progressive = false;
  // A progressive picture of 1 + 63 x components scans (a DC scan, then one scan per AC coefficient
  // and component): more scans than a picture may have.
  bool oneScanPerCoefficient = false;
};

inline std::string MakeJpeg(const JpegParams& params) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = static_cast<JDIMENSION>(params.width);
  c.image_height = static_cast<JDIMENSION>(params.height);
  c.input_components = params.space == JCS_GRAYSCALE ? 1 : params.space == JCS_CMYK ? 4 : 3;
  c.in_color_space = params.space;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 95, TRUE);
  std::vector<jpeg_scan_info> scans;
  if (params.oneScanPerCoefficient) {
    jpeg_scan_info dc{};
    dc.comps_in_scan = c.num_components;
    for (int i = 0; i < c.num_components; ++i) dc.component_index[i] = i;
    scans.push_back(dc);
    for (int comp = 0; comp < c.num_components; ++comp) {
      for (int k = 1; k < 64; ++k) {
        jpeg_scan_info ac{};
        ac.comps_in_scan = 1;
        ac.component_index[0] = comp;
        ac.Ss = k;
        ac.Se = k;
        scans.push_back(ac);
      }
    }
    c.scan_info = scans.data();
    c.num_scans = static_cast<int>(scans.size());
  } else if (params.progressive) {
    jpeg_simple_progression(&c);
  }
  jpeg_start_compress(&c, TRUE);
  std::vector<unsigned char> row(static_cast<std::size_t>(params.width * c.input_components));
  const unsigned char r = (params.rgb >> 16) & 0xFF, g = (params.rgb >> 8) & 0xFF, b = params.rgb & 0xFF;
  for (int x = 0; x < params.width; ++x) {
    unsigned char* p = &row[static_cast<std::size_t>(x * c.input_components)];
    if (params.space == JCS_GRAYSCALE) {
      p[0] = g;
    } else if (params.space == JCS_CMYK) {
      p[0] = 255 - r, p[1] = 255 - g, p[2] = 255 - b, p[3] = 255;
    } else {
      p[0] = r, p[1] = g, p[2] = b;
    }
  }
  while (c.next_scanline < c.image_height) {
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&c, rows, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::string bytes(reinterpret_cast<char*>(out), size);
  std::free(out);
  return bytes;
}

// A JPEG whose frame header (SOF) names w x h pixels: a real picture with its size patched.
inline std::string JpegClaiming(unsigned w, unsigned h) {
  JpegParams params;
  std::string jpeg = MakeJpeg(params);
  for (std::size_t i = 2; i + 9 < jpeg.size(); ++i) {
    const unsigned char m = static_cast<unsigned char>(jpeg[i + 1]);
    if (static_cast<unsigned char>(jpeg[i]) == 0xFF && (m == 0xC0 || m == 0xC2)) {
      jpeg[i + 5] = static_cast<char>((h >> 8) & 0xFF);
      jpeg[i + 6] = static_cast<char>(h & 0xFF);
      jpeg[i + 7] = static_cast<char>((w >> 8) & 0xFF);
      jpeg[i + 8] = static_cast<char>(w & 0xFF);
      break;
    }
  }
  return jpeg;
}

}  // namespace test
}  // namespace ui
}  // namespace zk
