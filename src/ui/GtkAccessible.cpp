// ATK objects for the skin's controls (see GtkAccessible.h). Four object types: a plain control
// (component: extents and focus), a button-like control (plus the "click" action), a progress bar
// (plus its value) and an edit box (plus its text). The area's accessible owns one object per control that was ever asked for.
#include "ui/GtkAccessible.h"

#include <gtk/gtk-a11y.h>

#include <map>
#include <string>
#include <vector>

#include "ui/Accessible.h"
#include "ui/SkinWindow.h"

namespace zk {
namespace ui {
namespace {

// Keys for the area widget's object data. kSkinKey holds the SkinWindow set by
// NewAccessibleSkinArea; kStateKey holds the AreaState once the accessible has initialized.
// Defunct clears both.
const char kSkinKey[] = "zk-accessible-skin";
const char kStateKey[] = "zk-accessible-state";

struct AreaState;

// What one control's object knows; the last reported values are compared on the next refresh.
struct ControlData {
  Control* control = nullptr;  // null once the skin is gone (the object is then defunct)
  AreaState* area = nullptr;   // null once the area's accessible is gone
  std::string name;            // the text get_name returned last
  // Each Known flag is set the first time a client reads that property. Refresh compares and
  // announces only the properties that were read, so no change is announced for a value no client
  // saw.
  bool nameKnown = false;
  AccStates states;
  bool statesKnown = false;
  int value = 0;
  bool valueKnown = false;
  std::string text;  // an edit's text as reported last
  bool textKnown = false;
  // The list returned by the last get_n_children; ref_child indexes into it.
  std::vector<Control*> children;
  bool childrenKnown = false;
};

// Created in the area accessible's instance init and deleted in its finalize.
struct AreaState {
  SkinWindow* skin = nullptr;  // null once detached
  GtkWidget* widget = nullptr;
  AtkObject* self = nullptr;
  // Filled lazily by ObjectFor. Entries are released only in AreaFinalize, so an object stays in
  // the map after its control is gone, marked defunct.
  std::map<Control*, AtkObject*> objects;  // one reference each
  std::vector<Control*> children;
  bool childrenKnown = false;
  // The skin's focused control as of the last Refresh while the widget had focus, else null. It
  // keeps a focus moved to a control without an object from being announced twice.
  Control* lastFocus = nullptr;
  // The pending idle source id, 0 when none; Schedule uses it to merge many changes into one
  // Refresh.
  guint idle = 0;
};

}  // namespace
}  // namespace ui
}  // namespace zk

using zk::ui::AreaState;
using zk::ui::ControlData;

// ---- GObject types (C linkage names, as GObject expects)

struct ZkSkinArea {
  GtkDrawingArea parent;
};
struct ZkSkinAreaClass {
  GtkDrawingAreaClass parent_class;
};

struct ZkSkinAreaAccessible {
  GtkWidgetAccessible parent;
  AreaState* state;
};
struct ZkSkinAreaAccessibleClass {
  GtkWidgetAccessibleClass parent_class;
};

struct ZkControlAccessible {
  AtkObject parent;
  // Allocated in the instance init and deleted in ControlFinalize.
  ControlData* data;
};
struct ZkControlAccessibleClass {
  AtkObjectClass parent_class;
};
struct ZkActionAccessible {
  ZkControlAccessible parent;
};
struct ZkActionAccessibleClass {
  ZkControlAccessibleClass parent_class;
};
struct ZkValueAccessible {
  ZkControlAccessible parent;
};
struct ZkValueAccessibleClass {
  ZkControlAccessibleClass parent_class;
};
struct ZkTextAccessible {
  ZkControlAccessible parent;
};
struct ZkTextAccessibleClass {
  ZkControlAccessibleClass parent_class;
};

static void zk_control_accessible_component_init(AtkComponentIface* iface);
static void zk_action_accessible_action_init(AtkActionIface* iface);
static void zk_value_accessible_value_init(AtkValueIface* iface);
static void zk_text_accessible_text_init(AtkTextIface* iface);

