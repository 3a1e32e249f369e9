// Plain geometry and colour values of the toolkit. Coordinates are logical pixels of the window's
// client area (origin top-left); the host scales them by the monitor's factor when it paints.
#pragma once

#include <algorithm>
#include <cstdint>

namespace zk {
namespace ui {

struct Rect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;

  int Width() const { return right - left; }
  int Height() const { return bottom - top; }
  bool Empty() const { return right <= left || bottom <= top; }
  bool Contains(int x, int y) const { return x >= left && x < right && y >= top && y < bottom; }
  Rect Intersect(const Rect& o) const {
    Rect r{std::max(left, o.left), std::max(top, o.top), std::min(right, o.right), std::min(bottom, o.bottom)};
    if (r.Empty()) return Rect{};
    return r;
  }
  Rect Deflate(const Rect& by) const {
    Rect r{left + by.left, top + by.top, right - by.right, bottom - by.bottom};
    if (r.right < r.left) r.right = r.left;
    if (r.bottom < r.top) r.bottom = r.top;
    return r;
  }
  bool operator==(const Rect& o) const {
    return left == o.left && top == o.top && right == o.right && bottom == o.bottom;
  }
  bool operator!=(const Rect& o) const { return !(*this == o); }
};

struct Size {
  int cx = 0;
  int cy = 0;
  bool operator==(const Size& o) const { return cx == o.cx && cy == o.cy; }
};

// 0xAARRGGBB. Alpha 0 means "no colour" for optional colours.
using Color = std::uint32_t;

}  // namespace ui
}  // namespace zk
