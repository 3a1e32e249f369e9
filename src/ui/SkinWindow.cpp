/*
 * Implements the headless skinned window. LoadSkin builds the control tree, and Layout lays it out
 * lazily under a dirty flag. The mouse and key entry points turn hit tests and the focus order
 * into the hot, pushed and focus pointers and into notifications, which SendNotify routes through
 * Notify, the map and the built-in close and minimise handling. Calls that reach the system go
 * through the atomic host pointer, which is null before Attach and after Detach, so they do
 * nothing then.
 */
#include "ui/SkinWindow.h"

#include <functional>
#include <vector>

#include "base/TextConvert.h"
#include "log/Log.h"
#include "ui/ImageCache.h"
#include "ui/Layout.h"
#include "ui/SkinLoader.h"

namespace zk {
namespace ui {

namespace {

// True when `ancestor` is `c` itself or lies on its parent chain; a null `c` gives false.
bool IsInside(const Control* c, const Control* ancestor) {
  for (; c; c = c->Parent()) {
    if (c == ancestor) return true;
  }
  return false;
}

// Depth-first in tree order, so Tab follows the skin's element order; a hidden control hides its
// whole subtree.
void CollectFocusable(Control* c, std::vector<Control*>& out) {
  if (!c->IsVisible()) return;
  if (c->IsFocusable()) out.push_back(c);
  for (auto& child : c->Children()) CollectFocusable(child.get(), out);
}

}  // namespace

void NotifyMap::Add(const std::string& type, const std::string& senderName, Handler handler) {
  entries_.push_back(Entry{type, senderName, std::move(handler)});
}

// A named entry also needs a sender whose Name() equals it, so a null sender matches only entries
// with an empty name. Returns whether a handler ran.
bool NotifyMap::Dispatch(Notification& n) const {
  for (const Entry& e : entries_) {
    if (e.type != n.type) continue;
    if (!e.sender.empty() && (!n.sender || n.sender->Name() != e.sender)) continue;
    e.handler(n);
    return true;
  }
  return false;
}

SkinWindow::SkinWindow() : images_(std::make_unique<ImageCache>()) {}
SkinWindow::~SkinWindow() = default;

bool SkinWindow::LoadSkin(std::shared_ptr<const SkinArchive> archive, const std::string& topFile, std::string* error) {
  // The tree and input pointers are cleared first, so any failure below leaves the window empty;
  // the archive and attrs are replaced only on success.
  root_.reset();
  hot_ = pushed_ = focus_ = nullptr;
  if (!archive) {
    if (error) *error = "no skin package";
    return false;
  }
  SkinDocument doc;
  std::string why;
  if (!LoadSkinDocument(*archive, topFile, doc, &why)) {
    LOG_INFO("skin error: %s", why.c_str());
    if (error) *error = why;
    return false;
  }
  archive_ = std::move(archive);
  images_->SetArchive(archive_);
  attrs_ = doc.attrs;
  root_ = std::move(doc.root);
  root_->AttachWindow(this);
  // The client size starts at the skin's declared size until the host reports one.
  client_ = attrs_.size;
  layoutDirty_ = true;
  return true;
}

void SkinWindow::Attach(IWindowHost* host) {
  host_ = host;
  if (host) OnInitialized();
}

void SkinWindow::Detach() {
  // OnDetached runs while host_ is still set, so it can still reach the host.
  OnDetached();
  host_ = nullptr;
}

Control* SkinWindow::FindControl(const std::string& name) const { return root_ ? root_->Find(name) : nullptr; }

Control* SkinWindow::FindSubControl(Control* parent, const std::string& name, ControlKind kind) const {
  if (!parent) return nullptr;
  Control* c = parent->Find(name);
  return c && c->Kind() == kind ? c : nullptr;
}

ImageCache& SkinWindow::Images() { return *images_; }

void SkinWindow::SetClientSize(int width, int height) {
  // An unchanged size does nothing, not even OnSize.
  if (width == client_.cx && height == client_.cy) return;
  client_ = Size{width, height};
  layoutDirty_ = true;
  Invalidate();
  OnSize(width, height);
}

void SkinWindow::Layout() {
  if (!layoutDirty_ || !root_) return;
  // Cleared before laying out, so a NeedLayout raised during LayoutTree leaves the tree dirty for
  // the next call.
  layoutDirty_ = false;
  LayoutTree(*root_, Rect{0, 0, client_.cx, client_.cy});
}

void SkinWindow::NeedLayout() {
  layoutDirty_ = true;
  Invalidate();
}

void SkinWindow::Invalidate() {
  if (IWindowHost* host = host_.load()) host->Invalidate();
}

void SkinWindow::ForgetControl(Control* c) {
  // A pointer to `c` or to any of its descendants is dropped, so none of the three dangles once
  // the subtree goes.
  if (IsInside(hot_, c)) hot_ = nullptr;
  if (IsInside(pushed_, c)) pushed_ = nullptr;
  if (IsInside(focus_, c)) focus_ = nullptr;
}

Control* SkinWindow::HitTest(int x, int y) const {
  if (!root_) return nullptr;
  // Layout is lazy, so hit testing forces it first to read current rectangles.
  const_cast<SkinWindow*>(this)->Layout();
  // Later siblings paint over earlier ones, so they are tried first.
  std::function<Control*(Control*)> hit = [&](Control* c) -> Control* {
    if (!c->IsVisible() || !c->GetPos().Contains(x, y)) return nullptr;
    for (auto it = c->Children().rbegin(); it != c->Children().rend(); ++it) {
      if (Control* h = hit(it->get())) return h;
    }
    return c->TakesMouse() ? c : nullptr;
  };
  // Floating children lie outside their parent's rectangle as often as inside it.
  std::function<Control*(Control*)> hitFloat = [&](Control* c) -> Control* {
    if (!c->IsVisible()) return nullptr;
    for (auto it = c->Children().rbegin(); it != c->Children().rend(); ++it) {
      if (Control* h = hitFloat(it->get())) return h;
    }
    if (c->IsFloat()) return hit(c);
    return nullptr;
  };
  // Floating controls anywhere in the tree are tried first, so they win over what lies beneath
  // them; only when none is hit does the normal descent from the root run.
  Control* c = hitFloat(root_.get());
  if (!c) c = hit(root_.get());
  // A hit inside a disabled subtree gives null rather than the control beneath it.
  if (c && !c->IsEnabledInTree()) return nullptr;
  return c;
}

bool SkinWindow::InCaption(int x, int y) const {
  // With caption 30 and width 400, only y 0..29 and x 0..399 qualify, and a point there over a
  // control is not caption.
  if (y < 0 || y >= attrs_.caption || x < 0 || x >= client_.cx) return false;
  return HitTest(x, y) == nullptr;
}

int SkinWindow::ResizeEdgeAt(int x, int y) const {
  const int b = attrs_.sizeBox;
  if (b <= 0) return 0;
  int edge = 0;
  // Corners combine bits: with sizeBox 4 and client 400x300, (1,298) gives 1|8 = 9, the
  // bottom-left corner.
  if (x < b) edge |= 1;
  if (y < b) edge |= 2;
  if (x >= client_.cx - b) edge |= 4;
  if (y >= client_.cy - b) edge |= 8;
  return edge;
}

bool SkinWindow::MouseMove(int x, int y) {
  Control* h = HitTest(x, y);
  if (h != hot_) {
    hot_ = h;
    Invalidate();
  }
  return h != nullptr;
}

bool SkinWindow::MouseDown(int x, int y) {
  Control* h = HitTest(x, y);
  // Set even when nothing is hit, so a press on empty space clears the hover.
  hot_ = h;
  if (!h) return false;
  // An edit reacts to the press itself (focus); buttons wait for the release.
  if (h->IsButtonLike()) pushed_ = h;
  Invalidate();
  if (h->IsFocusable()) SetFocus(h);
  return true;
}

bool SkinWindow::MouseUp(int x, int y) {
  // Cleared before Activate, so a handler that re-enters mouse input sees no pressed control.
  Control* p = pushed_;
  pushed_ = nullptr;
  if (!p) return false;
  Invalidate();
  // The control may have been hidden or disabled by a handler since the press.
  if (p->IsShownInTree() && p->IsEnabledInTree() && p->GetPos().Contains(x, y)) Activate(p);
  return true;
}

void SkinWindow::MouseLeave() {
  if (hot_) {
    hot_ = nullptr;
    Invalidate();
  }
}

void SkinWindow::CancelMouse() {
  pushed_ = nullptr;
  hot_ = nullptr;
  Invalidate();
}

void SkinWindow::SetFocus(Control* control) {
  // Setting the same control again sends nothing; null clears the focus without a notification.
  if (control == focus_) return;
  focus_ = control;
  Invalidate();
  if (control) SendNotify(control, "setfocus");
}

bool SkinWindow::KeyDown(Key key, bool shift, char32_t ch) {
  if (!root_) return false;
  switch (key) {
    case Key::kTab: {
      std::vector<Control*> order;
      Layout();
      CollectFocusable(root_.get(), order);
      if (order.empty()) return false;
      std::size_t i = 0;
      for (; i < order.size(); ++i) {
        if (order[i] == focus_) break;
      }
      std::size_t next;
      // Without a focused control in the order, Tab starts at the first and Shift+Tab at the last;
      // otherwise the index wraps: with 3 controls and focus at 0, Shift+Tab picks (0+3-1)%3 = 2.
      if (i == order.size()) {
        next = shift ? order.size() - 1 : 0;
      } else {
        next = shift ? (i + order.size() - 1) % order.size() : (i + 1) % order.size();
      }
      SetFocus(order[next]);
      return true;
    }
    case Key::kSpace:
    case Key::kReturn:
      if (focus_ && focus_->IsButtonLike() && focus_->IsFocusable()) {
        Activate(focus_);
        return true;
      }
      // Space in an edit is typed as a character by re-entering KeyDown with kChar.
      if (focus_ && focus_->Kind() == ControlKind::kEdit && key == Key::kSpace) return KeyDown(Key::kChar, false, U' ');
      return false;
    case Key::kBackSpace:
      if (focus_ && focus_->Kind() == ControlKind::kEdit && !focus_->IsReadOnly() && !focus_->GetText().empty()) {
        std::wstring t = focus_->GetTextW();
        t.pop_back();
        // Where wide text is UTF-16 a character past U+FFFF is two units: both go.
        if (!t.empty() && t.back() >= 0xD800 && t.back() <= 0xDBFF) t.pop_back();
        focus_->SetText(t);
        SendNotify(focus_, "textchanged");
        return true;
      }
      return false;
    case Key::kChar:
      // Characters below 0x20 are not inserted.
      if (focus_ && focus_->Kind() == ControlKind::kEdit && !focus_->IsReadOnly() && ch >= 0x20) {
        std::wstring t = focus_->GetTextW();
        // At MaxChar the key is swallowed: true is returned without changing the text or
        // notifying.
        if (static_cast<int>(t.size()) >= focus_->MaxChar()) return true;
        if (sizeof(wchar_t) == 2 && ch > 0xFFFF) {  // UTF-16: a pair of surrogates
          // For U+1F600: 0x1F600-0x10000 = 0xF600, high unit 0xD800+0x3D = 0xD83D, low unit
          // 0xDC00+0x200 = 0xDE00.
          t.push_back(static_cast<wchar_t>(0xD800 + ((ch - 0x10000) >> 10)));
          t.push_back(static_cast<wchar_t>(0xDC00 + ((ch - 0x10000) & 0x3FF)));
        } else {
          t.push_back(static_cast<wchar_t>(ch));
        }
        focus_->SetText(t);
        SendNotify(focus_, "textchanged");
        return true;
      }
      return false;
    default:
      return false;
  }
}

void SkinWindow::SendNotify(Control* sender, const std::string& type) {
  Notification n;
  n.type = type;
  n.sender = sender;
  Notify(n);
  if (n.handled) return;
  map_.Dispatch(n);
  // The built-in handling runs after the map whether or not an entry matched.
  if (type == "click" && sender) {
    if (sender->Name() == "closebtn") {
      Close(1);
    } else if (sender->Name() == "minbtn") {
      Minimize();
    }
  }
}

void SkinWindow::Activate(Control* c) {
  if (!c || !c->IsButtonLike()) return;
  SendNotify(c, "click");
  // The click goes out before the selection changes, so click handlers see the old state; an
  // option in a group is only ever selected, while checkable controls flip.
  if (c->Kind() == ControlKind::kOption && !c->Group().empty()) {
    c->Selected(true);
  } else if (c->IsCheckable()) {
    c->Selected(!c->IsSelected());
  }
}

void SkinWindow::Close(int param) {
  IWindowHost* host = host_.load();
  if (!host) return;
  // The queued call checks host_ again, so a close that runs after Detach does nothing.
  host->Post([this, param] {
    if (host_.load()) OnCloseRequest(param);
  });
}

void SkinWindow::Minimize() {
  if (IWindowHost* host = host_.load()) host->Minimize();
}

MsgResult SkinWindow::ShowMessageBox(const MessageBoxParams& params) {
  IWindowHost* host = host_.load();
  if (!host) return MsgResult::kNone;
  // Other threads go through Invoke with params and result captured by reference; result stays
  // kNone if the host was detached by then.
  if (host->IsWindowThread()) return host->MessageBox(params);
  MsgResult result = MsgResult::kNone;
  host->Invoke([this, &params, &result] {
    if (IWindowHost* h = host_.load()) result = h->MessageBox(params);
  });
  return result;
}

void SkinWindow::OnCloseRequest(int) {
  if (IWindowHost* host = host_.load()) host->Destroy();
}

void SkinWindow::OnDestroyed() {
  // Quits only while a host is attached.
  if (IWindowHost* host = host_.load()) host->Quit(0);
}

}  // namespace ui
}  // namespace zk
