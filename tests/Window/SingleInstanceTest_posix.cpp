/*
 * Repeats the portable single-instance checks and adds Linux checks on where the lock and socket
 * files live. For root the folder is kRootRuntimeDir, vetted by zk::PrepareRootRuntimeDir. For a
 * normal user without XDG_RUNTIME_DIR it is a private folder under XDG_CACHE_HOME. When run as
 * root, the cache-folder test forks a child that switches to another uid, so the checks run with
 * ordinary permissions and report back only through the child's exit status.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "Window/SingleInstance.h"

namespace {

// A private runtime folder for the lock and socket files, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/zksingleXXXXXX";
    if (mkdtemp(tmpl)) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct Received {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> titles;

  void Add(const std::string& t) {
    std::lock_guard<std::mutex> lock(m);
    titles.push_back(t);
    cv.notify_all();
  }
  bool WaitFor(std::size_t n) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, std::chrono::seconds(5), [&] { return titles.size() >= n; });
  }
};

}  // namespace

TEST(SingleInstanceOnLinux, SecondCopyIsRefusedAndDeliversItsTitle) {
  TempDir temp;
  const std::string& dir = temp.path();
  ASSERT_FALSE(dir.empty());
  Received got;
  zk::SingleInstance first("Zorkan Downloader", dir);
  ASSERT_TRUE(first.Acquire());
  ASSERT_TRUE(first.Listen([&](const std::string& t) { got.Add(t); }));

  zk::SingleInstance second("Zorkan Downloader", dir);
  EXPECT_FALSE(second.Acquire());
  EXPECT_TRUE(second.SendTitle("Zorkan Notes Setup"));
  ASSERT_TRUE(got.WaitFor(1));
  EXPECT_EQ(got.titles[0], "Zorkan Notes Setup");

  // Another name is another instance.
  zk::SingleInstance other("Other Product", dir);
  EXPECT_TRUE(other.Acquire());
}

TEST(SingleInstanceOnLinux, LeftoversOfACrashedCopyDoNotBlock) {
  TempDir temp;
  const std::string& dir = temp.path();
  ASSERT_FALSE(dir.empty());
  {
    zk::SingleInstance probe("stale", dir);
    // A crashed copy leaves its lock file (unlocked: the lock died with the process) and its socket file.
    std::ofstream(probe.LockPath()) << "";
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", probe.SocketPath().c_str());
    // Binding creates the socket file at SocketPath. Closing fd without unlinking leaves that file
    // on disk with nothing listening on it, which the later Acquire and Listen have to get past.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    close(fd);
  }
  Received got;
  zk::SingleInstance first("stale", dir);
  ASSERT_TRUE(first.Acquire());
  ASSERT_TRUE(first.Listen([&](const std::string& t) { got.Add(t); }));
  zk::SingleInstance second("stale", dir);
  EXPECT_FALSE(second.Acquire());
  EXPECT_TRUE(second.SendTitle("t"));
  EXPECT_TRUE(got.WaitFor(1));
}

TEST(SingleInstanceOnLinux, NamesBecomeSafeFileNames) {
  TempDir temp;
  const std::string& dir = temp.path();
  ASSERT_FALSE(dir.empty());
  zk::SingleInstance a("../../etc/evil", dir);
  EXPECT_EQ(a.LockPath().find("/../"), std::string::npos);
  EXPECT_EQ(a.LockPath().rfind(dir + "/", 0), 0u);
  zk::SingleInstance longName(std::string(300, 'x'), dir);
  // sun_path is a fixed array that must also hold the terminating zero, so "strictly less" leaves
  // room for it. A 300-character name therefore has to come out shorter in the socket path.
  EXPECT_LT(longName.SocketPath().size(), sizeof(sockaddr_un::sun_path));
  EXPECT_TRUE(longName.Acquire());
  EXPECT_TRUE(longName.Listen([](const std::string&) {}));
}

// Root's lock and socket never live where another user could make them first.
TEST(SingleInstanceOnLinux, RootUsesItsOwnFolderUnderRun) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  zk::SingleInstance root("Zorkan Downloader");
  EXPECT_EQ(root.LockPath(), std::string(zk::kRootRuntimeDir) + "/Zorkan Downloader.lock");
  EXPECT_EQ(root.SocketPath().rfind(std::string(zk::kRootRuntimeDir) + "/", 0), 0u) << root.SocketPath();

  TempDir tmp;
  const std::string dir = tmp.path();
  // chmod runs after mkdir so the folder gets exactly the wanted mode, including the sticky bit in
  // 01777, which mkdir's mode argument filtered by the umask would not reliably give.
  auto make = [&](const std::string& name, mode_t mode, uid_t uid) {
    std::string path = dir + "/" + name;
    EXPECT_EQ(mkdir(path.c_str(), 0700), 0);
    EXPECT_EQ(chown(path.c_str(), uid, uid), 0);
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    return path;
  };
  struct Case {
    std::string dir;
    bool ok;
  } cases[] = {
      {dir + "/made-now", true},
      {make("root-private", 0700, 0), true},
      {make("root-shared", 0755, 0), true},
      {make("open", 01777, 0), false},
      {make("group-writable", 0770, 0), false},
      {make("someone-elses", 0700, 65534), false},
  };
  // The link points at root-private, which passes on its own. Because the link case expects false,
  // the check must judge the link itself rather than the folder it leads to.
  symlink((dir + "/root-private").c_str(), (dir + "/link").c_str());
  std::vector<Case> all(std::begin(cases), std::end(cases));
  all.push_back({dir + "/link", false});
  for (const Case& c : all) {
    std::string error;
    EXPECT_EQ(zk::PrepareRootRuntimeDir(c.dir, error), c.ok) << c.dir << ": " << error;
  }
  struct stat st;
  // made-now did not exist before the loop, so the successful call must have created it, and with
  // mode exactly 0700.
  ASSERT_EQ(stat((dir + "/made-now").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// Without a runtime folder a normal user's lock and socket go to a folder of its own under the cache
// folder, never to /tmp where another user could make them first; a folder others can write is refused.
TEST(SingleInstanceOnLinux, UserWithoutRuntimeFolderUsesAPrivateCacheFolder) {
  TempDir temp;
  ASSERT_FALSE(temp.path().empty());
  // As root the checks run in a child that is a normal user; its exit status counts the failures.
  const bool asChild = geteuid() == 0;
  const uid_t user = asChild ? 65534 : geteuid();
  // The temp folder is given to the checking user so the cache folder can still be created inside
  // it after the child gives up root.
  ASSERT_EQ(chown(temp.path().c_str(), user, user), 0);
  const std::string cache = temp.path() + "/cache";
  const std::string folder = cache + "/" + zk::kPrivateFolderName;
  auto checks = [&]() {
    int failures = 0;
    auto check = [&](bool ok, const char* what) {
      // The comma expression prints the failure and counts it in one statement. Failures are
      // counted rather than asserted because the forked child can only report through its exit
      // status.
      if (!ok) std::fprintf(stderr, "failed: %s\n", what), ++failures;
    };
    // With XDG_RUNTIME_DIR removed, the expected paths all fall under XDG_CACHE_HOME, which is
    // pointed into the temp folder so the results can be checked there.
    unsetenv("XDG_RUNTIME_DIR");
    setenv("XDG_CACHE_HOME", cache.c_str(), 1);
    {
      zk::SingleInstance first("Zorkan Downloader");
      check(first.LockPath() == folder + "/Zorkan Downloader.lock", "lock in the cache folder");
      check(first.SocketPath().rfind(folder + "/", 0) == 0, "socket in the cache folder");
      check(first.Acquire(), "the first copy takes the lock");
      struct stat st;
      check(stat(folder.c_str(), &st) == 0 && (st.st_mode & 07777) == 0700, "the folder is made 0700");
      zk::SingleInstance second("Zorkan Downloader");
      check(!second.Acquire(), "a second copy finds the lock");
    }
    check(chmod(folder.c_str(), 0777) == 0, "chmod");
    zk::SingleInstance open("Zorkan Downloader");
    check(!open.Acquire(), "a folder others can write is refused");
    return failures;
  };
  if (!asChild) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const char* oldCache = std::getenv("XDG_CACHE_HOME");
    // The values are copied into strings because the setenv and unsetenv calls inside checks may
    // invalidate the pointers getenv returned.
    const std::string savedRuntime = runtime ? runtime : "", savedCache = oldCache ? oldCache : "";
    EXPECT_EQ(checks(), 0);
    // checks leaves XDG_RUNTIME_DIR unset, so it only needs restoring if it had a value before.
    // XDG_CACHE_HOME was set by checks, so it must be removed again if it was absent before.
    if (runtime) setenv("XDG_RUNTIME_DIR", savedRuntime.c_str(), 1);
    if (oldCache) setenv("XDG_CACHE_HOME", savedCache.c_str(), 1); else unsetenv("XDG_CACHE_HOME");
    return;
  }
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group is changed first because after setuid the process could no longer change it. Exit
    // code 100 marks a failed switch and is kept apart from a small failure count.
    if (setgid(user) != 0 || setuid(user) != 0) _exit(100);
    _exit(checks());
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // WIFEXITED rules out a death by signal, whose status would not be a failure count.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed checks in the child (listed above)";
}
