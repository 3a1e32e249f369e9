// The tie between the running window and the desktop's launcher entry (dock, taskbar).
//
// Docks find the launcher entry of a window through its application id (the X11 WM_CLASS instance,
// the Wayland app_id) and a desktop entry of that name; the progress of TaskbarProgress is addressed
// to "application://<id>.desktop". A downloaded stub is installed nowhere, so for the duration of its
// run it provides that desktop entry itself: <data home>/applications/<id>.desktop, where the data
// home is $XDG_DATA_HOME when absolute, else ~/.local/share. The entry is hidden from menus
// (NoDisplay) and removed when the run ends.
//
// An entry of that name that this program did not write (the installed product's own, say) is left
// alone: it is neither replaced nor removed. One that an earlier run left behind (a crash) is
// replaced and removed as usual.
//
// A run ended by SIGTERM, SIGHUP or SIGINT (the session ending, a user's interrupt) still removes
// its entry once RemoveOnSignals() has been called: the signal is taken on the main loop, the entry
// removed, and the signal raised again with its default action, so the process ends as it would have.
//
// Threads: the window thread makes and ends the object and runs the default main context;
// DesktopAppId() is safe from any thread.
#pragma once

#include <memory>
#include <string>

namespace zk {

// The application id of this run: the program's file name without extension (as the log names it),
// with every character outside [A-Za-z0-9_.-] replaced by '_'; "zkstub" when that leaves nothing.
const std::string& DesktopAppId();
// The rule behind DesktopAppId(), for any base name.
std::string DesktopAppIdOf(const std::string& baseName);
// Makes `appId` this process's program name (g_set_prgname), from which GTK derives the window's
// WM_CLASS and Wayland app_id. Call before the display is opened.
void UseDesktopAppId(const std::string& appId);

class DesktopEntry {
 public:
  // The marker line that identifies an entry written by this program.
  static constexpr const char* kMarker = "X-Zk-Transient=true";

  // Writes the entry for `appId`, named `name` (the window title), starting `program` (an absolute
  // path). Null when no data home can be found, when an entry that is not ours exists, or when
  // writing fails (logged in each case).
  static std::unique_ptr<DesktopEntry> Provide(const std::string& appId, const std::string& name,
                                               const std::string& program);
  // Removes the entry unless it has been replaced by one that is not ours meanwhile.
  ~DesktopEntry();
  DesktopEntry(const DesktopEntry&) = delete;
  DesktopEntry& operator=(const DesktopEntry&) = delete;

  const std::string& Path() const { return path_; }
  // Watches SIGTERM, SIGHUP and SIGINT on the default main context until the object ends (see above).
  void RemoveOnSignals();

  // The text of the entry (exposed for tests).
  static std::string Text(const std::string& appId, const std::string& name, const std::string& program);
  // The folder the entries go to, without trailing "/"; empty when none can be determined.
  static std::string ApplicationsFolder();

 private:
  explicit DesktopEntry(std::string path) : path_(std::move(path)) {}
  void Remove();
  std::string path_;
  bool removed_ = false;
  unsigned signalSources_[3] = {0, 0, 0};
};

}  // namespace zk
