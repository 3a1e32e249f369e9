// A skinned window: the control tree built from the skin, its layout, input state (hot, pressed,
// focus), notification routing, and the hooks a program's window overrides. It holds no system
// window: a host (IWindowHost) shows it and feeds it input, so the window logic runs headless in
// tests.
//
// Notifications ("click", "selectchanged", "textchanged", "setfocus") are delivered synchronously on
// the window thread: first to Notify() (the receiver), then, unless the receiver set `handled`, to
// the first matching entry of the notification map, then to the built-in handling ("click" on
// "closebtn" posts Close(1), on "minbtn" minimises).
//
// Threads: everything on the window thread, except ShowMessageBox, which any thread may call.
//
// A program's window in short:
//
//   class CMainWnd : public zk::ui::SkinWindow {
//     void OnInitialized() override { Map().Add("click", "", [this](Notification& n) { ... }); }
//     void OnCloseRequest(int param) override { ... ask, then SkinWindow::OnCloseRequest(param); }
//     void OnTimer(int id) override { ... }
//   };
//
//   zk::ui::InitGtk(&error);                                   // window thread from here on
//   auto skin = std::make_shared<zk::ui::SkinArchive>();
//   zk::ui::SkinArchive::FromSelf(*skin, &error);               // resource 104
//   CMainWnd wnd;
//   wnd.LoadSkin(skin, "main.xml", &error);
//   zk::ui::GtkHost host(wnd);                                  // or HeadlessHost in tests
//   host.Create(title);                                         // OnInitialized runs here
//   host.CenterOnWorkArea();
//   return host.Run();                                          // until Quit
#pragma once

#include <atomic>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ui/Control.h"
#include "ui/Geometry.h"
#include "ui/SkinArchive.h"
#include "ui/WindowHost.h"

namespace zk {
namespace ui {

class ImageCache;

struct FontSpec {
  std::string name;
  int size = 12;  // pixels
  bool bold = false;
  bool italic = false;
  bool underline = false;
};

// Window-wide settings of the top skin file.
struct WindowAttrs {
  Size size{400, 300};
  Size minInfo;
  int sizeBox = 0;   // resize band on every edge
  int caption = 0;   // height of the drag area at the top
  bool rtl = false;  // base text direction
  std::map<int, FontSpec> fonts;
  int defaultFont = -1;
};

struct Notification {
  std::string type;
  Control* sender = nullptr;
  bool handled = false;  // set by the receiver to stop the map and the built-in handling
};

class NotifyMap {
 public:
  using Handler = std::function<void(Notification&)>;
  // An empty `senderName` matches every sender. Entries are tried in the order they were added; the
  // first match runs.
  void Add(const std::string& type, const std::string& senderName, Handler handler);
  bool Dispatch(Notification& n) const;

 private:
  struct Entry {
    std::string type, sender;
    Handler handler;
  };
  std::vector<Entry> entries_;
};

enum class Key { kTab, kSpace, kReturn, kEscape, kBackSpace, kLeft, kRight, kChar };

class SkinWindow {
 public:
  SkinWindow();
  virtual ~SkinWindow();
  SkinWindow(const SkinWindow&) = delete;
  SkinWindow& operator=(const SkinWindow&) = delete;

  // Builds the control tree from `topFile` of `archive` (kept by the window for pictures). False
  // with `error` naming the file, element and attribute when the skin is invalid; the window is
  // then left empty.
  bool LoadSkin(std::shared_ptr<const SkinArchive> archive, const std::string& topFile, std::string* error);
  bool IsLoaded() const { return root_ != nullptr; }

  // The host calls Attach once the system window exists; it then calls OnInitialized.
  void Attach(IWindowHost* host);
  // The host is going away: OnDetached() runs (Host() still answers), then Host() returns null.
  void Detach();
  IWindowHost* Host() const { return host_.load(); }

  const WindowAttrs& Attrs() const { return attrs_; }
  const SkinArchive* Archive() const { return archive_.get(); }
  Control* Root() const { return root_.get(); }
  Control* FindControl(const std::string& name) const;
  // Finds `name` below `parent` only when it is of `kind`.
  Control* FindSubControl(Control* parent, const std::string& name, ControlKind kind) const;
  NotifyMap& Map() { return map_; }

  // --- layout and painting
  void SetClientSize(int width, int height);  // from the host
  Size ClientSize() const { return client_; }
  void Layout();                              // recomputes rectangles when something changed
  void NeedLayout();
  void Invalidate();
  ImageCache& Images();

  // --- input, client coordinates in logical pixels. Return true when a control took the event.
  bool MouseMove(int x, int y);
  bool MouseDown(int x, int y);
  bool MouseUp(int x, int y);
  void MouseLeave();
  void CancelMouse();  // the pointer grab was lost (a modal dialog, focus moved away)
  // Tab (with `shift` backwards), Space and Return activate the focused button-like control.
  bool KeyDown(Key key, bool shift, char32_t ch = 0);
  // The deepest visible, enabled control under the point that takes mouse input; null for none.
  Control* HitTest(int x, int y) const;
  // True when the point lies in the caption (drag) area and no control taking input is there.
  bool InCaption(int x, int y) const;
  // Resize edge under the point: bit 1 left, 2 top, 4 right, 8 bottom; 0 for none.
  int ResizeEdgeAt(int x, int y) const;

  Control* Hot() const { return hot_; }
  Control* Pushed() const { return pushed_; }
  Control* Focused() const { return focus_; }
  void SetFocus(Control* control);  // sends "setfocus" when the focus changes to a control

  // Sends a notification from `sender` down the route described above.
  void SendNotify(Control* sender, const std::string& type);
  // A click on `c` as the mouse or keyboard makes it: "click", then toggling for check boxes/options.
  void Activate(Control* c);

  // Posts Close(param) onto the window thread: OnCloseRequest(param) then runs there.
  void Close(int param);
  void Minimize();
  // Shows a message box owned by this window; callable from any thread (a worker waits for the
  // answer). kNone when there is no host or the window went away before the answer.
  MsgResult ShowMessageBox(const MessageBoxParams& params);

  // --- hooks for the program's window
  virtual void OnInitialized() {}
  virtual void Notify(Notification&) {}
  // Default: destroy the window.
  virtual void OnCloseRequest(int param);
  // Default: quit the host's loop with 0.
  virtual void OnDestroyed();
  // The host is detaching (its destructor): the last moment it takes queued calls.
  virtual void OnDetached() {}
  virtual void OnTimer(int) {}
  // The client size changed (host resize or ResizeClient).
  virtual void OnSize(int, int) {}

  // Called by controls: a control is about to leave the tree or become hidden/disabled.
  void ForgetControl(Control* c);

 private:
  void ForgetIfHidden();

  std::shared_ptr<const SkinArchive> archive_;
  WindowAttrs attrs_;
  std::unique_ptr<Control> root_;
  std::unique_ptr<ImageCache> images_;
  std::atomic<IWindowHost*> host_{nullptr};  // read by workers in ShowMessageBox
  NotifyMap map_;
  Size client_;
  bool layoutDirty_ = true;
  Control* hot_ = nullptr;
  Control* pushed_ = nullptr;
  Control* focus_ = nullptr;
};

}  // namespace ui
}  // namespace zk
