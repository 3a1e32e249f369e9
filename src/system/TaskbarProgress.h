// The progress indicator on the program's launcher/taskbar entry.
//
// Windows: the taskbar button of the attached window, through ITaskbarList3 (SetProgressState,
// SetProgressValue over 0..10000); states map one to one. Before Attach, and when the shell has no
// taskbar list, every call only records the state.
//
// Linux: it is published as the desktop's launcher-entry signal on the session bus:
//   interface "com.canonical.Unity.LauncherEntry", member "Update", object path
//   "/com/canonical/unity/launcherentry/<hash of the uri>", arguments (sa{sv}):
//   "application://<desktop id>.desktop" and {"progress": double 0..1, "progress-visible": bool,
//   "urgent": bool}.
// States map as: no progress -> hidden; indeterminate and normal -> visible; error and paused ->
// visible and urgent. Every change sends the complete set of properties.
//
// The session bus is found through DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus, else (root
// acting for a desktop user) /run/user/<uid>/bus; the object never starts a bus of its own. Without
// a bus every call does nothing.
//
// Threads: the object belongs to the window thread (the install flow carries worker requests over
// to it); on Linux the bus connection sends on GIO's own worker thread, so no call blocks on the bus.
// On Windows the window thread must have COM initialised (the window host does).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class TaskbarProgress {
 public:
  enum State : int { kNoProgress = 0, kIndeterminate = 1, kNormal = 2, kError = 4, kPaused = 8 };

  // `desktopId` (Linux): the desktop file's name without ".desktop"; empty takes zk::DesktopAppId(),
  // the id of the window and of the desktop entry this run provides (system/DesktopEntry.h).
  // Windows ignores it.
  static std::unique_ptr<TaskbarProgress> Create(const std::string& desktopId = std::string());
  ~TaskbarProgress();
  TaskbarProgress(const TaskbarProgress&) = delete;
  TaskbarProgress& operator=(const TaskbarProgress&) = delete;

  // Remembers the window (Windows: its HWND), connects to the bus or the taskbar list if that failed
  // before, and shows indeterminate.
  void Attach(void* window);
  // One of the states above; other values are ignored.
  void SetState(int state);
  // Progress as completed of total (0 of 0 is 0). Like the taskbar it stands in for, a value set
  // while hidden or indeterminate switches the state to normal.
  void SetValue(std::uint64_t completed, std::uint64_t total);

  // Linux: the bus is connected; Windows: the shell's taskbar list is there.
  bool Connected() const { return connection_ != nullptr; }
  const std::string& AppUri() const { return appUri_; }
  int CurrentState() const { return state_; }
  double Progress() const { return progress_; }

 private:
  explicit TaskbarProgress(std::string appUri);
  void Connect();
  void Publish();

  std::string appUri_;
  std::string objectPath_;
  void* connection_ = nullptr;  // the GDBusConnection (Linux) or the ITaskbarList3 (Windows), owned
  void* window_ = nullptr;
  int state_ = kNoProgress;
  double progress_ = 0.0;
};
