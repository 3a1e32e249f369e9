// Detached program starts on Linux: the installed product and the desktop's address opener,
// optionally as the desktop user we act for when running as root.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/TextConvert.h"
#include "base/UniqueHandle.h"
#include "log/Log.h"
#include "system/ChildReaper.h"
#include "system/ProcessServices.h"

extern char** environ;

namespace zk {
namespace {

// Strict decimal id: digits only, no sign, fits the type.
bool ParseId(const char* text, unsigned long& out) {
  if (!text || !*text || std::strspn(text, "0123456789") != std::strlen(text) || std::strlen(text) > 10) return false;
  out = std::strtoul(text, nullptr, 10);
  return out <= 0xFFFFFFFEul;  // (uid_t)-1 means "no change" to the kernel
}

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// What the child reports through the status pipe when a step before exec fails.
struct ChildFailure {
  int step;
  int error;
};
enum ChildStep { kStepFork = 1, kStepGroups, kStepGid, kStepUid, kStepExec };

const char* StepName(int step) {
  switch (step) {
    case kStepFork: return "fork";
    case kStepGroups: return "setgroups";
    case kStepGid: return "setgid";
    case kStepUid: return "setuid";
    case kStepExec: return "exec";
  }
  return "start";
}

[[noreturn]] void ChildFail(int fd, int step) {
  ChildFailure f{step, errno};
  ssize_t ignored = ::write(fd, &f, sizeof(f));
  (void)ignored;
  ::_exit(127);
}

void SetEnv(std::vector<std::string>& env, const std::string& name, const std::string& value) {
  const std::string prefix = name + "=";
  for (auto& e : env) {
    if (e.compare(0, prefix.size(), prefix) == 0) {
      e = prefix + value;
      return;
    }
  }
  env.push_back(prefix + value);
}

}  // namespace

bool GetDesktopUser(DesktopUser& user) {
  if (::geteuid() != 0) return false;
  unsigned long uid = 0, gid = 0;
  bool haveGid = false;
  if (ParseId(std::getenv("SUDO_UID"), uid)) {
    haveGid = ParseId(std::getenv("SUDO_GID"), gid);
  } else if (!ParseId(std::getenv("PKEXEC_UID"), uid)) {
    return false;
  }
  if (uid == 0) return false;

  DesktopUser found;
  found.uid = static_cast<uid_t>(uid);
  std::vector<char> buf(16384);
  passwd pw {};
  passwd* result = nullptr;
  if (::getpwuid_r(found.uid, &pw, buf.data(), buf.size(), &result) == 0 && result) {
    found.name = pw.pw_name;
    found.home = pw.pw_dir;
    if (!haveGid) {
      gid = pw.pw_gid;
      haveGid = true;
    }
  }
  if (!haveGid) return false;  // no group known for this user: do not guess root's
  found.gid = static_cast<gid_t>(gid);
  user = found;
  return true;
}

namespace {
std::mutex& OpenerLock() {
  static std::mutex m;
  return m;
}
std::string& OpenerOverride() {
  static std::string path;
  return path;
}
}  // namespace

std::string RootUrlOpener() {
  std::lock_guard<std::mutex> lock(OpenerLock());
  return OpenerOverride().empty() ? std::string(kRootUrlOpener) : OpenerOverride();
}

void SetRootUrlOpenerForTesting(const std::string& path) {
  std::lock_guard<std::mutex> lock(OpenerLock());
  OpenerOverride() = path;
}

std::string FindProgramOnPath(const std::string& name) {
  if (name.empty()) return {};
  if (name.find('/') != std::string::npos) return IsExecutableFile(name) ? name : std::string();
  const char* path = std::getenv("PATH");
  std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    // An empty or relative PATH entry would search the current folder: never for us.
    if (!dir.empty() && dir[0] == '/') {
      std::string candidate = dir + "/" + name;
      if (IsExecutableFile(candidate)) return candidate;
    }
    start = end + 1;
  }
  return {};
}

