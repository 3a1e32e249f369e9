// What the install session needs from the window, and the one door through which it reaches it.
//
// InstallView is implemented by the main window's view binding. Every member runs on the window
// thread; the session never calls it directly, only through ViewLink::Run.
//
// ViewLink carries a call from any thread to the window thread and waits for it, so the changes a
// worker makes happen in the order it makes them, and a worker that asks the user waits for the
// answer. The window cuts the link when its host goes away (the window is destroyed or the host
// detaches); from then on no view code runs at all: Run does nothing and returns false, a question
// answers "no answer", and threads waiting for a call that had not started yet are released. A call
// already running on the window thread (a question inside a modal loop) finishes first; its waiter
// is released when it has.
//
// Lifetime: the link is shared (shared_ptr) by the session and every call in flight. The view must
// outlive the link's attachment (the window cuts it in its destructor at the latest); the poster
// passed at construction is called only under the link's lock while attached, so the host it posts
// to only has to live until Cut() returns.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "ui/WindowHost.h"

namespace zk {

class InstallView {
 public:
  virtual ~InstallView() = default;

  // --- pages ("switch": 0 home, 1 banner)
  virtual bool HasPages() const = 0;
  virtual int CurrentPage() const = 0;  // -1 without pages
  // The page of a window state: kWindow_Init page 0 with Start Now hidden; kWindow_Downloading the
  // customise panel closed (with its notification) and page 1; kWindow_Finish page 0;
  // kWindow_InstallFailed page 2.
  virtual void ShowStatePage(int state) = 0;
  // The failure page's text (what went wrong); Retry gets the focus.
  virtual void ShowFailure(const std::wstring& text) = 0;
  // The finish page's controls: Start Now shown and focused, Install, the agreement row, the line
  // and the tip picture hidden; the taskbar indicator normal and full.
  virtual void ShowFinishControls() = 0;
  virtual bool StartButtonShown() const = 0;  // the finish page is on screen

  // --- progress: the bar, the "%d %%" label and the taskbar indicator
  virtual void SetProgress(int percent) = 0;
  virtual void ShowPathTip(const std::wstring& text) = 0;

  // --- questions: a modal box owned by the window with the product title as caption
  virtual ui::MsgResult Ask(const std::wstring& text, ui::MsgButtons buttons, ui::MsgIcon icon) = 0;

  // --- taskbar indicator (TaskbarProgress states), timers, the session's own close
  virtual void SetTaskbarState(int state) = 0;
  virtual void StartTimer(int id, unsigned periodMs) = 0;
  virtual void StopTimer(int id) = 0;
  virtual void CloseWithoutQuestion() = 0;  // posts the close that asks nothing
};

class ViewLink : public std::enable_shared_from_this<ViewLink> {
 public:
  // Queues a call onto the window thread (returns at once). Called only under the link's lock.
  using Poster = std::function<void(std::function<void()>)>;

  static std::shared_ptr<ViewLink> Create(InstallView& view, Poster post, std::function<bool()> onWindowThread);

  // Any thread. Runs fn(view) on the window thread and waits for it; on the window thread at once.
  // False when the link is cut before fn could start (fn did not run).
  bool Run(const std::function<void(InstallView&)>& fn);
  // Asks through the view; kNone when the link is cut.
  ui::MsgResult Ask(const std::wstring& text, ui::MsgButtons buttons, ui::MsgIcon icon);

  // Window thread. Detaches the view; releases every waiter whose call has not started.
  void Cut();
  bool Attached() const;

 private:
  struct Call;
  ViewLink(InstallView& view, Poster post, std::function<bool()> onWindowThread);
  void RunQueued(const std::shared_ptr<Call>& call);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  InstallView* view_;  // null once cut
  Poster post_;
  std::function<bool()> onWindowThread_;
};

}  // namespace zk
