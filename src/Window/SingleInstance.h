// One running copy per instance name (per user).
//
// The first copy takes an advisory lock (flock) on "<runtime dir>/<name>.lock" and listens on the Unix
// socket "<runtime dir>/<name>.sock". A later copy that finds the lock taken connects to the socket,
// sends its window title and ends. The first copy hands every title it receives to its callback; the
// window presents itself only when the title equals its own.
//
// The runtime dir is $XDG_RUNTIME_DIR (private to the user); without one, "<cache>/zorkan_down"
// ($XDG_CACHE_HOME or ~/.cache), made (0700) when missing and refused unless it is a folder of the
// user's that nobody else can write; /tmp with the user id in the file names only when no home folder
// is known. For root it is always kRootRuntimeDir, with the same rule for root. The lock dies with its process, so a crashed copy never blocks a new start; a socket file left
// by a crashed copy is replaced. Connections from other users are refused (peer credentials).
//
// On Windows the first copy holds the named mutex "Local\zorkan_down.<name>" (one per logon session) and
// a message-only window of the class "zorkan_down.<name>"; a later copy finds the mutex taken, finds
// that window and hands its title over with WM_COPYDATA. A mutex dies with its process as the lock
// does. LockPath() is then the mutex name and SocketPath() the window class.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace zk {

inline constexpr const char* kPrivateFolderName = "zorkan_down";
inline constexpr const char* kRootRuntimeDir = "/run/zorkan_down";

// Makes `dir` (0700) when missing; true when it is a real folder (not a link) owned by `owner`, with
// no write bit for group or others. `error` says why not.
// Linux only.
bool PreparePrivateDir(const std::string& dir, std::uint32_t owner, std::string& error);
// PreparePrivateDir for root.
bool PrepareRootRuntimeDir(const std::string& dir, std::string& error);

class SingleInstance {
 public:
  // Runs on the listener thread, once per received title (at most 4096 bytes of UTF-8).
  using TitleCallback = std::function<void(const std::string& title)>;

  // `runtimeDir` overrides the folder (tests); empty = kRootRuntimeDir for root, else
  // $XDG_RUNTIME_DIR or /tmp.
  explicit SingleInstance(std::string name, std::string runtimeDir = std::string());
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // True when this process is the first copy. Any failure to take the lock counts as "another copy
  // exists", as a failed mutex does.
  bool Acquire();
  // First copy: starts listening; `onTitle` runs on a background thread.
  bool Listen(TitleCallback onTitle);
  // Later copy: sends `title` to the first copy. True when it was delivered.
  bool SendTitle(const std::string& title) const;

  const std::string& LockPath() const { return lockPath_; }
  const std::string& SocketPath() const { return socketPath_; }

 private:
  struct Handles;  // each platform's handles (SingleInstance_posix.cpp, SingleInstance_win.cpp)

  void Serve();

  std::string lockPath_;
  std::string socketPath_;
  std::unique_ptr<Handles> handles_;
  TitleCallback onTitle_;
  std::thread thread_;
  bool prepareDir_ = false;  // Acquire checks (and makes) the private folder first
};

}  // namespace zk
