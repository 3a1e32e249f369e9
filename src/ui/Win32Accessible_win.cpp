// The skin's controls as MSAA objects (IAccessible), so that screen readers reach them on Windows as
// they reach the ATK objects on Linux: the same model (Accessible.h), the same roles, names, states,
// the "click" action of button-like controls, the value of progress bars and the text of edits.
//
// The window's client area (WM_GETOBJECT with OBJID_CLIENT) is the root object; each accessible
// control is an object of its own below it, found by position (1..n among its parent's children)
// or, in WinEvents, by a negative id of its own that stays the same for the window's life. Changes
// (a page switch, a checked box, the focus, a caption, the bar's value) are compared on a queued call
// after the host is asked to repaint, and announced with NotifyWinEvent.
//
// Nothing is built until assistive technology asks for the client object: until then a change
// costs a flag test. Window thread only (objects handed out are called on it through COM's
// apartment, as for any window's objects).
#include "ui/Win32Host_win.h"

#include <oleacc.h>

#include <map>
#include <vector>

#include "ui/Accessible.h"
#include "ui/SkinWindow.h"

namespace zk {
namespace ui {

class AccObject;

class WinAccessibleTree : public std::enable_shared_from_this<WinAccessibleTree> {
 public:
  SkinWindow* skin = nullptr;  // null once detached: every object is then disconnected
  IWindowHost* host = nullptr;
  HWND hwnd = nullptr;
  const double* scale = nullptr;
  AccObject* root = nullptr;                 // one reference
  std::map<Control*, AccObject*> objects;    // one reference each
  std::map<Control*, LONG> ids;              // event ids (negative)
  std::map<LONG, Control*> byId;
  bool asked = false;      // someone asked for the client object: changes are announced
  bool scheduled = false;  // a refresh is queued

  // What was reported last, per control whose object was handed out.
  struct Known {
    AccStates states;
    std::string name, value;
    std::vector<Control*> children;
  };
  std::map<Control*, Known> known;
  std::vector<Control*> rootChildren;
  Control* lastFocus = nullptr;

  AccObject* ObjectFor(Control* c);
  LONG IdOf(Control* c) {
    auto it = ids.find(c);
    if (it != ids.end()) return it->second;
    const LONG id = -static_cast<LONG>(ids.size() + 1);
    ids[c] = id;
    byId[id] = c;
    return id;
  }
  bool WindowFocused() const { return hwnd && GetFocus() == hwnd; }
  void Refresh();
};

namespace {

LONG MsaaRole(AccRole role) {
  switch (role) {
    case AccRole::kPanel: return ROLE_SYSTEM_GROUPING;
    case AccRole::kPushButton: return ROLE_SYSTEM_PUSHBUTTON;
    case AccRole::kCheckBox: return ROLE_SYSTEM_CHECKBUTTON;
    case AccRole::kRadioButton: return ROLE_SYSTEM_RADIOBUTTON;
    case AccRole::kLink: return ROLE_SYSTEM_LINK;
    case AccRole::kLabel: return ROLE_SYSTEM_STATICTEXT;
    case AccRole::kProgressBar: return ROLE_SYSTEM_PROGRESSBAR;
    case AccRole::kTextEntry: return ROLE_SYSTEM_TEXT;
  }
  return ROLE_SYSTEM_CLIENT;
}

// The control's states, with "focused" only while the window itself has the keyboard focus.
AccStates CurrentStates(const WinAccessibleTree& tree, const Control& c) {
  AccStates s = AccessibleStatesOf(*tree.skin, c);
  s.focused = s.focused && tree.WindowFocused();
  return s;
}

LONG MsaaStates(const Control& c, const AccStates& s) {
  LONG bits = 0;
  if (!s.enabled) bits |= STATE_SYSTEM_UNAVAILABLE;
  if (!s.showing) bits |= STATE_SYSTEM_INVISIBLE;
  if (s.focusable) bits |= STATE_SYSTEM_FOCUSABLE;
  if (s.focused) bits |= STATE_SYSTEM_FOCUSED;
  if (s.checked) bits |= STATE_SYSTEM_CHECKED;
  const ControlKind kind = c.Kind();
  if ((kind == ControlKind::kEdit && !s.editable) || kind == ControlKind::kLabel || kind == ControlKind::kText ||
      kind == ControlKind::kProgress)
    bits |= STATE_SYSTEM_READONLY;
  if (AccessibleRoleOf(c) == AccRole::kLink) bits |= STATE_SYSTEM_LINKED;
  return bits;
}

std::string ValueOf(const SkinWindow& skin, const Control& c) {
  if (c.Kind() == ControlKind::kProgress) return std::to_string(AccessibleValueOf(skin, c));
  if (c.Kind() == ControlKind::kEdit) return c.GetText();
  return std::string();
}

HRESULT ReturnText(const std::string& text, BSTR* out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (text.empty()) return S_FALSE;
  const std::wstring w = Utf16Of(text);
  *out = SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
  return *out ? S_OK : E_OUTOFMEMORY;
}

}  // namespace

// One object: the client area (control == null) or a control.
class AccObject : public IAccessible {
 public:
  AccObject(std::shared_ptr<WinAccessibleTree> tree, Control* control) : tree_(std::move(tree)), control_(control) {}