bool SpawnDetached(const std::string& program, const std::vector<std::string>& argv, const DesktopUser* runAs,
                   pid_t* pid, std::string& error) {
  if (program.empty() || argv.empty()) {
    error = "nothing to start";
    return false;
  }
  // Everything the child needs is prepared here: between fork and exec only async-signal-safe
  // calls are allowed (the parent has other threads).
  std::vector<std::string> args = argv;
  std::vector<char*> cargv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  std::vector<gid_t> groups;
  if (runAs) {
    if (!runAs->home.empty()) SetEnv(env, "HOME", runAs->home);
    if (!runAs->name.empty()) {
      SetEnv(env, "USER", runAs->name);
      SetEnv(env, "LOGNAME", runAs->name);
      int count = 64;
      groups.resize(static_cast<std::size_t>(count));
      if (::getgrouplist(runAs->name.c_str(), runAs->gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<std::size_t>(count));
        if (::getgrouplist(runAs->name.c_str(), runAs->gid, groups.data(), &count) < 0) count = 0;
      }
      groups.resize(static_cast<std::size_t>(std::max(count, 0)));
    }
    if (groups.empty()) groups.push_back(runAs->gid);
    const std::string runtime = "/run/user/" + std::to_string(runAs->uid);
    struct stat st {};
    if (::stat(runtime.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == runAs->uid) {
      SetEnv(env, "XDG_RUNTIME_DIR", runtime);
      if (::stat((runtime + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
        SetEnv(env, "DBUS_SESSION_BUS_ADDRESS", "unix:path=" + runtime + "/bus");
    }
  }
  std::vector<char*> cenv;
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  const std::string home = runAs ? runAs->home : std::string();
  const long maxFd = std::min<long>(::sysconf(_SC_OPEN_MAX) > 0 ? ::sysconf(_SC_OPEN_MAX) : 1024, 65536);

  int status[2];
  if (::pipe2(status, O_CLOEXEC) != 0) {
    error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  UniqueFd readEnd(status[0]);
  UniqueFd writeEnd(status[1]);

  // The middle child leaves our process group (setsid): claimed, so the orphan reaper leaves its
  // exit status to the wait below.
  std::unique_ptr<OwnChild> own = std::make_unique<OwnChild>();
  pid_t middle = ::fork();
  if (middle < 0) {
    error = std::string("fork: ") + std::strerror(errno);
    return false;
  }
  if (middle == 0) {
    // Middle child: a new session, then the real child, then leave so that init adopts it.
    ::setsid();
    pid_t leaf = ::fork();
    if (leaf < 0) ChildFail(status[1], kStepFork);
    if (leaf > 0) ::_exit(0);
    // The leaf reports its own pid first, so a later failure report always follows it.
    pid_t self = ::getpid();
    ssize_t ignored = ::write(status[1], &self, sizeof(self));
    (void)ignored;
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    // No descriptor of ours survives exec (the status pipe is already close-on-exec).
    if (::close_range(3, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
      for (long fd = 3; fd < maxFd; ++fd) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    }
    if (runAs) {
      if (::setgroups(groups.size(), groups.data()) != 0) ChildFail(status[1], kStepGroups);
      if (::setgid(runAs->gid) != 0) ChildFail(status[1], kStepGid);
      if (::setuid(runAs->uid) != 0) ChildFail(status[1], kStepUid);
      // Dropping must be irreversible.
      if (::setuid(0) == 0) {
        errno = EPERM;
        ChildFail(status[1], kStepUid);
      }
      // Our folder may be closed to that user (root's home, a 0700 work folder).
      if (home.empty() || ::chdir(home.c_str()) != 0) {
        int ignored = ::chdir("/");
        (void)ignored;
      }
    }
    ::execve(program.c_str(), cargv.data(), cenv.data());
    ChildFail(status[1], kStepExec);
  }

  own->Claim(middle);
  own.reset();
  writeEnd.reset();
  int wstatus = 0;
  while (::waitpid(middle, &wstatus, 0) < 0 && errno == EINTR) {
  }
  ReleaseChild(middle);
  // The pipe carries the leaf's pid, then (only when a step failed) one ChildFailure. It reaches end
  // of file once the leaf has exec'd or exited.
  pid_t leaf = -1;
  char buf[sizeof(pid_t) + sizeof(ChildFailure)];
  std::size_t got = 0;
  for (;;) {
    ssize_t n = ::read(readEnd.get(), buf + got, sizeof(buf) - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
    if (got == sizeof(buf)) break;
  }
  if (got == sizeof(ChildFailure) && !(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0)) {
    ChildFailure f;
    std::memcpy(&f, buf, sizeof(f));
    error = std::string(StepName(f.step)) + ": " + std::strerror(f.error);
    return false;
  }
  if (got < sizeof(pid_t)) {
    error = "the starter process failed";
    return false;
  }
  std::memcpy(&leaf, buf, sizeof(leaf));
  if (got == sizeof(buf)) {
    ChildFailure f;
    std::memcpy(&f, buf + sizeof(pid_t), sizeof(f));
    error = std::string(StepName(f.step)) + ": " + std::strerror(f.error);
    return false;
  }
  if (pid) *pid = leaf;
  return true;
}

}  // namespace zk

bool LaunchProgram(const std::wstring& path, bool asAdmin) {
  const std::string program = zk::WideToUtf8(path);
  std::string error;
  pid_t pid = -1;
  if (program.empty() || program[0] != '/') {
    LOG_INFO("not launching %s: not an absolute path", program.c_str());
    return false;
  }
  // Root never runs the installed product: files below the install folder may have been replaced by
  // the time it starts. It runs as the desktop user who ran us through sudo or pkexec, or not at all.
  zk::DesktopUser user;
  const bool root = ::geteuid() == 0;
  const bool drop = zk::GetDesktopUser(user);
  if (root && !drop) {
    LOG_INFO("not launching %s: running as root for no known desktop user (neither SUDO_UID nor PKEXEC_UID "
             "names one), and the product never runs as root",
             program.c_str());
    return false;
  }
  if (root && asAdmin) LOG_INFO("launching %s as the desktop user: the product never runs as root", program.c_str());
  if (!zk::SpawnDetached(program, {program}, drop ? &user : nullptr, &pid, error)) {
    LOG_INFO("launching %s failed: %s", program.c_str(), error.c_str());
    return false;
  }
  if (drop)
    LOG_INFO("launched %s as uid %u, pid %d", program.c_str(), static_cast<unsigned>(user.uid), static_cast<int>(pid));
  else
    LOG_INFO("launched %s, pid %d", program.c_str(), static_cast<int>(pid));
  return true;
}

using zk::IsExecutableFile;

bool OpenUrl(void* /*window*/, const std::wstring& url) {
  const std::string address = zk::WideToUtf8(url);
  // Only web addresses: the opener would also run a local file, a "file:" page or any other handler
  // the desktop knows, and these addresses come from configuration, the feed and the network.
  const bool ok = zk::IsOpenableUrl(address);
  if (!ok) {
    LOG_INFO("not opening \"%s\": not an http or https address", address.c_str());
    return false;
  }
  // As root, PATH may still be the invoking user's: the opener is taken from its fixed place only.
  const std::string opener = ::geteuid() == 0 ? zk::RootUrlOpener() : zk::FindProgramOnPath("xdg-open");
  if (opener.empty() || !IsExecutableFile(opener)) {
    LOG_INFO("cannot open %s: xdg-open not found", address.c_str());
    return false;
  }
  zk::DesktopUser user;
  const bool drop = zk::GetDesktopUser(user);
  std::string error;
  if (!zk::SpawnDetached(opener, {opener, address}, drop ? &user : nullptr, nullptr, error)) {
    LOG_INFO("opening %s failed: %s", address.c_str(), error.c_str());
    return false;
  }
  LOG_INFO("opening %s", address.c_str());
  return true;
}
