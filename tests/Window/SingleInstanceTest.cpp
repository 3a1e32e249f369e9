/*
 * Exercises zk::SingleInstance inside a private temporary folder. A first copy takes the lock and
 * listens, and a second copy with the same name fails Acquire and hands its title over, which the
 * first copy's callback records. Received links the listener's callback to the test thread through
 * a mutex and condition variable, so a test waits up to five seconds for titles instead of
 * polling. Each TempDir deletes its folder when the test ends, so lock and socket files never
 * carry over into another test.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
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
    // mkdtemp fills in the XXXXXX in place and creates the folder with mode 0700. If it fails,
    // path_ stays empty, which is why every test asserts dir is non-empty before using it.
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
    // The predicate handles spurious wakeups and titles that arrived before the wait began. A
    // false result means fewer than n titles came within five seconds.
    return cv.wait_for(lock, std::chrono::seconds(5), [&] { return titles.size() >= n; });
  }
};

}  // namespace

TEST(SingleInstance, SecondCopyIsRefusedAndDeliversItsTitle) {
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

TEST(SingleInstance, LeftoversOfACrashedCopyDoNotBlock) {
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

TEST(SingleInstance, NamesBecomeSafeFileNames) {
  TempDir temp;
  const std::string& dir = temp.path();
  ASSERT_FALSE(dir.empty());
  zk::SingleInstance a("../../etc/evil", dir);
  EXPECT_EQ(a.LockPath().find("/../"), std::string::npos);
  // rfind with a start position of 0 can only match at the beginning, so this asserts the lock
  // path starts with dir followed by a slash.
  EXPECT_EQ(a.LockPath().rfind(dir + "/", 0), 0u);
  zk::SingleInstance longName(std::string(300, 'x'), dir);
  EXPECT_LT(longName.SocketPath().size(), sizeof(sockaddr_un::sun_path));
  EXPECT_TRUE(longName.Acquire());
  EXPECT_TRUE(longName.Listen([](const std::string&) {}));
}
