// One control of a skinned window. A control is a rectangle in the window's control tree; its kind
// decides which attributes apply and how it reacts to input (docs/skin-format.md lists them).
//
// Threads: controls belong to the window thread. Every setter marks the window for repaint (and for
// layout when the geometry changes); nothing is drawn until the host paints.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ui/Geometry.h"

namespace zk {
namespace ui {

class SkinWindow;

enum class ControlKind {
  kControl,
  kVerticalLayout,
  kHorizontalLayout,
  kTabLayout,
  kLabel,
  kText,
  kButton,
  kCheckBox,
  kOption,
  kProgress,
  kEdit,
};

enum class Align { kLeft, kCenter, kRight };
enum class VAlign { kTop, kCenter, kBottom };

const char* KindName(ControlKind kind);  // the XML element name

class Control {
 public:
  explicit Control(ControlKind kind);
  ~Control();
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  ControlKind Kind() const { return kind_; }
  bool IsLayout() const;
  bool HasText() const;        // label, text, button, check box, option, edit
  bool IsButtonLike() const;   // button, check box, option
  bool IsCheckable() const;    // check box, option
  bool IsFocusable() const;    // button, check box, option, edit; and visible and enabled up the tree
  bool TakesMouse() const;     // button, check box, option, edit

  // --- tree
  const std::string& Name() const { return name_; }
  void SetName(const std::string& name) { name_ = name; }
  Control* Parent() const { return parent_; }
  const std::vector<std::unique_ptr<Control>>& Children() const { return children_; }
  Control* Add(std::unique_ptr<Control> child);
  // Depth-first search of this control and its descendants. Null when absent.
  Control* Find(const std::string& name);
  SkinWindow* Window() const { return window_; }
  void AttachWindow(SkinWindow* window);  // this control and its subtree

  // --- geometry (logical pixels)
  int FixedWidth() const { return width_; }
  int FixedHeight() const { return height_; }
  void SetFixedWidth(int w);
  void SetFixedHeight(int h);
  int MinWidth() const { return minWidth_; }
  int MinHeight() const { return minHeight_; }
  void SetMinWidth(int w) { minWidth_ = w; }
  void SetMinHeight(int h) { minHeight_ = h; }
  const Rect& Padding() const { return padding_; }
  void SetPadding(const Rect& r);
  const Rect& Inset() const { return inset_; }
  void SetInset(const Rect& r);
  bool IsFloat() const { return float_; }
  void SetFloat(bool f);
  const Rect& FloatPos() const { return floatPos_; }
  void SetFloatPos(const Rect& r);
  int ChildPadding() const { return childPadding_; }
  void SetChildPadding(int p);
  Align ChildAlign() const { return childAlign_; }
  void SetChildAlign(Align a) { childAlign_ = a; }
  VAlign ChildVAlign() const { return childVAlign_; }
  void SetChildVAlign(VAlign a) { childVAlign_ = a; }
  // The rectangle from the last layout, in client coordinates; empty when hidden.
  const Rect& GetPos() const { return rect_; }
  void SetPosFromLayout(const Rect& r) { rect_ = r; }

  // --- state
  bool IsVisible() const { return visible_; }
  void SetVisible(bool v);
  bool IsEnabled() const { return enabled_; }
  void SetEnabled(bool e);
  // Visible and enabled together with every ancestor (tab pages that are not shown count as hidden).
  bool IsShownInTree() const;
  bool IsEnabledInTree() const;

  // --- look
  Color BkColor() const { return bkColor_; }
  void SetBkColor(Color c);
  const std::string& BkImage() const { return bkImage_; }
  // A name inside the skin package, or an absolute file path ("/...") read from disk when painted.
  void SetBkImage(const std::string& picture);
  Color BorderColor() const { return borderColor_; }
  void SetBorderColor(Color c);
  Color FocusBorderColor() const { return focusBorderColor_; }
  void SetFocusBorderColor(Color c);
  int BorderSize() const { return borderSize_; }
  void SetBorderSize(int s);
  Size Round() const { return round_; }
  void SetRound(Size r);

  // --- accessibility: the tooltip names a control that has no caption of its own (a picture
  // button, a check box whose text stands beside it); the role overrides the kind's own ("link").
  const std::string& Tooltip() const { return tooltip_; }
  void SetTooltip(const std::string& utf8) { tooltip_ = utf8; }
  const std::string& AccessibleRole() const { return accRole_; }
  void SetAccessibleRole(const std::string& role) { accRole_ = role; }