// The action, value and text types all derive from ZkControlAccessible, so DataOf works on an
// object of any of the four control types.
G_DEFINE_TYPE(ZkSkinAreaAccessible, zk_skin_area_accessible, GTK_TYPE_WIDGET_ACCESSIBLE)
G_DEFINE_TYPE(ZkSkinArea, zk_skin_area, GTK_TYPE_DRAWING_AREA)
G_DEFINE_TYPE_WITH_CODE(ZkControlAccessible, zk_control_accessible, ATK_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(ATK_TYPE_COMPONENT, zk_control_accessible_component_init))
G_DEFINE_TYPE_WITH_CODE(ZkActionAccessible, zk_action_accessible, zk_control_accessible_get_type(),
                        G_IMPLEMENT_INTERFACE(ATK_TYPE_ACTION, zk_action_accessible_action_init))
G_DEFINE_TYPE_WITH_CODE(ZkValueAccessible, zk_value_accessible, zk_control_accessible_get_type(),
                        G_IMPLEMENT_INTERFACE(ATK_TYPE_VALUE, zk_value_accessible_value_init))
G_DEFINE_TYPE_WITH_CODE(ZkTextAccessible, zk_text_accessible, zk_control_accessible_get_type(),
                        G_IMPLEMENT_INTERFACE(ATK_TYPE_TEXT, zk_text_accessible_text_init))

