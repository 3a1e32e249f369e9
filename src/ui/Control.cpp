/*
 * The control tree and its setters. Each setter stores its value and asks the attached window for
 * a repaint or a new layout; with no window attached, nothing is requested. Add links a child
 * under its parent and spreads the parent's window pointer through the child's subtree. Visibility
 * and enablement are read up the parent chain. Options that share a group unselect each other
 * across the whole window tree. A tab layout picks its page by toggling the visibility of its
 * children.
 */
#include "ui/Control.h"

#include <algorithm>
#include <functional>

#include "base/TextConvert.h"
#include "ui/SkinWindow.h"

namespace zk {
namespace ui {

// The return after the switch covers values outside the enum.
const char* KindName(ControlKind kind) {
  switch (kind) {
    case ControlKind::kControl: return "Control";
    case ControlKind::kVerticalLayout: return "VerticalLayout";
    case ControlKind::kHorizontalLayout: return "HorizontalLayout";
    case ControlKind::kTabLayout: return "TabLayout";
    case ControlKind::kLabel: return "Label";
    case ControlKind::kText: return "Text";
    case ControlKind::kButton: return "Button";
    case ControlKind::kCheckBox: return "CheckBox";
    case ControlKind::kOption: return "Option";
    case ControlKind::kProgress: return "Progress";
    case ControlKind::kEdit: return "Edit";
  }
  return "Control";
}

Control::Control(ControlKind kind) : kind_(kind) {}
Control::~Control() = default;

bool Control::IsLayout() const {
  return kind_ == ControlKind::kVerticalLayout || kind_ == ControlKind::kHorizontalLayout ||
         kind_ == ControlKind::kTabLayout;
}
bool Control::HasText() const {
  return kind_ == ControlKind::kLabel || kind_ == ControlKind::kText || IsButtonLike() || kind_ == ControlKind::kEdit;
}
bool Control::IsButtonLike() const {
  return kind_ == ControlKind::kButton || IsCheckable();
}
bool Control::IsCheckable() const { return kind_ == ControlKind::kCheckBox || kind_ == ControlKind::kOption; }
bool Control::TakesMouse() const { return IsButtonLike() || kind_ == ControlKind::kEdit; }
bool Control::IsFocusable() const { return TakesMouse() && IsShownInTree() && IsEnabledInTree(); }

// The parent's window pointer, null included, is copied through the whole new subtree, so controls
// built before attaching report their repaints to this window.
Control* Control::Add(std::unique_ptr<Control> child) {
  child->parent_ = this;
  child->AttachWindow(window_);
  children_.push_back(std::move(child));
  NeedLayout();
  return children_.back().get();
}

// Searches depth-first in pre-order and the first match wins: with duplicate names, a parent beats
// its children and an earlier sibling beats a later one. An empty name matches nothing, not even
// the unnamed controls.
Control* Control::Find(const std::string& name) {
  if (name.empty()) return nullptr;
  if (name_ == name) return this;
  for (auto& c : children_) {
    if (Control* hit = c->Find(name)) return hit;
  }
  return nullptr;
}

void Control::AttachWindow(SkinWindow* window) {
  window_ = window;
  for (auto& c : children_) c->AttachWindow(window);
}

void Control::Invalidate() {
  if (window_) window_->Invalidate();
}
void Control::NeedLayout() {
  if (window_) window_->NeedLayout();
}

void Control::SetFixedWidth(int w) {
  if (w == width_) return;
  width_ = w;
  NeedLayout();
}
void Control::SetFixedHeight(int h) {
  if (h == height_) return;
  height_ = h;
  NeedLayout();
}
void Control::SetPadding(const Rect& r) {
  padding_ = r;
  NeedLayout();
}
void Control::SetInset(const Rect& r) {
  inset_ = r;
  NeedLayout();
}
void Control::SetFloat(bool f) {
  float_ = f;
  NeedLayout();
}
void Control::SetFloatPos(const Rect& r) {
  floatPos_ = r;
  NeedLayout();
}
void Control::SetChildPadding(int p) {
  childPadding_ = p;
  NeedLayout();
}

// Only the change to hidden passes the control to the window's ForgetControl; showing it again
// only asks for a layout.
void Control::SetVisible(bool v) {
  if (v == visible_) return;
  visible_ = v;
  if (!v && window_) window_->ForgetControl(this);
  NeedLayout();
}
void Control::SetEnabled(bool e) {
  if (e == enabled_) return;
  enabled_ = e;
  if (!e && window_) window_->ForgetControl(this);
  Invalidate();
}
// One hidden ancestor hides the whole chain. For example, a button on an unselected tab page
// returns false although its own flag is true.
bool Control::IsShownInTree() const {
  for (const Control* c = this; c; c = c->parent_) {
    if (!c->visible_) return false;
  }
  return true;
}
bool Control::IsEnabledInTree() const {
  for (const Control* c = this; c; c = c->parent_) {
    if (!c->enabled_) return false;
  }
  return true;
}

void Control::SetBkColor(Color c) {
  bkColor_ = c;
  Invalidate();
}
void Control::SetBkImage(const std::string& picture) {
  bkImage_ = picture;
  Invalidate();
}
void Control::SetBorderColor(Color c) {
  borderColor_ = c;
  Invalidate();
}
void Control::SetFocusBorderColor(Color c) {
  focusBorderColor_ = c;
  Invalidate();
}
// A negative size is stored as 0.
void Control::SetBorderSize(int s) {
  borderSize_ = std::max(0, s);
  Invalidate();
}
void Control::SetRound(Size r) {
  round_ = r;
  Invalidate();
}

bool Control::HasCustomAttribute(const std::string& name) const { return custom_.count(name) != 0; }
std::string Control::GetCustomAttribute(const std::string& name) const {
  auto it = custom_.find(name);
  return it == custom_.end() ? std::string() : it->second;
}
// Overwrites any earlier value under the same name.
void Control::SetCustomAttribute(const std::string& name, const std::string& value) { custom_[name] = value; }

std::wstring Control::GetTextW() const { return Utf8ToWide(text_); }
// Equal text returns early, so an unchanged caption costs no repaint.
void Control::SetText(const std::string& utf8) {
  if (utf8 == text_) return;
  text_ = utf8;
  Invalidate();
}
void Control::SetText(const std::wstring& text) { SetText(WideToUtf8(text)); }
void Control::SetFont(int id) {
  font_ = id;
  Invalidate();
}
void Control::SetTextColor(Color c) {
  textColor_ = c;
  Invalidate();
}
void Control::SetTextAlign(Align a) {
  align_ = a;
  Invalidate();
}
void Control::SetTextVAlign(VAlign a) {
  valign_ = a;
  Invalidate();
}
void Control::SetShowHtml(bool on) {
  showHtml_ = on;
  Invalidate();
}
void Control::SetStateImage(ImageState s, const std::string& picture) {
  stateImages_[static_cast<int>(s)] = picture;
  Invalidate();
}

void Control::SetImageDest(const Rect& r) {
  imageDest_ = r;
  Invalidate();
}

// Only check boxes and options take a selection; other kinds ignore the call. The early return on
// an unchanged value also ends the recursion when the walk reaches options that are already
// unselected.
void Control::Selected(bool selected, bool notify) {
  if (!IsCheckable() || selected == selected_) return;
  selected_ = selected;
  Invalidate();
  // Runs only for an option with a non-empty group, attached to a window that has a root. The walk
  // covers the whole window tree, not just the siblings. Each member it unselects calls
  // Selected(false, notify) and so sends its own "selectchanged" before this control does.
  if (selected && kind_ == ControlKind::kOption && !group_.empty() && window_ && window_->Root()) {
    // Unselect the other members of the group, wherever they are in the window.
    std::function<void(Control*)> walk = [&](Control* c) {
      if (c != this && c->kind_ == ControlKind::kOption && c->group_ == group_ && c->selected_) {
        c->Selected(false, notify);
      }
      for (auto& child : c->children_) walk(child.get());
    };
    walk(window_->Root());
  }
  // This control's notification goes out last, after those of the group members it unselected.
  if (notify && window_) window_->SendNotify(this, "selectchanged");
}

// Reversed bounds are swapped, so SetRange(100, 0) gives [0, 100]. The current value is then
// clamped again through SetValue, for example 150 becomes 100.
void Control::SetRange(int min, int max) {
  if (max < min) std::swap(min, max);
  min_ = min;
  max_ = max;
  SetValue(value_);
  Invalidate();
}
// Clamps first, so SetValue(-5) on [0, 100] stores 0; an unchanged result skips the repaint.
void Control::SetValue(int v) {
  v = std::min(std::max(v, min_), max_);
  if (v == value_) return;
  value_ = v;
  Invalidate();
}
void Control::SetForeImage(const std::string& picture) {
  foreImage_ = picture;
  Invalidate();
}

void Control::SetReadOnly(bool r) {
  readOnly_ = r;
  Invalidate();
}

// Works only for a tab layout with index inside [0, child count). Every other page is hidden
// through SetVisible and so also reaches ForgetControl. Calling it again with the current page
// still marks the layout.
bool Control::SelectItem(int index) {
  if (kind_ != ControlKind::kTabLayout || index < 0 || index >= static_cast<int>(children_.size())) return false;
  curSel_ = index;
  for (int i = 0; i < static_cast<int>(children_.size()); ++i) children_[i]->SetVisible(i == index);
  NeedLayout();
  return true;
}

}  // namespace ui
}  // namespace zk
