// The tie between the running window and the desktop's launcher entry (dock, taskbar).
//
// Docks find the launcher entry of a window through its application id (the X11 WM_CLASS instance,
// the Wayland app_id) and a desktop entry of that name; the progress of TaskbarProgress is addressed
// to "application://<id>.desktop". A downloaded stub is installed nowhere, so for the duration of its
// run it provides that desktop entry itself: <data home>/applications/<id>.desktop, where the data
// home is $XDG_DATA_HOME when absolute, else ~/.local/share. The entry is hidden from menus
// (NoDisplay) and removed when the run ends.
//
// Run as root on behalf of a desktop user (sudo, pkexec; see zk::GetDesktopUser), the entry belongs
// to that user's dock: it goes to <that user's home>/.local/share/applications, and every file
// operation on it is made with that user's file-system ids (setfsuid, this thread only), so the
// entry is the user's own and root's rights are never used inside the user's folders.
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

#include <sys/types.h>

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

  // Provide() with the folder given, acting as `owner` (uid, gid) when ownerSet; for tests.
  static std::unique_ptr<DesktopEntry> ProvideIn(const std::string& folder, const std::string& appId,
                                                 const std::string& name, const std::string& program,
                                                 bool ownerSet, uid_t ownerUid, gid_t ownerGid);
  // The text of the entry (exposed for tests).
  static std::string Text(const std::string& appId, const std::string& name, const std::string& program);
  // The folder the entries go to, without trailing "/"; empty when none can be determined. `asUser`
  // is set when the files there are to be handled as the desktop user (uid, gid).
  static std::string ApplicationsFolder(bool* asUser = nullptr, uid_t* uid = nullptr, gid_t* gid = nullptr);

 private:
  explicit DesktopEntry(std::string path) : path_(std::move(path)) {}
  void Remove();
  std::string path_;
  bool asUser_ = false;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  bool removed_ = false;
  unsigned signalSources_[3] = {0, 0, 0};
};

}  // namespace zk
