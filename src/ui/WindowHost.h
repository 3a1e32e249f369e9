// What a skinned window needs from the system window that shows it. The GTK host (GtkHost.h) is the
// real one; HeadlessHost.h is an in-memory one for tests and off-screen tools.
//
// Threads: every member is called on the window thread except Post, Invoke and IsWindowThread,
// which any thread may call.
#pragma once

#include <functional>
#include <string>

#include "ui/Geometry.h"

namespace zk {
namespace ui {

enum class MsgButtons { kOk, kOkCancel, kYesNo, kAbortRetryIgnore };
enum class MsgIcon { kNone, kInformation, kWarning, kQuestion, kError };
// The answers carry the numbers of the classic message-box results; kNone = no answer (the window
// was gone or the box could not be shown).
enum class MsgResult { kNone = 0, kOk = 1, kCancel = 2, kAbort = 3, kRetry = 4, kIgnore = 5, kYes = 6, kNo = 7 };

struct MessageBoxParams {
  std::string text;     // UTF-8
  std::string caption;  // UTF-8, the dialog's title
  MsgButtons buttons = MsgButtons::kOk;
  MsgIcon icon = MsgIcon::kNone;
  bool rtl = false;     // right-to-left reading and right alignment
};

// The button texts of the modal dialogs in the window's language (UTF-8; "_" marks a mnemonic). An
// empty text keeps the host's own English one.
struct DialogTexts {
  std::string ok, cancel, yes, no, abort, retry, ignore;
  std::string select;  // the folder chooser's accept button
  bool rtl = false;    // the folder chooser reads right to left (message boxes carry their own flag)
};

class IWindowHost {
 public:
  virtual ~IWindowHost() = default;

  virtual void Invalidate() = 0;                      // repaint soon
  virtual Size GetClientSize() const = 0;
  virtual void ResizeClient(int width, int height) = 0;  // logical pixels; the window is told back
  virtual void Minimize() = 0;
  virtual void Present() = 0;                         // show, restore from minimised, raise
  virtual void CenterOnWorkArea() = 0;
  virtual bool SetIcon(const std::string& png) = 0;   // false when the picture does not decode
  // True when the window already shows the program's own icon (a Windows program's icon group), so
  // that a resource block without a picture leaves it with one.
  virtual bool HasProgramIcon() const { return false; }
  virtual void SetTitle(const std::string& title) = 0;
  // Destroys the system window; the window's OnDestroyed hook runs before this returns.
  virtual void Destroy() = 0;
  // Ends the host's message loop with `code` (Run returns it).
  virtual void Quit(int code) = 0;

  // Timers by id: a second SetTimer with the same id restarts it with the new period. OnTimer runs
  // on the window thread. KillTimer of an unknown id returns false.
  virtual bool SetTimer(int id, unsigned periodMs) = 0;
  virtual bool KillTimer(int id) = 0;

  // Queued calls onto the window thread (any thread). Post returns at once; the call runs later on
  // the window thread, or never when the host is destroyed first. Invoke runs `fn` on the window
  // thread and waits for it: called on the window thread it runs `fn` at once; otherwise it returns
  // true after `fn` ran, or false without running it when the host is destroyed before it could
  // (a waiting thread is released then, never left hanging).
  virtual void Post(std::function<void()> fn) = 0;
  virtual bool Invoke(std::function<void()> fn) = 0;
  virtual bool IsWindowThread() const = 0;

  // Modal dialogs owned by the window (window thread).
  virtual MsgResult MessageBox(const MessageBoxParams& params) = 0;
  // Folder chooser: true with `path` set to the chosen folder (absolute, no trailing "/"), false when
  // cancelled.
  virtual bool ChooseFolder(const std::string& title, std::string& path) = 0;
  // The texts of the dialogs shown from now on (window thread).
  virtual void SetDialogTexts(const DialogTexts& texts) = 0;
};

}  // namespace ui
}  // namespace zk
