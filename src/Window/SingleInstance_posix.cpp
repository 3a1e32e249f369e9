/*
 * Keeps one running copy per instance name and user, and lets a later copy hand its window title
 * to the first. The constructor picks a private folder and derives a lock path and a Unix socket
 * path from the name. Acquire takes an exclusive flock on the lock file, and only the holder may
 * then call Listen, which binds the socket and starts a thread running Serve. Serve accepts
 * connections from the same user, reads one newline-ended title and passes it to the callback on
 * that thread; SendTitle is the later copy's side. The destructor wakes Serve through a pipe,
 * joins it and removes the socket file.
 */
#include "Window/SingleInstance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "base/FileUtil.h"
#include "base/UniqueHandle.h"
#include "log/Log.h"

namespace zk {
namespace {

constexpr std::size_t kMaxTitle = 4096;

// Instance names come from the program's version record; keep them to one safe path component.
std::string SafeComponent(const std::string& name) {
  std::string out;
  // Control bytes, DEL and "/" become "_"; bytes from 0x80 up pass through, so UTF-8 names keep
  // their letters. For example "a/b" gives "a_b".
  for (unsigned char c : name) out.push_back((c < 0x20 || c == '/' || c == 0x7f) ? '_' : static_cast<char>(c));
  // "" gives "_" and ".." gives "_..", so the result never names the folder itself or its parent.
  if (out.empty() || out == "." || out == "..") out = "_" + out;
  return out;
}

// The same input gives the same 16 hex digits in every process, which lets each copy work out the
// same shortened name on its own.
std::string Fnv1aHex(const std::string& s) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  // 16 digits plus the terminating NUL.
  char buf[17];
  std::snprintf(buf, sizeof(buf), "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

bool FillAddress(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  // The path needs room for its terminating NUL, so a path of exactly sizeof(sun_path) bytes is
  // refused too.
  if (path.size() >= sizeof(addr.sun_path)) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// $XDG_CACHE_HOME, else ~/.cache; empty when neither is known.
std::string UserCacheFolder() {
  const char* cache = std::getenv("XDG_CACHE_HOME");
  // A relative XDG_CACHE_HOME is ignored and the home folder is used instead.
  if (cache && *cache == '/') return cache;
  const std::string home = HomeFolder();
  return home.empty() ? std::string() : home + "/.cache";
}

bool PeerIsSameUser(int fd) {
  struct ucred cred;
  socklen_t len = sizeof(cred);
  // SO_PEERCRED reports the peer's credentials taken at connect time; if they cannot be read, the
  // peer counts as a stranger and its connection is dropped.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid();
}

}  // namespace

// lockFd holds the flock for as long as it stays open; listenFd is the bound socket; the wake pipe
// stops Serve's poll from the destructor.
struct SingleInstance::Handles {
  UniqueFd lockFd;
  UniqueFd listenFd;
  UniqueFd wakeRead;
  UniqueFd wakeWrite;
};

SingleInstance::SingleInstance(std::string name, std::string runtimeDir) : handles_(std::make_unique<Handles>()) {
  std::string dir = runtimeDir;
  std::string stem = SafeComponent(name);
  // File names are at most 255 bytes: keep long names recognisable and unique.
  if (stem.size() > 120) stem = stem.substr(0, 100) + "-" + Fnv1aHex(stem);
  // Folders are tried in order: root's fixed folder, then XDG_RUNTIME_DIR when it is absolute, a
  // folder and owned by this user, then a private folder under the cache folder, and only then
  // /tmp with the user id added so users do not share a name.
  if (dir.empty() && ::geteuid() == 0) {
    // Not /tmp, where any user could make the lock first and keep root's copy from starting.
    dir = kRootRuntimeDir;
    prepareDir_ = true;
  } else if (dir.empty()) {
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    struct stat st;
    const std::string cache = UserCacheFolder();
    if (xdg && *xdg == '/' && ::stat(xdg, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) {
      dir = xdg;
    } else if (!cache.empty()) {
      // Not /tmp, where another user could make the lock first and keep every copy from starting.
      dir = cache + "/" + kPrivateFolderName;
      prepareDir_ = true;
    } else {
      dir = "/tmp";
      stem += "-" + std::to_string(::geteuid());
    }
  }
  lockPath_ = dir + "/" + stem + ".lock";
  socketPath_ = dir + "/" + stem + ".sock";
  // Unix socket paths are short; fall back to a hashed name that is still the same for every copy.
  if (socketPath_.size() >= sizeof(sockaddr_un::sun_path)) {
    // Every copy computes the same hash of the stem, so all copies still meet at one socket.
    socketPath_ = dir + "/zk-" + Fnv1aHex(stem) + ".sock";
    if (socketPath_.size() >= sizeof(sockaddr_un::sun_path))
      socketPath_ = "/tmp/zk-" + Fnv1aHex(dir + "/" + stem) + "-" + std::to_string(::geteuid()) + ".sock";
  }
}

SingleInstance::~SingleInstance() {
  if (thread_.joinable()) {
    char b = 1;
    // One byte is enough: Serve's poll sees the pipe readable and returns, and only then is join
    // safe.
    if (::write(handles_->wakeWrite.get(), &b, 1) < 0) {
      // The pipe cannot be full or closed here; nothing else to do.
    }
    thread_.join();
  }
  // Only a copy that listened removes the socket, so a later copy whose Acquire failed never
  // deletes the first copy's socket. The lock file stays; closing lockFd releases the lock.
  if (handles_->listenFd) ::unlink(socketPath_.c_str());
}

bool PrepareRootRuntimeDir(const std::string& dir, std::string& error) { return PreparePrivateDir(dir, 0, error); }

bool PreparePrivateDir(const std::string& dir, std::uint32_t owner, std::string& error) {
  // EEXIST is accepted here; the checks below then decide whether an existing folder may be used.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    error = "cannot create " + dir + ": " + std::strerror(errno);
    return false;
  }
  struct stat st;
  // lstat, not stat: a symbolic link in the folder's place fails the S_ISDIR test instead of being
  // followed.
  if (::lstat(dir.c_str(), &st) != 0) {
    error = "cannot examine " + dir + ": " + std::strerror(errno);
    return false;
  }
  // The folder must belong to `owner` and grant no write to group or others (mask 022).
  if (!S_ISDIR(st.st_mode) || st.st_uid != owner || (st.st_mode & 022) != 0) {
    error = dir + (owner == 0 ? " is not a folder of root's that only root can write"
                              : " is not a folder of this user's that only this user can write");
    return false;
  }
  return true;
}

bool SingleInstance::Acquire() {
  if (prepareDir_) {
    std::string error;
    auto slash = lockPath_.rfind('/');
    // The folder is everything before the last "/" of the lock path, which the constructor always
    // builds as dir + "/" + stem + ".lock".
    const std::string dir = lockPath_.substr(0, slash);
    const uid_t owner = ::geteuid();
    if (owner != 0) CreateFolderTree(FolderOf(dir));  // the cache folder itself may not exist yet
    if (!PreparePrivateDir(dir, owner, error)) {
      LOG_INFO("single instance: %s", error.c_str());
      return false;
    }
  }
  // O_NOFOLLOW refuses a symbolic link planted at the lock path.
  handles_->lockFd.reset(::open(lockPath_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!handles_->lockFd) {
    LOG_INFO("single instance: cannot open %s: %s", lockPath_.c_str(), std::strerror(errno));
    return false;
  }
  struct stat st;
  // A lock file made by another user (possible in /tmp) is refused, so no other user can hold the
  // lock on this user's behalf.
  if (::fstat(handles_->lockFd.get(), &st) != 0 || st.st_uid != ::geteuid()) {
    LOG_INFO("single instance: %s belongs to another user", lockPath_.c_str());
    handles_->lockFd.reset();
    return false;
  }
  // LOCK_NB fails at once when another copy holds the lock. The kernel drops the lock when the
  // descriptor closes, a crash included, which is what lets Listen treat a socket file it finds as
  // stale.
  if (::flock(handles_->lockFd.get(), LOCK_EX | LOCK_NB) != 0) {
    handles_->lockFd.reset();
    return false;
  }
  return true;
}

bool SingleInstance::Listen(TitleCallback onTitle) {
  // Listen needs a successful Acquire and works only once per object.
  if (!handles_->lockFd || thread_.joinable()) return false;
  sockaddr_un addr;
  if (!FillAddress(socketPath_, addr)) return false;
  // We hold the lock, so a socket file here is a leftover of a copy that crashed.
  ::unlink(socketPath_.c_str());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  // The socket file is created with no access for group or others; the old mask is restored
  // straight after bind.
  mode_t old = ::umask(0077);
  int rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  ::umask(old);
  if (rc != 0 || ::listen(fd.get(), 4) != 0) {
    LOG_INFO("single instance: cannot listen on %s: %s", socketPath_.c_str(), std::strerror(errno));
    return false;
  }
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return false;
  handles_->wakeRead.reset(pipeFds[0]);
  handles_->wakeWrite.reset(pipeFds[1]);
  // Every field Serve reads is set before the thread starts.
  handles_->listenFd = std::move(fd);
  onTitle_ = std::move(onTitle);
  thread_ = std::thread(&SingleInstance::Serve, this);
  return true;
}

void SingleInstance::Serve() {
  for (;;) {
    // The pipe is checked before the listening socket, so shutdown wins over a waiting connection.
    pollfd fds[2] = {{handles_->listenFd.get(), POLLIN, 0}, {handles_->wakeRead.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      // Any poll error other than EINTR ends the thread; later copies then fail to connect.
      return;
    }
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    UniqueFd conn(::accept4(handles_->listenFd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    // A failed accept and a peer of another user are skipped alike; the loop goes on to the next
    // connection.
    if (!conn || !PeerIsSameUser(conn.get())) continue;
    // A peer gets one second to send its title; a stuck peer must not block the next one.
    std::string title;
    char buf[512];
    // Reads stop at the first newline, at end of input, after a second of silence, or once
    // kMaxTitle bytes have arrived.
    while (title.size() < kMaxTitle) {
      pollfd p = {conn.get(), POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) break;
      ssize_t n = ::read(conn.get(), buf, sizeof(buf));
      if (n <= 0) break;
      title.append(buf, static_cast<std::size_t>(n));
      auto nl = title.find('\n');
      if (nl != std::string::npos) {
        title.resize(nl);
        break;
      }
    }
    // The last read may overshoot kMaxTitle by up to 511 bytes; this cuts the title back.
    if (title.size() > kMaxTitle) title.resize(kMaxTitle);
    if (onTitle_) onTitle_(title);
  }
}

bool SingleInstance::SendTitle(const std::string& title) const {
  sockaddr_un addr;
  if (!FillAddress(socketPath_, addr)) return false;
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Connect fails when no copy is listening yet or any longer; the caller gets false.
  if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return false;
  // A title of 5000 bytes goes out as its first 4096 bytes plus "\n", which Serve reads as a
  // 4096-byte title.
  std::string line = title.substr(0, kMaxTitle) + "\n";
  // MSG_NOSIGNAL makes a peer that has already closed give an error instead of SIGPIPE. Only a
  // complete single send counts as success.
  return ::send(fd.get(), line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
}

}  // namespace zk
