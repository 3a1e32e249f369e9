// Small helpers for the toolkit tests: skin packages from folders or from inline XML, and PNG
// pictures made on the fly.
#pragma once

#include <cairo.h>

#include <dirent.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "ui/SkinArchive.h"

namespace zk {
namespace ui {
namespace test {

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void AddFolder(SkinArchive& a, const std::string& root, const std::string& rel) {
  DIR* d = opendir((root + "/" + rel).c_str());
  if (!d) return;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string r = rel.empty() ? name : rel + "/" + name;
    struct stat st {};
    if (stat((root + "/" + r).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      AddFolder(a, root, r);
    } else {
      a.Add(r, ReadAll(root + "/" + r));
    }
  }
  closedir(d);
}

// The skin shipped with the program (resources/skin), read from the source tree.
inline std::shared_ptr<SkinArchive> ShippedSkin() {
  auto a = std::make_shared<SkinArchive>();
  AddFolder(*a, std::string(ZK_SOURCE_DIR) + "/resources/skin", "");
  return a;
}

// A solid w x h PNG of colour 0xAARRGGBB.
inline std::string MakePng(int w, int h, unsigned color) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgba(cr, ((color >> 16) & 0xFF) / 255.0, ((color >> 8) & 0xFF) / 255.0, (color & 0xFF) / 255.0,
                        ((color >> 24) & 0xFF) / 255.0);
  cairo_paint(cr);
  cairo_destroy(cr);
  std::string out;
  cairo_surface_write_to_png_stream(
      s,
      [](void* closure, const unsigned char* data, unsigned int length) {
        static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
        return CAIRO_STATUS_SUCCESS;
      },
      &out);
  cairo_surface_destroy(s);
  return out;
}

}  // namespace test
}  // namespace ui
}  // namespace zk