namespace zk {
namespace ui {
namespace {

// Valid only for objects of zk_control_accessible or a subtype, whose first member is
// ZkControlAccessible.
ControlData* DataOf(gpointer obj) { return reinterpret_cast<ZkControlAccessible*>(obj)->data; }

// The control behind obj while both the skin and the area are there; null for a defunct object.
Control* Live(gpointer obj) {
  ControlData* d = DataOf(obj);
  // The area is checked too because AreaFinalize nulls it while a client may still hold a
  // reference to the object.
  return d->control && d->area && d->area->skin ? d->control : nullptr;
}

AtkRole AtkRoleOf(AccRole role) {
  switch (role) {
    case AccRole::kPanel: return ATK_ROLE_PANEL;
    case AccRole::kPushButton: return ATK_ROLE_PUSH_BUTTON;
    case AccRole::kCheckBox: return ATK_ROLE_CHECK_BOX;
    case AccRole::kRadioButton: return ATK_ROLE_RADIO_BUTTON;
    case AccRole::kLink: return ATK_ROLE_LINK;
    case AccRole::kLabel: return ATK_ROLE_LABEL;
    case AccRole::kProgressBar: return ATK_ROLE_PROGRESS_BAR;
    case AccRole::kTextEntry: return ATK_ROLE_ENTRY;
  }
  // Reached only for values outside the enum.
  return ATK_ROLE_UNKNOWN;
}

// The control's states, with "focused" only while the window itself has the keyboard focus.
AccStates CurrentStates(const AreaState& area, const Control& c) {
  AccStates s = AccessibleStatesOf(*area.skin, c);
  // The skin may still record a focused control while another window is active; ATK sees it
  // focused only while the GTK widget has focus too.
  s.focused = s.focused && area.widget && gtk_widget_has_focus(area.widget);
  return s;
}

// Returns a borrowed pointer; the map holds the reference. The role picks the type first: a value
// object for a progress bar, a text object for an edit, an action object for any other control
// with a non-empty action, a plain one otherwise. The parent is set by recursing up
// AccessibleParent, which creates ancestor objects as needed. Top-level objects are parented to
// the area.
AtkObject* ObjectFor(AreaState& area, Control* c) {
  auto it = area.objects.find(c);
  if (it != area.objects.end()) return it->second;
  const AccRole role = AccessibleRoleOf(*c);
  GType type = zk_control_accessible_get_type();
  if (role == AccRole::kProgressBar)
    type = zk_value_accessible_get_type();
  else if (role == AccRole::kTextEntry)
    type = zk_text_accessible_get_type();
  else if (*AccessibleActionOf(*c))
    type = zk_action_accessible_get_type();
  AtkObject* obj = ATK_OBJECT(g_object_new(type, nullptr));
  ControlData* d = DataOf(obj);
  d->control = c;
  d->area = &area;
  // Stored in the map before the parent recursion, so the recursion, which only walks upward, can
  // never build this object a second time.
  area.objects[c] = obj;
  atk_object_set_role(obj, AtkRoleOf(role));
  Control* parent = AccessibleParent(*c);
  atk_object_set_parent(obj, parent ? ObjectFor(area, parent) : area.self);
  return obj;
}

// Compares the children below `owner` with those reported last and announces the difference.
bool RefreshChildren(AreaState& area, AtkObject* owner, const Control* c, std::vector<Control*>& known) {
  // Returns true and replaces `known` when the list differs.
  std::vector<Control*> now = AccessibleChildren(*area.skin, c);
  if (now == known) return false;
  const std::vector<Control*> before = known;
  known = now;
  auto contains = [](const std::vector<Control*>& v, Control* x) {
    for (Control* y : v)
      if (y == x) return true;
    return false;
  };
  // Removals use their old indexes from the end backwards, so each index is still correct once the
  // later ones are gone. Additions use their new indexes in ascending order. For example, [A,B,C]
  // to [A,D] removes C at 2, removes B at 1, then adds D at 1.
  for (size_t i = before.size(); i-- > 0;) {
    if (!contains(now, before[i]))
      g_signal_emit_by_name(owner, "children-changed::remove", static_cast<guint>(i), ObjectFor(area, before[i]));
  }
  for (size_t i = 0; i < now.size(); ++i) {
    if (!contains(before, now[i]))
      g_signal_emit_by_name(owner, "children-changed::add", static_cast<guint>(i), ObjectFor(area, now[i]));
  }
  return true;
}

void NotifyStates(AtkObject* obj, const AccStates& was, const AccStates& now) {
  // enabled and showing each map to two ATK states. focused is left out: Refresh announces the
  // focus itself after comparing every object.
  struct Bit {
    bool AccStates::*field;
    AtkStateType state;
  } const bits[] = {
      {&AccStates::enabled, ATK_STATE_ENABLED},   {&AccStates::enabled, ATK_STATE_SENSITIVE},
      {&AccStates::showing, ATK_STATE_SHOWING},   {&AccStates::showing, ATK_STATE_VISIBLE},
      {&AccStates::checked, ATK_STATE_CHECKED},   {&AccStates::focusable, ATK_STATE_FOCUSABLE},
      {&AccStates::editable, ATK_STATE_EDITABLE},
  };
  for (const Bit& b : bits)
    if (was.*b.field != now.*b.field) atk_object_notify_state_change(obj, b.state, now.*b.field);
}

gboolean Refresh(gpointer data) {
  auto* area = static_cast<AreaState*>(data);
  // Cleared first, so a change made while announcing can schedule the next Refresh.
  area->idle = 0;
  if (!area->skin) return G_SOURCE_REMOVE;
  // The area's own children are compared only after a client has read them once.
  bool pageChanged = area->childrenKnown && RefreshChildren(*area, area->self, nullptr, area->children);
  AtkObject* lostFocus = nullptr;
  AtkObject* gotFocus = nullptr;
  // Objects made while announcing are new: only those that existed before are compared.
  const std::map<Control*, AtkObject*> objects = area->objects;
  for (const auto& entry : objects) {
    Control* c = entry.first;
    AtkObject* obj = entry.second;
    ControlData* d = DataOf(obj);
    // Objects whose control is gone are skipped.
    if (!d->control) continue;
    if (d->childrenKnown) pageChanged = RefreshChildren(*area, obj, c, d->children) || pageChanged;
    const AccStates now = CurrentStates(*area, *c);
    if (d->statesKnown) {
      NotifyStates(obj, d->states, now);
      // When several objects lose or gain focus in one pass, only the last one in map order is
      // announced.
      if (d->states.focused && !now.focused) lostFocus = obj;
    }
    if (now.focused && !(d->statesKnown && d->states.focused)) gotFocus = obj;
    d->states = now;
    d->statesKnown = true;
    // Only compares; the new name is stored when ControlName is called.
    if (d->nameKnown && AccessibleNameOf(*c) != d->name) g_object_notify(G_OBJECT(obj), "accessible-name");
    if (d->valueKnown && AccessibleValueOf(*area->skin, *c) != d->value) {
      d->value = AccessibleValueOf(*area->skin, *c);
      g_object_notify(G_OBJECT(obj), "accessible-value");
    }
    // For example, a change from "ab" to "abc" is sent as text-remove(0, 2) followed by
    // text-insert(0, 3).
    if (d->textKnown && c->GetText() != d->text) {
      // Announced as the whole old text removed and the whole new text inserted (offsets in characters).
      const std::string before = d->text;
      d->text = c->GetText();
      const glong removed = g_utf8_strlen(before.c_str(), -1);
      const glong inserted = g_utf8_strlen(d->text.c_str(), -1);
      if (removed > 0) g_signal_emit_by_name(obj, "text-remove", 0, static_cast<gint>(removed), before.c_str());
      if (inserted > 0) g_signal_emit_by_name(obj, "text-insert", 0, static_cast<gint>(inserted), d->text.c_str());
    }
  }
  // A control that took the focus before anyone asked for its object is announced too.
  Control* focus = area->skin->Focused();
  const bool windowFocused = area->widget && gtk_widget_has_focus(area->widget);
  // Announced only when no object already gained the focus and this focus differs from the last
  // one seen, so a focus that stays put is announced once.
  if (focus && windowFocused && !gotFocus && focus != area->lastFocus && area->objects.count(focus) == 0 &&
      IsAccessibleControl(*focus)) {
    gotFocus = ObjectFor(*area, focus);
    // Its states are stored, so the next Refresh does not announce the same focus again.
    DataOf(gotFocus)->states = CurrentStates(*area, *focus);
    DataOf(gotFocus)->statesKnown = true;
  }
  // Cleared while the widget is unfocused, so focus coming back to the window is announced again.
  area->lastFocus = windowFocused ? focus : nullptr;
  if (lostFocus) atk_object_notify_state_change(lostFocus, ATK_STATE_FOCUSED, FALSE);
  if (gotFocus) {
    atk_object_notify_state_change(gotFocus, ATK_STATE_FOCUSED, TRUE);
  } else if (pageChanged && !focus && windowFocused) {
    // A new page without a focused control: the window itself is where the focus is.
    atk_object_notify_state_change(area->self, ATK_STATE_FOCUSED, TRUE);
  }
  return G_SOURCE_REMOVE;
}

void Schedule(AreaState* area) {
  // Does nothing after detach or while a refresh is already pending.
  if (area && area->skin && !area->idle) area->idle = g_idle_add(Refresh, area);
}

gboolean OnAreaFocusChange(GtkWidget*, GdkEvent*, gpointer data) {
  Schedule(static_cast<AreaState*>(data));
  // FALSE lets GTK's own focus handling go on.
  return FALSE;
}

// Idempotent through the skin check. It cancels the pending idle and nulls every control pointer,
// so each object answers as defunct. It also disconnects the widget handlers and clears the widget
// data, so later calls to AccessibleSkinChanged find no state. The objects stay in the map until
// AreaFinalize.
void Defunct(AreaState* area) {
  if (!area->skin) return;
  area->skin = nullptr;
  if (area->idle) g_source_remove(area->idle);
  area->idle = 0;
  for (const auto& entry : area->objects) {
    DataOf(entry.second)->control = nullptr;
    atk_object_notify_state_change(entry.second, ATK_STATE_DEFUNCT, TRUE);
  }
  if (area->widget) {
    g_signal_handlers_disconnect_by_data(area->widget, area);
    g_object_set_data(G_OBJECT(area->widget), kStateKey, nullptr);
    g_object_set_data(G_OBJECT(area->widget), kSkinKey, nullptr);
  }
}

void OnAreaDestroy(GtkWidget*, gpointer data) { Defunct(static_cast<AreaState*>(data)); }

}  // namespace
}  // namespace ui
}  // namespace zk