  // --- custom attributes (x-NAME in the skin)
  bool HasCustomAttribute(const std::string& name) const;
  std::string GetCustomAttribute(const std::string& name) const;  // empty when absent
  void SetCustomAttribute(const std::string& name, const std::string& value);

  // --- text (labels, texts, buttons, check boxes, options, edits)
  const std::string& GetText() const { return text_; }
  std::wstring GetTextW() const;
  void SetText(const std::string& utf8);
  void SetText(const std::wstring& text);
  int Font() const { return font_; }  // -1: the window's default font
  void SetFont(int id);
  Color TextColor() const { return textColor_; }
  void SetTextColor(Color c);
  Color DisabledTextColor() const { return disabledTextColor_; }
  void SetDisabledTextColor(Color c) { disabledTextColor_ = c; }
  Color HotTextColor() const { return hotTextColor_; }
  void SetHotTextColor(Color c) { hotTextColor_ = c; }
  Color PushedTextColor() const { return pushedTextColor_; }
  void SetPushedTextColor(Color c) { pushedTextColor_ = c; }
  Align TextAlign() const { return align_; }
  void SetTextAlign(Align a);
  VAlign TextVAlign() const { return valign_; }
  void SetTextVAlign(VAlign a);
  bool ShowHtml() const { return showHtml_; }
  void SetShowHtml(bool on);
  bool Ellipsis() const { return ellipsis_; }
  void SetEllipsis(bool on) { ellipsis_ = on; }

  // --- button pictures; an empty state falls back to the normal picture
  enum class ImageState { kNormal, kHot, kPushed, kDisabled, kSelected, kSelectedHot };
  const std::string& StateImage(ImageState s) const { return stateImages_[static_cast<int>(s)]; }
  void SetStateImage(ImageState s, const std::string& picture);
  // Where the state pictures go, relative to the control's top-left; empty = the whole control.
  const Rect& ImageDest() const { return imageDest_; }
  void SetImageDest(const Rect& r);

  // --- check boxes and options
  bool IsSelected() const { return selected_; }
  // Changes the selection; with `notify` a change sends "selectchanged" (to every option of the
  // group that changes too). Selecting an option unselects the other options of its group.
  void Selected(bool selected, bool notify = true);
  const std::string& Group() const { return group_; }
  void SetGroup(const std::string& g) { group_ = g; }

  // --- progress
  int Min() const { return min_; }
  int Max() const { return max_; }
  int Value() const { return value_; }
  void SetRange(int min, int max);
  void SetValue(int v);  // clamped into [min, max]
  const std::string& ForeImage() const { return foreImage_; }
  void SetForeImage(const std::string& picture);

  // --- edit
  bool IsReadOnly() const { return readOnly_; }
  void SetReadOnly(bool r);
  int MaxChar() const { return maxChar_; }
  void SetMaxChar(int n) { maxChar_ = n; }

  // --- tab layout
  int CurSel() const { return curSel_; }
  // Shows page `index` (hides the others). False when out of range.
  bool SelectItem(int index);

 private:
  void Invalidate();
  void NeedLayout();

  ControlKind kind_;
  std::string name_;
  Control* parent_ = nullptr;
  SkinWindow* window_ = nullptr;
  std::vector<std::unique_ptr<Control>> children_;

  int width_ = 0, height_ = 0, minWidth_ = 0, minHeight_ = 0;
  Rect padding_, inset_, floatPos_, rect_;
  bool float_ = false;
  int childPadding_ = 0;
  Align childAlign_ = Align::kLeft;
  VAlign childVAlign_ = VAlign::kTop;

  bool visible_ = true, enabled_ = true;

  Color bkColor_ = 0, borderColor_ = 0, focusBorderColor_ = 0;
  std::string bkImage_;
  int borderSize_ = 0;
  Size round_;

  std::map<std::string, std::string> custom_;
  std::string tooltip_;
  std::string accRole_;

  std::string text_;
  int font_ = -1;
  Color textColor_ = 0xFF000000u, disabledTextColor_ = 0xFFA0A0A0u, hotTextColor_ = 0, pushedTextColor_ = 0;
  Align align_ = Align::kLeft;
  VAlign valign_ = VAlign::kCenter;
  bool showHtml_ = false, ellipsis_ = false;

  std::string stateImages_[6];
  Rect imageDest_;

  bool selected_ = false;
  std::string group_;

  int min_ = 0, max_ = 100, value_ = 0;
  std::string foreImage_;

  bool readOnly_ = false;
  int maxChar_ = 255;

  int curSel_ = 0;
};

}  // namespace ui
}  // namespace zk
