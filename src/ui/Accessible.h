// What assistive technology learns about a skinned window: which controls stand as objects of their
// own, their roles, names, states and values. No toolkit here: the GTK host turns this model into
// ATK objects (GtkAccessible.h), and tests read it headless.
//
// The accessible tree follows the control tree with the anonymous layouts and decorations left
// out: a control is an object of its own when it is a button, check box, option, edit, progress
// bar, label or text with a name, or a named layout with children (a panel). The children of any
// other control are lifted to the nearest object above. Hidden controls (and tab pages not shown)
// are left out with everything below them.
//
// Threads: window thread only, like the controls.
#pragma once

#include <string>
#include <vector>

#include "ui/Control.h"

namespace zk {
namespace ui {

class SkinWindow;

enum class AccRole { kPanel, kPushButton, kCheckBox, kRadioButton, kLink, kLabel, kProgressBar, kTextEntry };

struct AccStates {
  bool enabled = false;    // enabled together with every ancestor
  bool showing = false;    // shown together with every ancestor
  bool focusable = false;
  bool focused = false;    // the window's keyboard focus is on the control
  bool checkable = false;
  bool checked = false;
  bool editable = false;   // an edit that is not read-only

  bool operator==(const AccStates& o) const {
    return enabled == o.enabled && showing == o.showing && focusable == o.focusable && focused == o.focused &&
           checkable == o.checkable && checked == o.checked && editable == o.editable;
  }
  bool operator!=(const AccStates& o) const { return !(*this == o); }
};

// Whether c is an object of its own (see above). Does not look at visibility.
bool IsAccessibleControl(const Control& c);
AccRole AccessibleRoleOf(const Control& c);
// The caption without its markup, else the tooltip; for an edit the tooltip first (its text is its value).
std::string AccessibleNameOf(const Control& c);
AccStates AccessibleStatesOf(const SkinWindow& window, const Control& c);
// The objects directly below c (the window's root when c is null), in tree order.
std::vector<Control*> AccessibleChildren(const SkinWindow& window, const Control* c);
// The nearest object above c; null when that is the window itself.
Control* AccessibleParent(const Control& c);
// A progress bar's value as the user sees it: a mirrored window fills the bar from the right, so
// the control's value is read from the other end there.
int AccessibleValueOf(const SkinWindow& window, const Control& c);
// The action of a button-like control ("click"); empty for the others.
const char* AccessibleActionOf(const Control& c);
// Runs the control's action as a click of the mouse would: focus, then the click. False when the
// control has no action or is hidden or disabled.
bool DoAccessibleAction(SkinWindow& window, Control& c);

}  // namespace ui
}  // namespace zk