using namespace zk::ui;  // NOLINT: the GObject callbacks below are outside the namespace

// ---- the area's accessible

static void AreaInitialize(AtkObject* obj, gpointer data) {
  ATK_OBJECT_CLASS(zk_skin_area_accessible_parent_class)->initialize(obj, data);
  AreaState* area = reinterpret_cast<ZkSkinAreaAccessible*>(obj)->state;
  area->self = obj;
  area->widget = GTK_WIDGET(data);
  // Without a skin in the widget data (never set, or already detached), the accessible stays an
  // empty panel with no handlers connected.
  area->skin = static_cast<SkinWindow*>(g_object_get_data(G_OBJECT(data), kSkinKey));
  atk_object_set_role(obj, ATK_ROLE_PANEL);
  if (!area->skin) return;
  g_object_set_data(G_OBJECT(data), kStateKey, area);
  g_signal_connect(data, "destroy", G_CALLBACK(OnAreaDestroy), area);
  g_signal_connect(data, "focus-in-event", G_CALLBACK(OnAreaFocusChange), area);
  g_signal_connect(data, "focus-out-event", G_CALLBACK(OnAreaFocusChange), area);
}

static gint AreaNChildren(AtkObject* obj) {
  AreaState* area = reinterpret_cast<ZkSkinAreaAccessible*>(obj)->state;
  if (!area->skin) return 0;
  // Recomputed and stored on every call; AreaRefChild indexes the stored list.
  area->children = AccessibleChildren(*area->skin, nullptr);
  area->childrenKnown = true;
  return static_cast<gint>(area->children.size());
}

