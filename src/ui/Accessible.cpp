/*
 * Maps the skin window's control tree onto an accessibility view. It decides which controls are
 * exposed and gives each one a role, name, states, value and default action. Controls that are not
 * exposed are flattened away: AccessibleChildren lifts their visible descendants into the nearest
 * exposed ancestor, and AccessibleParent climbs past them. The root control stands for the window
 * itself, so it is never reported as a parent.
 */
#include "ui/Accessible.h"

#include "ui/Markup.h"
#include "ui/SkinWindow.h"

namespace zk {
namespace ui {

// Interactive kinds are always exposed. Labels and text are exposed only when they have a name.
// Layouts are exposed only when they are named and have children. Plain controls are never
// exposed.
bool IsAccessibleControl(const Control& c) {
  switch (c.Kind()) {
    case ControlKind::kButton:
    case ControlKind::kCheckBox:
    case ControlKind::kOption:
    case ControlKind::kEdit:
    case ControlKind::kProgress:
      return true;
    case ControlKind::kLabel:
    case ControlKind::kText:
      return !AccessibleNameOf(c).empty();
    case ControlKind::kVerticalLayout:
    case ControlKind::kHorizontalLayout:
    case ControlKind::kTabLayout:
      return !c.Name().empty() && !c.Children().empty();
    case ControlKind::kControl:
      return false;
  }
  // This covers kind values that none of the cases above list.
  return false;
}

AccRole AccessibleRoleOf(const Control& c) {
  // An accessible role of "link" overrides whatever role the kind would give.
  if (c.AccessibleRole() == "link") return AccRole::kLink;
  switch (c.Kind()) {
    case ControlKind::kButton: return AccRole::kPushButton;
    case ControlKind::kCheckBox: return AccRole::kCheckBox;
    case ControlKind::kOption: return AccRole::kRadioButton;
    case ControlKind::kEdit: return AccRole::kTextEntry;
    case ControlKind::kProgress: return AccRole::kProgressBar;
    case ControlKind::kLabel:
    case ControlKind::kText: return AccRole::kLabel;
    default: return AccRole::kPanel;
  }
}

std::string AccessibleNameOf(const Control& c) {
  // An edit control with a tooltip is named by the tooltip. Otherwise the caption is used, with
  // markup stripped when ShowHtml is set. A caption such as "  \n" falls back to the tooltip.
  if (c.Kind() == ControlKind::kEdit && !c.Tooltip().empty()) return c.Tooltip();
  std::string caption = c.HasText() ? (c.ShowHtml() ? StripMarkup(c.GetText()) : c.GetText()) : std::string();
  // A caption of blanks only says nothing.
  if (caption.find_first_not_of(" \t\r\n") == std::string::npos) caption.clear();
  return caption.empty() ? c.Tooltip() : caption;
}

AccStates AccessibleStatesOf(const SkinWindow& window, const Control& c) {
  AccStates s;
  s.enabled = c.IsEnabledInTree();
  s.showing = c.IsShownInTree();
  s.focusable = c.IsFocusable();
  s.focused = window.Focused() == &c;
  s.checkable = c.IsCheckable();
  // Checked is never reported for a control that is not checkable.
  s.checked = c.IsCheckable() && c.IsSelected();
  s.editable = c.Kind() == ControlKind::kEdit && !c.IsReadOnly();
  return s;
}

namespace {

// Hidden children are skipped together with their whole subtree. An exposed child is added without
// looking inside it. Any other child is searched for exposed descendants.
void Collect(const Control& c, std::vector<Control*>& out) {
  for (const auto& child : c.Children()) {
    if (!child->IsShownInTree()) continue;
    if (IsAccessibleControl(*child))
      out.push_back(child.get());
    else
      Collect(*child, out);
  }
}

}  // namespace

std::vector<Control*> AccessibleChildren(const SkinWindow& window, const Control* c) {
  std::vector<Control*> out;
  const Control* from = c ? c : window.Root();
  if (!from) return out;
  // The root itself is the window: it stands for its children even when it is a named layout.
  Collect(*from, out);
  return out;
}

Control* AccessibleParent(const Control& c) {
  for (Control* p = c.Parent(); p; p = p->Parent()) {
    // Reaching the root ends the search, even if the root itself would be exposed.
    if (!p->Parent()) return nullptr;  // the root is the window
    if (IsAccessibleControl(*p)) return p;
  }
  return nullptr;
}

int AccessibleValueOf(const SkinWindow& window, const Control& c) {
  // A right-to-left window mirrors the value within its range. For example, with Min 0, Max 100
  // and Value 30, the reported value is 70.
  if (window.Attrs().rtl) return c.Max() - (c.Value() - c.Min());
  return c.Value();
}

const char* AccessibleActionOf(const Control& c) { return c.IsButtonLike() ? "click" : ""; }

// Refuses controls that are not button-like, hidden, or disabled anywhere in their tree. Focus
// moves to the control before activation, but only when the control can take focus.
bool DoAccessibleAction(SkinWindow& window, Control& c) {
  if (!c.IsButtonLike() || !c.IsShownInTree() || !c.IsEnabledInTree()) return false;
  if (c.IsFocusable()) window.SetFocus(&c);
  window.Activate(&c);
  return true;
}

}  // namespace ui
}  // namespace zk
