// The GTK host: an undecorated top-level window that shows a SkinWindow, feeds it mouse and keyboard
// input, runs its timers and queued calls on the GTK main loop, and shows its modal dialogs.
//
// Window thread: the thread that called InitGtk and constructs the host; every member except Post,
// Invoke and IsWindowThread must be called on it.
//
// Lifetime rules for queued calls (Post/Invoke from any thread; ui/CallQueue.h):
//  - A call posted while the host lives runs on the window thread in the order of posting, unless
//    Destroy() or the host's destructor comes first: from then on queued and new calls are dropped
//    (never run), and every thread waiting in Invoke is released with false.
//  - The host object itself must outlive every call of Post/Invoke made on it (the entry point keeps
//    it until the process ends); the SkinWindow must outlive its host.
//  - Invoke from the window thread runs the call at once; it never waits on itself.
#pragma once

#include <gtk/gtk.h>

#include <map>
#include <memory>
#include <string>

#include "ui/CallQueue.h"
#include "ui/SkinWindow.h"
#include "ui/WindowHost.h"

namespace zk {
namespace ui {

// Initialises GTK on the calling thread, which becomes the window thread. False (with `error`) when
// there is no display. Safe to call more than once. The first call sets an environment variable for
// its duration, so make it before other threads start.
bool InitGtk(std::string* error);

class GtkHost : public IWindowHost {
 public:
  explicit GtkHost(SkinWindow& window);
  ~GtkHost() override;
  GtkHost(const GtkHost&) = delete;
  GtkHost& operator=(const GtkHost&) = delete;

  // Creates the system window at the skin's size with `title`, attaches the SkinWindow (its
  // OnInitialized runs) and shows the window. False when the skin is not loaded.
  bool Create(const std::string& title);
  // Runs the main loop until Quit; returns Quit's code.
  int Run();
  GtkWidget* Widget() const { return window_; }

  // --- IWindowHost
  void Invalidate() override;
  Size GetClientSize() const override;
  void ResizeClient(int width, int height) override;
  void Minimize() override;
  void Present() override;
  void CenterOnWorkArea() override;
  bool SetIcon(const std::string& png) override;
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

 private:
  static gboolean OnDraw(GtkWidget*, cairo_t* cr, gpointer self);
  static void OnSizeAllocate(GtkWidget*, GdkRectangle* alloc, gpointer self);
  static gboolean OnButtonPress(GtkWidget*, GdkEventButton* ev, gpointer self);
  static gboolean OnButtonRelease(GtkWidget*, GdkEventButton* ev, gpointer self);
  static gboolean OnMotion(GtkWidget*, GdkEventMotion* ev, gpointer self);
  static gboolean OnLeave(GtkWidget*, GdkEventCrossing* ev, gpointer self);
  static gboolean OnKeyPress(GtkWidget*, GdkEventKey* ev, gpointer self);
  static gboolean OnFocusOut(GtkWidget*, GdkEventFocus* ev, gpointer self);
  static gboolean OnDelete(GtkWidget*, GdkEvent* ev, gpointer self);
  static gboolean OnTimerTick(gpointer data);
  void UpdateCursor(int x, int y);
  void KillAllTimers();

  SkinWindow& skin_;
  GtkWidget* window_ = nullptr;
  GtkWidget* area_ = nullptr;
  std::shared_ptr<CallQueue> calls_;  // Post/Invoke; closed by Destroy and the destructor
  int queueId_ = 0;                   // the queue's number for the main loop's idle sources
  std::map<int, guint> timers_;
  GMainLoop* loop_ = nullptr;
  int quitCode_ = 0;
  bool quitRequested_ = false;
  bool destroyed_ = false;
  int lastEdge_ = -1;
  bool painted_ = false;  // the first frame was drawn (and logged)
  DialogTexts dialogTexts_;
};

}  // namespace ui
}  // namespace zk