static AtkObject* AreaRefChild(AtkObject* obj, gint i) {
  AreaState* area = reinterpret_cast<ZkSkinAreaAccessible*>(obj)->state;
  // Refreshes the list first, so index i refers to the current tree.
  if (AreaNChildren(obj) <= i || i < 0) return nullptr;
  // ref_child returns a new reference, hence the ref on the borrowed map entry.
  return ATK_OBJECT(g_object_ref(ObjectFor(*area, area->children[static_cast<size_t>(i)])));
}

static void AreaFinalize(GObject* obj) {
  AreaState* area = reinterpret_cast<ZkSkinAreaAccessible*>(obj)->state;
  // Defunct runs first (a no-op if already detached). Then each object's area pointer is nulled,
  // so a client still holding it sees Live return null, before the map's references are dropped.
  Defunct(area);
  for (const auto& entry : area->objects) {
    DataOf(entry.second)->area = nullptr;
    g_object_unref(entry.second);
  }
  delete area;
  G_OBJECT_CLASS(zk_skin_area_accessible_parent_class)->finalize(obj);
}

static void zk_skin_area_accessible_class_init(ZkSkinAreaAccessibleClass* klass) {
  AtkObjectClass* atk = ATK_OBJECT_CLASS(klass);
  atk->initialize = AreaInitialize;
  atk->get_n_children = AreaNChildren;
  atk->ref_child = AreaRefChild;
  G_OBJECT_CLASS(klass)->finalize = AreaFinalize;
}

static void zk_skin_area_accessible_init(ZkSkinAreaAccessible* self) { self->state = new AreaState(); }

static void zk_skin_area_class_init(ZkSkinAreaClass* klass) {
  // Makes GTK create a ZkSkinAreaAccessible for every ZkSkinArea widget.
  gtk_widget_class_set_accessible_type(GTK_WIDGET_CLASS(klass), zk_skin_area_accessible_get_type());
}

static void zk_skin_area_init(ZkSkinArea*) {}

// ---- a control's object

static const gchar* ControlName(AtkObject* obj) {
  ControlData* d = DataOf(obj);
  Control* c = Live(obj);
  // A defunct object keeps answering with the last name it reported, or "" if it never reported
  // one.
  if (!c) return d->nameKnown ? d->name.c_str() : "";
  d->name = AccessibleNameOf(*c);
  d->nameKnown = true;
  // The pointer points into d->name and stays valid until the next call or finalize.
  return d->name.c_str();
}

static gint ControlNChildren(AtkObject* obj) {
  ControlData* d = DataOf(obj);
  Control* c = Live(obj);
  if (!c) return 0;
  d->children = AccessibleChildren(*d->area->skin, c);
  d->childrenKnown = true;
  return static_cast<gint>(d->children.size());
}

static AtkObject* ControlRefChild(AtkObject* obj, gint i) {
  if (ControlNChildren(obj) <= i || i < 0) return nullptr;
  ControlData* d = DataOf(obj);
  return ATK_OBJECT(g_object_ref(ObjectFor(*d->area, d->children[static_cast<size_t>(i)])));
}

