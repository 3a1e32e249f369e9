// An in-memory host: no system window, no display. Timers, queued calls and dialogs are recorded and
// driven by the caller (tests of window logic, off-screen tools).
//
// Threads: Post and Invoke may be called from any thread; everything else on the thread that owns
// the host (its "window thread", the thread that constructed it). Queued calls follow the GTK host's
// rules (the same CallQueue): they run when the owner calls RunPending(); Destroy() or the host's
// destructor drops them, and Invoke from another thread then returns false.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "ui/CallQueue.h"
#include "ui/SkinWindow.h"
#include "ui/WindowHost.h"

namespace zk {
namespace ui {

class HeadlessHost : public IWindowHost {
 public:
  // Attaches `window` (calling its OnInitialized) with the skin's client size.
  explicit HeadlessHost(SkinWindow& window);
  ~HeadlessHost() override;

  // --- IWindowHost
  void Invalidate() override { ++invalidations_; }
  Size GetClientSize() const override { return client_; }
  void ResizeClient(int width, int height) override;
  void Minimize() override { minimized_ = true; }
  void Present() override { minimized_ = false; }
  void CenterOnWorkArea() override { centered_ = true; }
  bool SetIcon(const std::string& png) override;
  void SetTitle(const std::string& title) override { title_ = title; }
  void Destroy() override;
  void Quit(int code) override { quitCode_ = code; }
  bool SetTimer(int id, unsigned periodMs) override;
  bool KillTimer(int id) override;
  void Post(std::function<void()> fn) override;
  bool Invoke(std::function<void()> fn) override;
  bool IsWindowThread() const override { return calls_->IsOwnerThread(); }
  MsgResult MessageBox(const MessageBoxParams& params) override;
  bool ChooseFolder(const std::string& title, std::string& path) override;
  void SetDialogTexts(const DialogTexts& texts) override { dialogTexts_ = texts; }

  // --- driving and inspection
  // Runs queued calls (including those queued while running) until none is left; returns how many ran.
  int RunPending();
  int PendingCalls() const;  // queued and not yet run
  // Calls the window's OnTimer(id) when the timer is set; false otherwise.
  bool FireTimer(int id);
  bool HasTimer(int id) const { return timers_.count(id) != 0; }
  unsigned TimerPeriod(int id) const;
  // The answers the next message boxes / folder choosers give, in order. Without one a message box
  // answers kNone and a folder chooser is cancelled.
  void QueueMessageBoxAnswer(MsgResult r) { boxAnswers_.push_back(r); }
  void QueueFolderAnswer(bool chosen, const std::string& path) { folderAnswers_.push_back({chosen, path}); }
  const std::vector<MessageBoxParams>& MessageBoxes() const { return boxes_; }
  const std::vector<std::string>& FolderTitles() const { return folderTitles_; }
  int Invalidations() const { return invalidations_; }
  bool Minimized() const { return minimized_; }
  bool Centered() const { return centered_; }
  bool Destroyed() const { return destroyed_; }
  int QuitCode() const { return quitCode_; }  // -1 until Quit
  const std::string& Title() const { return title_; }
  bool HasIcon() const { return hasIcon_; }
  const DialogTexts& GetDialogTexts() const { return dialogTexts_; }

 private:
  SkinWindow& window_;
  Size client_;
  int invalidations_ = 0;
  bool minimized_ = false, centered_ = false, destroyed_ = false, hasIcon_ = false;
  int quitCode_ = -1;
  std::string title_;
  DialogTexts dialogTexts_;
  std::map<int, unsigned> timers_;
  std::deque<MsgResult> boxAnswers_;
  std::deque<std::pair<bool, std::string>> folderAnswers_;
  std::vector<MessageBoxParams> boxes_;
  std::vector<std::string> folderTitles_;
  std::shared_ptr<CallQueue> calls_;  // the same queue as the GTK host's
};

}  // namespace ui
}  // namespace zk