  // --- IUnknown
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (iid == __uuidof(IUnknown) || iid == __uuidof(IDispatch) || iid == __uuidof(IAccessible)) {
      *out = static_cast<IAccessible*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }

  // --- IDispatch: screen readers use the vtable; late binding is not offered.
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* n) override {
    if (n) *n = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }

  // --- IAccessible
  HRESULT STDMETHODCALLTYPE get_accParent(IDispatch** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!Live()) return CO_E_OBJNOTCONNECTED;
    if (!control_) return AccessibleObjectFromWindow(tree_->hwnd, static_cast<DWORD>(OBJID_WINDOW), __uuidof(IDispatch),
                                                     reinterpret_cast<void**>(out));
    Control* parent = AccessibleParent(*control_);
    AccObject* o = parent ? tree_->ObjectFor(parent) : tree_->root;
    o->AddRef();
    *out = o;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_accChildCount(long* out) override {
    if (!out) return E_POINTER;
    *out = 0;
    if (!Live()) return CO_E_OBJNOTCONNECTED;
    *out = static_cast<long>(Children().size());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_accChild(VARIANT child, IDispatch** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!Live()) return CO_E_OBJNOTCONNECTED;
    AccObject* o = nullptr;
    HRESULT hr = Resolve(child, o);
    if (FAILED(hr)) return hr;
    if (o == this) return E_INVALIDARG;
    o->AddRef();
    *out = o;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_accName(VARIANT child, BSTR* out) override {
    return Forward(child, out, [](AccObject& o, BSTR* r) {
      if (!o.control_) {
        wchar_t title[256] = L"";
        GetWindowTextW(o.tree_->hwnd, title, 256);
        return ReturnText(Utf8Of(title), r);
      }
      return ReturnText(AccessibleNameOf(*o.control_), r);
    });
  }
  HRESULT STDMETHODCALLTYPE get_accValue(VARIANT child, BSTR* out) override {
    return Forward(child, out, [](AccObject& o, BSTR* r) {
      if (!o.control_) return ReturnText(std::string(), r);
      return ReturnText(ValueOf(*o.tree_->skin, *o.control_), r);
    });
  }
  HRESULT STDMETHODCALLTYPE get_accDescription(VARIANT child, BSTR* out) override {
    return Forward(child, out, [](AccObject&, BSTR* r) { return ReturnText(std::string(), r); });
  }
  HRESULT STDMETHODCALLTYPE get_accHelp(VARIANT child, BSTR* out) override {
    return Forward(child, out, [](AccObject&, BSTR* r) { return ReturnText(std::string(), r); });
  }
  HRESULT STDMETHODCALLTYPE get_accHelpTopic(BSTR* file, VARIANT, long* topic) override {
    if (file) *file = nullptr;
    if (topic) *topic = 0;
    return S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE get_accKeyboardShortcut(VARIANT child, BSTR* out) override {
    return Forward(child, out, [](AccObject&, BSTR* r) { return ReturnText(std::string(), r); });
  }
  HRESULT STDMETHODCALLTYPE get_accDefaultAction(VARIANT child, BSTR* out) override {
    return Forward(child, out, [](AccObject& o, BSTR* r) {
      return ReturnText(o.control_ ? std::string(AccessibleActionOf(*o.control_)) : std::string(), r);
    });
  }
  HRESULT STDMETHODCALLTYPE get_accRole(VARIANT child, VARIANT* out) override {
    return Forward(child, out, [](AccObject& o, VARIANT* r) {
      r->vt = VT_I4;
      r->lVal = o.control_ ? MsaaRole(AccessibleRoleOf(*o.control_)) : ROLE_SYSTEM_CLIENT;
      return S_OK;
    });
  }
  HRESULT STDMETHODCALLTYPE get_accState(VARIANT child, VARIANT* out) override {
    return Forward(child, out, [](AccObject& o, VARIANT* r) {
      r->vt = VT_I4;
      if (!o.control_) {
        r->lVal = STATE_SYSTEM_FOCUSABLE | (o.tree_->WindowFocused() ? STATE_SYSTEM_FOCUSED : 0);
        return S_OK;
      }
      const AccStates s = CurrentStates(*o.tree_, *o.control_);
      r->lVal = MsaaStates(*o.control_, s);
      return S_OK;
    });
  }
  HRESULT STDMETHODCALLTYPE get_accFocus(VARIANT* out) override {
    if (!out) return E_POINTER;
    VariantInit(out);
    if (!Live()) return CO_E_OBJNOTCONNECTED;
    if (!tree_->WindowFocused()) return S_FALSE;
    // The client area answers with the focused control (or itself); a control only for itself.
    Control* focus = tree_->skin->Focused();
    if (!control_ && focus && IsAccessibleControl(*focus)) {
      out->vt = VT_DISPATCH;
      AccObject* o = tree_->ObjectFor(focus);
      o->AddRef();
      out->pdispVal = o;
    } else if (!control_ || focus == control_) {
      out->vt = VT_I4;
      out->lVal = CHILDID_SELF;
    } else {
      return S_FALSE;
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_accSelection(VARIANT* out) override {
    if (!out) return E_POINTER;
    VariantInit(out);
    return Live() ? S_FALSE : CO_E_OBJNOTCONNECTED;
  }
  HRESULT STDMETHODCALLTYPE accSelect(long flags, VARIANT child) override {
    AccObject* o = nullptr;
    HRESULT hr = Live() ? Resolve(child, o) : CO_E_OBJNOTCONNECTED;
    if (FAILED(hr)) return hr;
    if (!(flags & SELFLAG_TAKEFOCUS)) return DISP_E_MEMBERNOTFOUND;
    SetFocus(tree_->hwnd);
    if (o->control_) {
      if (!o->control_->IsFocusable()) return S_FALSE;
      tree_->skin->SetFocus(o->control_);
    }
    AccessibleChanged(tree_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE accLocation(long* left, long* top, long* width, long* height, VARIANT child) override {
    if (!left || !top || !width || !height) return E_POINTER;
    *left = *top = *width = *height = 0;
    AccObject* o = nullptr;
    HRESULT hr = Live() ? Resolve(child, o) : CO_E_OBJNOTCONNECTED;
    if (FAILED(hr)) return hr;
    POINT origin{0, 0};
    ClientToScreen(tree_->hwnd, &origin);
    const double scale = *tree_->scale;
    if (!o->control_) {
      RECT rc{};
      GetClientRect(tree_->hwnd, &rc);
      *left = origin.x;
      *top = origin.y;
      *width = rc.right;
      *height = rc.bottom;
      return S_OK;
    }
    tree_->skin->Layout();
    const Rect r = o->control_->GetPos();
    *left = origin.x + static_cast<long>(r.left * scale + 0.5);
    *top = origin.y + static_cast<long>(r.top * scale + 0.5);
    *width = static_cast<long>(r.Width() * scale + 0.5);
    *height = static_cast<long>(r.Height() * scale + 0.5);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE accNavigate(long, VARIANT, VARIANT* out) override {
    if (out) VariantInit(out);
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE accHitTest(long x, long y, VARIANT* out) override {
    if (!out) return E_POINTER;
    VariantInit(out);
    if (!Live()) return CO_E_OBJNOTCONNECTED;
    POINT p{x, y};
    ScreenToClient(tree_->hwnd, &p);
    const double scale = *tree_->scale;
    const int lx = static_cast<int>(p.x / scale), ly = static_cast<int>(p.y / scale);
    tree_->skin->Layout();
    auto inside = [&](const Control* c) {
      const Rect r = c->GetPos();
      return lx >= r.left && lx < r.right && ly >= r.top && ly < r.bottom;
    };
    if (control_ && !inside(control_)) return S_FALSE;
    if (!control_) {
      RECT rc{};
      GetClientRect(tree_->hwnd, &rc);
      if (p.x < 0 || p.y < 0 || p.x >= rc.right || p.y >= rc.bottom) return S_FALSE;
    }
    // The deepest object under the point.
    Control* hit = control_;
    for (bool deeper = true; deeper;) {
      deeper = false;
      for (Control* c : AccessibleChildren(*tree_->skin, hit)) {
        if (inside(c)) {
          hit = c;
          deeper = true;
          break;
        }
      }
    }
    if (hit == control_) {
      out->vt = VT_I4;
      out->lVal = CHILDID_SELF;
    } else {
      AccObject* o = tree_->ObjectFor(hit);
      o->AddRef();
      out->vt = VT_DISPATCH;
      out->pdispVal = o;
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE accDoDefaultAction(VARIANT child) override {
    AccObject* o = nullptr;
    HRESULT hr = Live() ? Resolve(child, o) : CO_E_OBJNOTCONNECTED;
    if (FAILED(hr)) return hr;
    Control* c = o->control_;
    if (!c || !*AccessibleActionOf(*c)) return DISP_E_MEMBERNOTFOUND;
    if (!c->IsShownInTree() || !c->IsEnabledInTree()) return E_FAIL;
    // Later, from the message loop: the click may open a modal dialog, and the caller (a screen
    // reader in another process) waits for this answer.
    std::weak_ptr<WinAccessibleTree> weak = tree_;
    tree_->host->Post([weak, c] {
      std::shared_ptr<WinAccessibleTree> tree = weak.lock();
      if (tree && tree->skin) DoAccessibleAction(*tree->skin, *c);
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_accName(VARIANT, BSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_accValue(VARIANT, BSTR) override { return E_NOTIMPL; }

  Control* control() const { return control_; }

 private:
  virtual ~AccObject() = default;

  bool Live() const { return tree_->skin != nullptr; }
  std::vector<Control*> Children() const { return AccessibleChildren(*tree_->skin, control_); }

  // The object a VARIANT names: CHILDID_SELF, a position among the children (1..n), or (on the
  // client object) an event id.
  HRESULT Resolve(const VARIANT& child, AccObject*& out) {
    if (child.vt != VT_I4) return E_INVALIDARG;
    if (child.lVal == CHILDID_SELF) {
      out = this;
      return S_OK;
    }
    if (child.lVal > 0) {
      const std::vector<Control*> kids = Children();
      if (static_cast<size_t>(child.lVal) > kids.size()) return E_INVALIDARG;
      out = tree_->ObjectFor(kids[static_cast<size_t>(child.lVal - 1)]);
      return S_OK;
    }
    auto it = tree_->byId.find(child.lVal);
    if (control_ || it == tree_->byId.end()) return E_INVALIDARG;
    out = tree_->ObjectFor(it->second);
    return S_OK;
  }

  template <typename Out, typename Fn>
  HRESULT Forward(const VARIANT& child, Out* out, Fn fn) {
    if (!out) return E_POINTER;
    if constexpr (std::is_same<Out, VARIANT>::value) {
      VariantInit(out);
    } else {
      *out = nullptr;
    }
    if (!Live()) return CO_E_OBJNOTCONNECTED;
    AccObject* o = nullptr;
    HRESULT hr = Resolve(child, o);
    if (FAILED(hr)) return hr;
    return fn(*o, out);
  }

  std::shared_ptr<WinAccessibleTree> tree_;
  Control* control_;
  ULONG refs_ = 1;
};

AccObject* WinAccessibleTree::ObjectFor(Control* c) {
  auto it = objects.find(c);
  if (it != objects.end()) return it->second;
  AccObject* o = new AccObject(shared_from_this(), c);  // the map's reference
  objects[c] = o;
  IdOf(c);
  return o;
}

void WinAccessibleTree::Refresh() {
  scheduled = false;
  if (!skin) return;
  const bool windowFocused = WindowFocused();
  bool pageChanged = false;
  std::vector<Control*> nowRoot = AccessibleChildren(*skin, nullptr);
  if (nowRoot != rootChildren) {
    rootChildren = nowRoot;
    pageChanged = true;
    NotifyWinEvent(EVENT_OBJECT_REORDER, hwnd, OBJID_CLIENT, CHILDID_SELF);
  }
  Control* gotFocus = nullptr;
  const std::map<Control*, AccObject*> handedOut = objects;
  for (const auto& entry : handedOut) {
    Control* c = entry.first;
    const LONG id = IdOf(c);
    Known now;
    now.states = CurrentStates(*this, *c);
    now.name = AccessibleNameOf(*c);
    now.value = ValueOf(*skin, *c);
    now.children = AccessibleChildren(*skin, c);
    auto it = known.find(c);
    if (it != known.end()) {
      const Known& was = it->second;
      AccStates wasStates = was.states, nowStates = now.states;
      wasStates.focused = nowStates.focused = false;  // the focus is announced on its own below
      if (wasStates != nowStates) NotifyWinEvent(EVENT_OBJECT_STATECHANGE, hwnd, OBJID_CLIENT, id);
      if (was.name != now.name) NotifyWinEvent(EVENT_OBJECT_NAMECHANGE, hwnd, OBJID_CLIENT, id);
      if (was.value != now.value) NotifyWinEvent(EVENT_OBJECT_VALUECHANGE, hwnd, OBJID_CLIENT, id);
      if (was.children != now.children) {
        pageChanged = true;
        NotifyWinEvent(EVENT_OBJECT_REORDER, hwnd, OBJID_CLIENT, id);
      }
    }
    known[c] = now;
  }
  // The focus, also on a control whose object nobody asked for yet.
  Control* focus = windowFocused ? skin->Focused() : nullptr;
  if (focus && !IsAccessibleControl(*focus)) focus = nullptr;
  if (focus != lastFocus) gotFocus = focus;
  lastFocus = focus;
  if (gotFocus) {
    NotifyWinEvent(EVENT_OBJECT_FOCUS, hwnd, OBJID_CLIENT, IdOf(gotFocus));
  } else if (pageChanged && !focus && windowFocused) {
    // A new page without a focused control: the client area itself is where the focus is.
    NotifyWinEvent(EVENT_OBJECT_FOCUS, hwnd, OBJID_CLIENT, CHILDID_SELF);
  }
}

std::shared_ptr<WinAccessibleTree> NewWinAccessibleTree(SkinWindow& skin, IWindowHost& host, HWND hwnd,
                                                        const double* scale) {
  auto tree = std::make_shared<WinAccessibleTree>();
  tree->skin = &skin;
  tree->host = &host;
  tree->hwnd = hwnd;
  tree->scale = scale;
  return tree;
}

LRESULT AccessibleGetObject(WinAccessibleTree& tree, WPARAM wp, LPARAM lp) {
  if (static_cast<LONG>(lp) != static_cast<LONG>(OBJID_CLIENT) || !tree.skin) return 0;
  if (!tree.root) {
    tree.root = new AccObject(tree.shared_from_this(), nullptr);
    tree.asked = true;
    tree.rootChildren = AccessibleChildren(*tree.skin, nullptr);
    tree.lastFocus = tree.WindowFocused() ? tree.skin->Focused() : nullptr;
  }
  return LresultFromObject(__uuidof(IAccessible), wp, tree.root);
}

void AccessibleChanged(const std::shared_ptr<WinAccessibleTree>& tree) {
  if (!tree || !tree->asked || tree->scheduled || !tree->skin) return;
  tree->scheduled = true;
  std::weak_ptr<WinAccessibleTree> weak = tree;
  tree->host->Post([weak] {
    if (std::shared_ptr<WinAccessibleTree> t = weak.lock()) t->Refresh();
  });
}

void AccessibleDetach(WinAccessibleTree& tree) {
  if (!tree.skin) return;
  tree.skin = nullptr;
  // Objects still held by clients keep the tree (and answer "disconnected"); ours are let go, which
  // also ends the references between the tree and its objects.
  std::map<Control*, AccObject*> objects;
  objects.swap(tree.objects);
  AccObject* root = tree.root;
  tree.root = nullptr;
  for (const auto& entry : objects) entry.second->Release();
  if (root) root->Release();
}

}  // namespace ui
}  // namespace zk