static gint ControlIndexInParent(AtkObject* obj) {
  Control* c = Live(obj);
  if (!c) return -1;
  // Recomputed from the parent's current children; -1 once the control is no longer among them.
  std::vector<Control*> siblings = AccessibleChildren(*DataOf(obj)->area->skin, AccessibleParent(*c));
  for (size_t i = 0; i < siblings.size(); ++i)
    if (siblings[i] == c) return static_cast<gint>(i);
  return -1;
}

static AtkStateSet* ControlStates(AtkObject* obj) {
  AtkStateSet* set = atk_state_set_new();
  Control* c = Live(obj);
  if (!c) {
    atk_state_set_add_state(set, ATK_STATE_DEFUNCT);
    return set;
  }
  ControlData* d = DataOf(obj);
  // Also stored, so Refresh compares against what the client last saw.
  const AccStates s = CurrentStates(*d->area, *c);
  d->states = s;
  d->statesKnown = true;
  auto add = [set](bool on, AtkStateType t) {
    if (on) atk_state_set_add_state(set, t);
  };
  add(s.enabled, ATK_STATE_ENABLED);
  add(s.enabled, ATK_STATE_SENSITIVE);
  add(s.showing, ATK_STATE_VISIBLE);
  add(s.showing, ATK_STATE_SHOWING);
  add(s.focusable, ATK_STATE_FOCUSABLE);
  add(s.focused, ATK_STATE_FOCUSED);
  add(s.checkable, ATK_STATE_CHECKABLE);
  add(s.checked, ATK_STATE_CHECKED);
  // The single-line, editable and read-only states apply to edits only.
  if (c->Kind() == ControlKind::kEdit) {
    add(true, ATK_STATE_SINGLE_LINE);
    add(s.editable, ATK_STATE_EDITABLE);
    add(!s.editable, ATK_STATE_READ_ONLY);
  }
  return set;
}

static void ControlFinalize(GObject* obj) {
  delete DataOf(obj);
  G_OBJECT_CLASS(zk_control_accessible_parent_class)->finalize(obj);
}

static void zk_control_accessible_class_init(ZkControlAccessibleClass* klass) {
  AtkObjectClass* atk = ATK_OBJECT_CLASS(klass);
  atk->get_name = ControlName;
  atk->get_n_children = ControlNChildren;
  atk->ref_child = ControlRefChild;
  atk->get_index_in_parent = ControlIndexInParent;
  atk->ref_state_set = ControlStates;
  G_OBJECT_CLASS(klass)->finalize = ControlFinalize;
}

static void zk_control_accessible_init(ZkControlAccessible* self) { self->data = new ControlData(); }

// Extents in the coordinates asked for: the screen, the top-level window, or the parent object.
static void ControlExtents(AtkComponent* component, gint* x, gint* y, gint* width, gint* height,
                           AtkCoordType coords) {
  *x = *y = *width = *height = 0;
  Control* c = Live(component);
  if (!c) return;
  AreaState* area = DataOf(component)->area;
  // Layout first, so GetPos includes any pending geometry change.
  area->skin->Layout();
  const Rect r = c->GetPos();
  int ox = 0, oy = 0;
  // Screen coordinates add the widget's origin, and window coordinates add the widget's offset in
  // its toplevel. Parent coordinates subtract the parent control's position, for example a control
  // at (50,40) in a panel at (10,10) gives (40,30). A top-level object has the area as its parent,
  // so its offset stays 0.
  if (coords == ATK_XY_SCREEN) {
    if (GdkWindow* w = gtk_widget_get_window(area->widget)) gdk_window_get_origin(w, &ox, &oy);
  } else if (coords == ATK_XY_WINDOW) {
    gtk_widget_translate_coordinates(area->widget, gtk_widget_get_toplevel(area->widget), 0, 0, &ox, &oy);
  } else if (Control* p = AccessibleParent(*c)) {
    ox = -p->GetPos().left;
    oy = -p->GetPos().top;
  }
  *x = ox + r.left;
  *y = oy + r.top;
  *width = r.Width();
  *height = r.Height();
}

static gboolean ControlGrabFocus(AtkComponent* component) {
  Control* c = Live(component);
  // The widget grabs GTK focus first because CurrentStates reports focus only while the widget has
  // it; the scheduled Refresh then announces the change.
  if (!c || !c->IsFocusable()) return FALSE;
  AreaState* area = DataOf(component)->area;
  gtk_widget_grab_focus(area->widget);
  area->skin->SetFocus(c);
  Schedule(area);
  return TRUE;
}

