/*
 * LayoutTree places a control tree in one recursive pass, and Place and Flow call each other to do
 * it. Place gives a control its rectangle and empties the whole subtree of each hidden child. It
 * then puts each visible floating child at its FloatPos offsets from that rectangle. Last, it
 * splits the inner rectangle among the visible flow children by kind: Flow for vertical and
 * horizontal layouts, the same rectangle for every tab page, and the whole inner rectangle for
 * plain controls. Flow first subtracts fixed sizes, paddings and gaps, then shares the rest
 * equally among the children without a fixed size.
 */
#include "ui/Layout.h"

#include <algorithm>
#include <vector>

namespace zk {
namespace ui {

namespace {

// Empties the rectangle of c and of every descendant, whatever their own visibility, so nothing
// under a hidden control keeps an old position.
void ClearTree(Control& c) {
  c.SetPosFromLayout(Rect{});
  for (auto& child : c.Children()) ClearTree(*child);
}

// Declared ahead because Flow places each child through Place, and Place calls Flow.
void Place(Control& c, const Rect& r);

// Lays the flow children along one axis. `vertical` picks the axis; the cross axis takes the fixed
// size or the whole inner extent.
void Flow(Control& c, const Rect& inner, bool vertical) {
  std::vector<Control*> flow;
  for (auto& child : c.Children()) {
    if (child->IsVisible() && !child->IsFloat()) flow.push_back(child.get());
  }
  if (flow.empty()) return;
  auto mainFixed = [&](Control* k) { return vertical ? k->FixedHeight() : k->FixedWidth(); };
  auto mainMin = [&](Control* k) { return vertical ? k->MinHeight() : k->MinWidth(); };
  auto mainPad = [&](Control* k) {
    const Rect& p = k->Padding();
    return vertical ? p.top + p.bottom : p.left + p.right;
  };
  const int extent = vertical ? inner.Height() : inner.Width();
  // One gap between each pair of neighbours; flow is known to be non-empty here, so size() - 1
  // cannot wrap.
  int used = c.ChildPadding() * static_cast<int>(flow.size() - 1);
  int autoCount = 0;
  for (Control* k : flow) {
    used += mainPad(k);
    if (mainFixed(k) > 0) {
      used += mainFixed(k);
    } else {
      ++autoCount;
    }
  }
  // Example: extent 101, gap 4, three children with no padding, one fixed at 30: used = 8 + 30 =
  // 38, remain 63, share 31, extra 1, so the auto children get 31 and 32.
  const int remain = std::max(0, extent - used);
  const int share = autoCount ? remain / autoCount : 0;
  int extra = autoCount ? remain - share * autoCount : 0;  // leftover pixels go to the last stretched child

  int cursor = vertical ? inner.top : inner.left;
  int autoSeen = 0;
  for (Control* k : flow) {
    const Rect& p = k->Padding();
    int size = mainFixed(k);
    if (size <= 0) {
      ++autoSeen;
      size = share + (autoSeen == autoCount ? extra : 0);
      // Raising to the minimum can push the total past the extent; nothing else shrinks to make
      // room, so the children can run past the inner rectangle.
      size = std::max(size, mainMin(k));
    }
    Rect r;
    if (vertical) {
      int avail = inner.Width() - p.left - p.right;
      // On the cross axis a child takes its fixed size, or else the available span (never below 0)
      // raised to its minimum.
      int w = k->FixedWidth() > 0 ? k->FixedWidth() : std::max(std::max(avail, 0), k->MinWidth());
      int x = inner.left + p.left;
      if (c.ChildAlign() == Align::kCenter) x = inner.left + p.left + (avail - w) / 2;
      if (c.ChildAlign() == Align::kRight) x = inner.right - p.right - w;
      // Padding is laid out before and after each child along the main axis, and the gap follows
      // the trailing padding.
      cursor += p.top;
      r = Rect{x, cursor, x + w, cursor + size};
      cursor += size + p.bottom + c.ChildPadding();
    } else {
      int avail = inner.Height() - p.top - p.bottom;
      int h = k->FixedHeight() > 0 ? k->FixedHeight() : std::max(std::max(avail, 0), k->MinHeight());
      int y = inner.top + p.top;
      if (c.ChildVAlign() == VAlign::kCenter) y = inner.top + p.top + (avail - h) / 2;
      if (c.ChildVAlign() == VAlign::kBottom) y = inner.bottom - p.bottom - h;
      cursor += p.left;
      r = Rect{cursor, y, cursor + size, y + h};
      cursor += size + p.right + c.ChildPadding();
    }
    Place(*k, r);
  }
}

void Place(Control& c, const Rect& r) {
  c.SetPosFromLayout(r);
  const Rect inner = r.Deflate(c.Inset());
  for (auto& child : c.Children()) {
    // Hidden children are emptied on every pass, so one shown earlier loses its old rectangle.
    if (!child->IsVisible()) ClearTree(*child);
  }
  for (auto& child : c.Children()) {
    if (child->IsVisible() && child->IsFloat()) {
      const Rect& p = child->FloatPos();
      // Floating children are measured from the outer rectangle r, so the inset and their own
      // padding do not move them.
      Place(*child, Rect{r.left + p.left, r.top + p.top, r.left + p.right, r.top + p.bottom});
    }
  }
  switch (c.Kind()) {
    case ControlKind::kVerticalLayout:
      Flow(c, inner, true);
      break;
    case ControlKind::kHorizontalLayout:
      Flow(c, inner, false);
      break;
    case ControlKind::kTabLayout:
      // Every visible page gets the same rectangle; only visibility decides which page is seen,
      // and two visible pages overlap.
      for (auto& child : c.Children()) {
        if (child->IsVisible() && !child->IsFloat()) {
          Place(*child, inner.Deflate(child->Padding()));
        }
      }
      break;
    default:
      // A plain control's children (not produced by the skin reader) fill its inner rectangle.
      for (auto& child : c.Children()) {
        if (child->IsVisible() && !child->IsFloat()) Place(*child, inner);
      }
      break;
  }
}

}  // namespace

void LayoutTree(Control& root, const Rect& client) {
  // A hidden root and all its descendants get empty rectangles, and nothing is placed.
  if (!root.IsVisible()) {
    ClearTree(root);
    return;
  }
  Place(root, client);
}

}  // namespace ui
}  // namespace zk
