// The skin's controls as ATK objects, so that screen readers reach them through AT-SPI.
//
// The host draws the whole window onto one drawing area; NewAccessibleSkinArea makes that area
// with an accessible whose children are the controls' objects (the model of Accessible.h): role,
// name, states, screen extents, the "click" action of button-like controls, the value of progress
// bars, and grab_focus, which moves the window's keyboard focus. Changes (a page switch, the banner's
// dots, the checked box, the focus, a caption, the bar's value) are announced with ATK's signals
// from an idle call after the host is asked to repaint.
//
// Nothing is built until assistive technology asks for the area's accessible: without one the
// calls here cost a pointer test.
//
// Threads: window thread only.
#pragma once

#include <gtk/gtk.h>

namespace zk {
namespace ui {

class SkinWindow;

// A drawing area for `skin` (which must outlive the area or be detached first).
GtkWidget* NewAccessibleSkinArea(SkinWindow& skin);
// The skin changed; its objects are compared and changes announced soon.
void AccessibleSkinChanged(GtkWidget* area);
// The skin goes away before the area: the objects become defunct.
void DetachAccessibleSkin(GtkWidget* area);

}  // namespace ui
}  // namespace zk