static void zk_control_accessible_component_init(AtkComponentIface* iface) {
  iface->get_extents = ControlExtents;
  iface->grab_focus = ControlGrabFocus;
}

// ---- button-like controls: the "click" action

static void zk_action_accessible_class_init(ZkActionAccessibleClass*) {}
static void zk_action_accessible_init(ZkActionAccessible*) {}

// One action, "click", which also serves as its localized name.
static gint ActionCount(AtkAction*) { return 1; }

static const gchar* ActionName(AtkAction*, gint i) { return i == 0 ? "click" : nullptr; }

static gboolean RunAction(gpointer obj) {
  // Live is checked again because the control may be gone by the time the idle runs.
  if (Control* c = Live(obj)) DoAccessibleAction(*DataOf(obj)->area->skin, *c);
  return G_SOURCE_REMOVE;
}

static gboolean ActionDo(AtkAction* action, gint i) {
  Control* c = Live(action);
  // Checked up front, so the caller gets FALSE right away for a hidden or disabled control.
  if (i != 0 || !c || !c->IsShownInTree() || !c->IsEnabledInTree()) return FALSE;
  // Later, from the main loop: the click may open a modal dialog, and the caller (a screen reader
  // across the bus) waits for this answer.
  g_idle_add_full(G_PRIORITY_DEFAULT, RunAction, g_object_ref(action), g_object_unref);
  return TRUE;
}

static void zk_action_accessible_action_init(AtkActionIface* iface) {
  iface->get_n_actions = ActionCount;
  iface->get_name = ActionName;
  iface->get_localized_name = ActionName;
  iface->do_action = ActionDo;
}

// ---- progress bars: the value

static void zk_value_accessible_class_init(ZkValueAccessibleClass*) {}
static void zk_value_accessible_init(ZkValueAccessible*) {}

static double CurrentValue(AtkValue* value) {
  Control* c = Live(value);
  if (!c) return 0;
  ControlData* d = DataOf(value);
  // Stored, so Refresh can announce a later change.
  d->value = AccessibleValueOf(*d->area->skin, *c);
  d->valueKnown = true;
  return d->value;
}

static void SetDouble(GValue* v, double d) {
  g_value_init(v, G_TYPE_DOUBLE);
  g_value_set_double(v, d);
}

static void ValueCurrent(AtkValue* value, GValue* out) { SetDouble(out, CurrentValue(value)); }
static void ValueMin(AtkValue* value, GValue* out) {
  Control* c = Live(value);
  // Min and max come straight from the control, not mirrored; 0 for a defunct object.
  SetDouble(out, c ? c->Min() : 0);
}
static void ValueMax(AtkValue* value, GValue* out) {
  Control* c = Live(value);
  SetDouble(out, c ? c->Max() : 0);
}
static void ValueAndText(AtkValue* value, gdouble* current, gchar** text) {
  *current = CurrentValue(value);
  // No text form of the value is given.
  if (text) *text = nullptr;
}
static AtkRange* ValueRange(AtkValue* value) {
  Control* c = Live(value);
  return c ? atk_range_new(c->Min(), c->Max(), nullptr) : nullptr;
}

static void zk_value_accessible_value_init(AtkValueIface* iface) {
  iface->get_current_value = ValueCurrent;
  iface->get_minimum_value = ValueMin;
  iface->get_maximum_value = ValueMax;
  iface->get_value_and_text = ValueAndText;
  iface->get_range = ValueRange;
}

// ---- edit boxes: the text (one line; offsets count characters, as ATK wants)

static void zk_text_accessible_class_init(ZkTextAccessibleClass*) {}
static void zk_text_accessible_init(ZkTextAccessible*) {}

// The edit's text now, remembered so that a later change is announced. Valid UTF-8 only.
static const std::string& CurrentText(AtkText* text) {
  // Returned for defunct objects; otherwise the reference points into d->text and is valid until
  // the next call.
  static const std::string kNone;
  Control* c = Live(text);
  if (!c) return kNone;
  ControlData* d = DataOf(text);
  // Text that is not valid UTF-8 is reported as empty, since the g_utf8 functions below expect
  // valid input.
  d->text = g_utf8_validate(c->GetText().c_str(), -1, nullptr) ? c->GetText() : std::string();
  d->textKnown = true;
  return d->text;
}

