// The Win32 host: a popup window of the skin's size that shows a SkinWindow, painted through a
// Direct2D render target and the Direct2D painter (PainterD2D.h), fed with the mouse and the keyboard
// like the GTK host feeds it, with the skin's timers, the queued calls, the modal dialogs and the
// controls exposed to screen readers through MSAA (IAccessible on WM_GETOBJECT).
//
// Sizes: the skin speaks logical pixels; the window is per-monitor DPI aware (the program's
// manifest), so the host multiplies by the monitor's scale (dpi / 96) on the way out and divides on
// the way in, and follows WM_DPICHANGED when the window moves to another monitor.
//
// Window thread: the thread that constructs the host; every member except Post, Invoke and
// IsWindowThread must be called on it. The constructor initialises COM there (apartment threaded)
// for the dialogs, the taskbar list and WIC, and the destructor ends it again.
//
// Lifetime rules for queued calls (Post/Invoke from any thread; ui/CallQueue.h), as the GTK host's:
//  - A call posted while the host lives runs on the window thread in the order of posting (also
//    inside a modal dialog's loop, and before Create), unless Destroy() or the host's destructor
//    comes first: from then on queued and new calls are dropped (never run), and every thread
//    waiting in Invoke is released with false.
//  - The host object itself must outlive every call of Post/Invoke made on it (the entry point keeps
//    it until the process ends); the SkinWindow must outlive its host.
//  - Invoke from the window thread runs the call at once; it never waits on itself.
//
// Timers and queued calls go through a message-only window of the host, so they run whatever loop
// pumps the thread's messages (a message box's too), as they do on GTK's main loop.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "ui/CallQueue.h"
#include "ui/SkinWindow.h"
#include "ui/WindowHost.h"

namespace zk {
namespace ui {

class Win32Host : public IWindowHost {
 public:
  explicit Win32Host(SkinWindow& window);
  ~Win32Host() override;
  Win32Host(const Win32Host&) = delete;
  Win32Host& operator=(const Win32Host&) = delete;

  // Creates the popup window at the skin's size (times the monitor's scale) with `title` and the
  // program's icon (resource 101, when the program has one), attaches the SkinWindow (its
  // OnInitialized runs) and shows the window. False when the skin is not loaded or the window
  // cannot be made (no desktop: the log says why).
  bool Create(const std::string& title);
  // Runs the message loop until Quit (or WM_QUIT); returns Quit's code.
  int Run();
  // The system window (an HWND); null before Create and after Destroy.
  void* Handle() const;
  // Device pixels per logical pixel of the window's monitor (1 at 96 dpi).
  double Scale() const;

  // --- IWindowHost
  void Invalidate() override;
  Size GetClientSize() const override;
  void ResizeClient(int width, int height) override;
  void Minimize() override;
  void Present() override;
  void CenterOnWorkArea() override;
  bool SetIcon(const std::string& png) override;
  bool HasProgramIcon() const override;
  void SetTitle(const std::string& title) override;
  void Destroy() override;
  void Quit(int code) override;
  bool SetTimer(int id, unsigned periodMs) override;
  bool KillTimer(int id) override;
  void Post(std::function<void()> fn) override;
  bool Invoke(std::function<void()> fn) override;
  bool IsWindowThread() const override;
  MsgResult MessageBox(const MessageBoxParams& params) override;
  bool ChooseFolder(const std::string& title, std::string& path) override;
  void SetDialogTexts(const DialogTexts& texts) override { dialogTexts_ = texts; }

  // The system side (Win32Host_win.h): window procedures, render target, icons, accessibility.
  struct Native;

 private:
  friend struct Native;
  void KillAllTimers();

  SkinWindow& skin_;
  std::unique_ptr<Native> native_;
  std::shared_ptr<CallQueue> calls_;  // Post/Invoke; closed by Destroy and the destructor
  std::map<int, unsigned> timers_;    // id -> period (ms)
  int quitCode_ = 0;
  bool quitRequested_ = false;
  bool destroyed_ = false;
  bool painted_ = false;  // the first frame was drawn (and logged)
  DialogTexts dialogTexts_;
};

}  // namespace ui
}  // namespace zk
