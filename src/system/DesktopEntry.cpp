#include "system/DesktopEntry.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/FileUtil.h"
#include "log/Log.h"
#include "system/ProcessServices.h"

namespace zk {
namespace {

constexpr const char* kFallbackId = "zkstub";

// One line of a value: line breaks would start new keys.
std::string OneLine(const std::string& text) {
  std::string out;
  for (char c : text) out += (c == '\n' || c == '\r') ? ' ' : c;
  return out;
}

// The program as the Exec key wants it: quoted, with the characters that are special inside quotes
// escaped, and '%' doubled (field codes). The backslashes are doubled once more, since the value
// is a string that the desktop entry's own escape rules apply to first.
std::string ExecQuoted(const std::string& program) {
  std::string out = "\"";
  for (char c : OneLine(program)) {
    if (c == '"' || c == '`' || c == '$') {
      out += "\\\\";
      out += c;
    } else if (c == '\\') {
      out += "\\\\\\\\";
    } else if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

bool ReadFile(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  text = buffer.str();
  return true;
}

bool IsOurs(const std::string& text) {
  return text.find(std::string("\n") + DesktopEntry::kMarker + "\n") != std::string::npos;
}

// File operations of this thread with another user's file-system ids for as long as it lives (root
// only; nothing when `active` is false). Linux keeps these ids per thread.
class ActAs {
 public:
  ActAs(bool active, uid_t uid, gid_t gid) : active_(active) {
    if (!active_) return;
    ::setfsgid(gid);
    ::setfsuid(uid);
  }
  ~ActAs() {
    if (!active_) return;
    ::setfsuid(0);
    ::setfsgid(0);
  }
  ActAs(const ActAs&) = delete;
  ActAs& operator=(const ActAs&) = delete;

 private:
  bool active_;
};

}  // namespace

std::string DesktopAppIdOf(const std::string& baseName) {
  std::string id;
  for (char c : baseName) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                      c == '-' || c == '.';
    id += keep ? c : '_';
  }
  if (id.find_first_not_of("_.") == std::string::npos) return kFallbackId;
  return id;
}

const std::string& DesktopAppId() {
  static const std::string id = DesktopAppIdOf(ModuleBaseName());
  return id;
}

void UseDesktopAppId(const std::string& appId) { g_set_prgname(appId.c_str()); }

std::string DesktopEntry::ApplicationsFolder(bool* asUser, uid_t* uid, gid_t* gid) {
  if (asUser) *asUser = false;
  DesktopUser user;
  if (GetDesktopUser(user)) {
    // Root for a desktop user: that user's dock reads that user's folder.
    if (user.home.empty() || user.home[0] != '/') return std::string();
    if (asUser) *asUser = true;
    if (uid) *uid = user.uid;
    if (gid) *gid = user.gid;
    std::string home = user.home;
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    return home + "/.local/share/applications";
  }
  std::string data;
  const char* env = std::getenv("XDG_DATA_HOME");
  if (env && *env == '/') {
    data = env;
  } else {
    const std::string home = HomeFolder();
    if (home.empty() || home[0] != '/') return std::string();
    data = home + "/.local/share";
  }
  while (data.size() > 1 && data.back() == '/') data.pop_back();
  return data + "/applications";
}

std::string DesktopEntry::Text(const std::string& appId, const std::string& name, const std::string& program) {
  std::string text = "[Desktop Entry]\n";
  text += "Type=Application\n";
  text += "Name=" + OneLine(name.empty() ? appId : name) + "\n";
  text += "Exec=" + ExecQuoted(program) + "\n";
  text += "StartupWMClass=" + appId + "\n";
  text += "NoDisplay=true\n";
  text += "Terminal=false\n";
  text += std::string(kMarker) + "\n";
  return text;
}

std::unique_ptr<DesktopEntry> DesktopEntry::Provide(const std::string& appId, const std::string& name,
                                                    const std::string& program) {
  bool asUser = false;
  uid_t uid = 0;
  gid_t gid = 0;
  const std::string folder = ApplicationsFolder(&asUser, &uid, &gid);
  return ProvideIn(folder, appId, name, program, asUser, uid, gid);
}

std::unique_ptr<DesktopEntry> DesktopEntry::ProvideIn(const std::string& folder, const std::string& appId,
                                                      const std::string& name, const std::string& program,
                                                      bool ownerSet, uid_t ownerUid, gid_t ownerGid) {
  if (folder.empty() || appId.empty() || DesktopAppIdOf(appId) != appId) {
    LOG_INFO("no desktop entry: no data folder or no usable application id");
    return nullptr;
  }
  const std::string path = folder + "/" + appId + ".desktop";
  // The file work, as the owner when there is one; its outcome is logged afterwards, as ourselves
  // (the log file is ours, not the owner's).
  std::string failure;
  {
    ActAs actAs(ownerSet, ownerUid, ownerGid);
    std::string existing;
    if (ReadFile(path, existing) && !IsOurs(existing)) {
      failure = "desktop entry " + path + " exists and is not ours: it stays as it is";
    } else if (!CreateFolderTree(folder)) {
      failure = "no desktop entry: cannot make " + folder + ": " + std::strerror(errno);
    } else {
      // Replaced as a whole (base/FileUtil.h), so that a dock watching the folder never reads half an
      // entry; not flushed, since it lives for this run only (a crash leaves it for the next run to
      // rewrite).
      std::string error;
      if (!ReplaceFileUnflushed(path, Text(appId, name, program), 0644, error)) failure = "no desktop entry: " + error;
    }
  }
  if (!failure.empty()) {
    LOG_INFO("%s", failure.c_str());
    return nullptr;
  }
  LOG_INFO("desktop entry %s provided for this run", path.c_str());
  std::unique_ptr<DesktopEntry> entry(new DesktopEntry(path));
  entry->asUser_ = ownerSet;
  entry->uid_ = ownerUid;
  entry->gid_ = ownerGid;
  return entry;
}

void DesktopEntry::RemoveOnSignals() {
  struct Watch {
    DesktopEntry* entry;
    int signal;
  };
  const int signals[] = {SIGTERM, SIGHUP, SIGINT};
  for (std::size_t i = 0; i < 3; ++i) {
    if (signalSources_[i]) continue;
    signalSources_[i] = g_unix_signal_add_full(
        G_PRIORITY_HIGH, signals[i],
        [](gpointer data) -> gboolean {
          const Watch* watch = static_cast<Watch*>(data);
          LOG_INFO("signal %d: the run ends", watch->signal);
          watch->entry->Remove();
          std::signal(watch->signal, SIG_DFL);
          std::raise(watch->signal);
          return G_SOURCE_REMOVE;
        },
        new Watch{this, signals[i]}, [](gpointer data) { delete static_cast<Watch*>(data); });
  }
}

DesktopEntry::~DesktopEntry() {
  for (unsigned& source : signalSources_) {
    if (source) g_source_remove(source);
    source = 0;
  }
  Remove();
}

void DesktopEntry::Remove() {
  if (removed_) return;
  removed_ = true;
  std::string failure;
  {
    ActAs actAs(asUser_, uid_, gid_);
    std::string text;
    if (!ReadFile(path_, text)) return;
    if (!IsOurs(text)) {
      failure = "desktop entry " + path_ + " was replaced meanwhile: it stays";
    } else if (::unlink(path_.c_str()) != 0) {
      failure = "cannot remove desktop entry " + path_ + ": " + std::strerror(errno);
    }
  }
  if (!failure.empty()) LOG_INFO("%s", failure.c_str());
}

}  // namespace zk