// Characters [start, end) of `s`; end -1 (or past the end) means to the end.
static gchar* Substring(const std::string& s, gint start, gint end) {
  // Character offsets are clamped into [0, count] and turned into byte pointers. For example
  // "héllo" with start 1 and end -1 gives "éllo".
  const glong count = g_utf8_strlen(s.c_str(), -1);
  if (start < 0) start = 0;
  if (start > count) start = static_cast<gint>(count);
  if (end < 0 || end > count) end = static_cast<gint>(count);
  // An end before the start yields an empty string.
  if (end < start) end = start;
  const gchar* from = g_utf8_offset_to_pointer(s.c_str(), start);
  const gchar* to = g_utf8_offset_to_pointer(s.c_str(), end);
  return g_strndup(from, static_cast<gsize>(to - from));
}

static gchar* TextGet(AtkText* text, gint start, gint end) { return Substring(CurrentText(text), start, end); }
static gint TextCount(AtkText* text) { return static_cast<gint>(g_utf8_strlen(CurrentText(text).c_str(), -1)); }
// The box shows no caret of its own: the caret is at the end, where typing would go.
static gint TextCaret(AtkText* text) { return TextCount(text); }
static gunichar TextCharAt(AtkText* text, gint offset) {
  const std::string& s = CurrentText(text);
  // An out-of-range offset returns 0.
  if (offset < 0 || offset >= g_utf8_strlen(s.c_str(), -1)) return 0;
  return g_utf8_get_char(g_utf8_offset_to_pointer(s.c_str(), offset));
}
// A character on its own, anything larger is the whole line (the box holds one line).
static gchar* TextStringAt(AtkText* text, gint offset, AtkTextGranularity granularity, gint* start, gint* end) {
  const std::string& s = CurrentText(text);
  const gint count = static_cast<gint>(g_utf8_strlen(s.c_str(), -1));
  // For "abc", CHAR at offset 1 gives "b" in [1,2). Any other granularity, or an out-of-range
  // offset, gives "abc" in [0,3).
  if (granularity == ATK_TEXT_GRANULARITY_CHAR && offset >= 0 && offset < count) {
    *start = offset;
    *end = offset + 1;
  } else {
    *start = 0;
    *end = count;
  }
  return Substring(s, *start, *end);
}
// No selections are reported.
static gint TextSelections(AtkText*) { return 0; }
static gchar* TextSelection(AtkText*, gint, gint* start, gint* end) {
  *start = *end = 0;
  return nullptr;
}

static void zk_text_accessible_text_init(AtkTextIface* iface) {
  iface->get_text = TextGet;
  iface->get_character_count = TextCount;
  iface->get_caret_offset = TextCaret;
  iface->get_character_at_offset = TextCharAt;
  iface->get_string_at_offset = TextStringAt;
  iface->get_n_selections = TextSelections;
  iface->get_selection = TextSelection;
}

namespace zk {
namespace ui {

GtkWidget* NewAccessibleSkinArea(SkinWindow& skin) {
  // A widget of the custom type, so GTK builds the custom accessible for it. That accessible reads
  // the skin pointer from the object data when it initializes.
  GtkWidget* area = GTK_WIDGET(g_object_new(zk_skin_area_get_type(), nullptr));
  g_object_set_data(G_OBJECT(area), kSkinKey, &skin);
  return area;
}

void AccessibleSkinChanged(GtkWidget* area) {
  // Does nothing until the accessible has initialized with a skin, and nothing after detach.
  if (area) Schedule(static_cast<AreaState*>(g_object_get_data(G_OBJECT(area), kStateKey)));
}

void DetachAccessibleSkin(GtkWidget* area) {
  if (!area) return;
  // Marks every object defunct. Clearing kSkinKey afterwards means an accessible created later
  // starts empty.
  if (auto* state = static_cast<AreaState*>(g_object_get_data(G_OBJECT(area), kStateKey))) Defunct(state);
  g_object_set_data(G_OBJECT(area), kSkinKey, nullptr);
}

}  // namespace ui
}  // namespace zk
