// One copy of the stub per product and user, on a private X server: a second start of the same program
// hands over to the first and ends with status 255 (the program's -1), and the first window comes back
// from minimised when the second copy would have shown the same title; a copy branded as another
// product opens its own window.
//
// The stubs run as nobody with their data, configuration, home and runtime folders (the lock and its
// socket live in the runtime folder) inside this test's folder. Skipped with a message when not root or
// when Xvfb, xdotool or setpriv is missing (scripts/setup.sh installs them).
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/Processes.h"
#include "support/server/TestCerts.h"


namespace zk::test {
namespace {

constexpr uid_t kNobody = 65534;
const std::string kBin = ZK_BIN_DIR;

bool WaitFor(const std::function<bool()>& condition, double seconds) {
  for (int i = 0; i < static_cast<int>(seconds * 20); ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return condition();
}

class SingleInstanceOnX : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the stubs run as nobody";
    for (const char* tool : {"Xvfb", "xdotool", "setpriv"})
      if (!OnPath(tool)) GTEST_SKIP() << tool << " is not installed (scripts/setup.sh installs it)";
    dir_ = MakeTempFolder("zksingle");
    chmod(dir_.c_str(), 0755);
    for (const char* d : {"/bin", "/other", "/data", "/config", "/home", "/run"}) mkdir((dir_ + d).c_str(), 0755);
    for (const char* d : {"/data", "/config", "/home", "/run"}) chown((dir_ + d).c_str(), kNobody, kNobody);
    chmod((dir_ + "/run").c_str(), 0700);
    int status = -1;
    Shell("cp '" + kBin + "/zkstub' '" + dir_ + "/bin/zkstub'", &status);
    ASSERT_EQ(status, 0);

    const std::string displayFile = dir_ + "/display";
    // -noreset: an X server resets when its last client leaves (a stub that ended), and a stub started
    // during that reset can wait for ever for its connection's answer ("cannot open the display").
    xvfb_ = Spawn({"sh", "-c",
                   "exec Xvfb -displayfd 1 -screen 0 1280x1024x24 -nolisten tcp -ac -noreset > '" + displayFile + "'"},
                  {}, dir_ + "/xvfb.log");
    ASSERT_GT(xvfb_, 0);
    ASSERT_TRUE(WaitFor([&] { return ReadAll(displayFile).find('\n') != std::string::npos; }, 10))
        << ReadAll(dir_ + "/xvfb.log");
    display_ = ":" + Shell("head -n1 '" + displayFile + "'");
  }

  void TearDown() override {
    for (pid_t& p : stubs_) Stop(p);
    Stop(xvfb_);
    if (!dir_.empty()) RemoveTree(dir_);
  }

  // Starts a stub as nobody; `lang` is its LANG (the window title follows the language).
  pid_t StartStub(const std::string& program, const std::string& lang = "en_US.UTF-8") {
    pid_t pid = Spawn({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", program},
                      {"DISPLAY=" + display_, "XDG_DATA_HOME=" + dir_ + "/data", "XDG_CONFIG_HOME=" + dir_ + "/config",
                       "HOME=" + dir_ + "/home", "XDG_RUNTIME_DIR=" + dir_ + "/run", "LANG=" + lang, "LC_ALL=",
                       "LC_MESSAGES=", "NO_AT_BRIDGE=1", "GDK_BACKEND=x11",
                       "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/zk-single-instance-bus"},
                      dir_ + "/stub" + std::to_string(stubs_.size()) + ".out");
    if (pid > 0) stubs_.push_back(pid);
    return pid;
  }
  std::string Output(std::size_t index) const { return ReadAll(dir_ + "/stub" + std::to_string(index) + ".out"); }

  // Visible (mapped) top-level windows of process `pid`.
  std::vector<std::string> VisibleWindows(pid_t pid) {
    std::istringstream in(Shell("DISPLAY=" + display_ + " xdotool search --onlyvisible --pid " + std::to_string(pid) +
                              " 2>/dev/null"));
    std::vector<std::string> out;
    for (std::string id; in >> id;) out.push_back(id);
    return out;
  }
  std::string WaitForWindow(pid_t pid, double seconds = 30) {
    std::string id;
    WaitFor(
        [&] {
          auto w = VisibleWindows(pid);
          if (!w.empty()) id = w.front();
          return !id.empty();
        },
        seconds);
    return id;
  }
  bool Visible(pid_t pid, const std::string& window) {
    for (const auto& w : VisibleWindows(pid))
      if (w == window) return true;
    return false;
  }

  // Minimises like a user would. Without a window manager nothing honours the request, so the window
  // is then unmapped the way a window manager iconifies it.
  void Minimise(pid_t pid, const std::string& window) {
    const std::string x = "DISPLAY=" + display_ + " xdotool ";
    Shell(x + "windowminimize " + window);
    if (!WaitFor([&] { return !Visible(pid, window); }, 1)) Shell(x + "windowunmap --sync " + window);
    ASSERT_TRUE(WaitFor([&] { return !Visible(pid, window); }, 5)) << "the window did not go away";
  }

  std::string dir_, display_;
  pid_t xvfb_ = -1;
  std::vector<pid_t> stubs_;
};

TEST_F(SingleInstanceOnX, SecondCopyEndsAndBringsBackTheFirstWindowOfTheSameTitle) {
  const std::string program = dir_ + "/bin/zkstub";
  pid_t first = StartStub(program);
  ASSERT_GT(first, 0);
  const std::string window = WaitForWindow(first);
  ASSERT_FALSE(window.empty()) << Output(0);
  // Let the first copy settle into its main loop with the listener running.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  struct Case {
    const char* lang;
    bool raised;  // the second copy's title is the first one's
  } cases[] = {{"fr_FR.UTF-8", false}, {"en_US.UTF-8", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lang);
    Minimise(first, window);
    pid_t second = StartStub(program, c.lang);
    ASSERT_GT(second, 0);
    EXPECT_EQ(WaitExit(second, 30), 255) << Output(stubs_.size() - 1);
    stubs_.back() = -1;  // reaped
    EXPECT_TRUE(VisibleWindows(second).empty());
    if (c.raised) {
      EXPECT_TRUE(WaitFor([&] { return Visible(first, window); }, 10)) << "the first window stayed minimised";
    } else {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      EXPECT_FALSE(Visible(first, window)) << "another title must not bring the window back";
    }
  }
  EXPECT_EQ(WaitExit(first, 0), -1000) << "the first copy must keep running";
  const std::string log = ReadAll(dir_ + "/data/zorkan_down/zkstub/Log/zorkan_down.log");
  EXPECT_NE(log.find("another copy is running"), std::string::npos) << log;
}

TEST_F(SingleInstanceOnX, CopyBrandedAsAnotherProductOpensItsOwnWindow) {
  // Same file name (so the same work folder and window class), another FileDescription.
  const std::string other = dir_ + "/other/zkstub";
  std::string record = ReadAll(std::string(ZK_BINARY_DIR) + "/resources/version.txt");
  const std::string key = "FileDescription=";
  const auto at = record.find(key);
  ASSERT_NE(at, std::string::npos) << record;
  record.replace(at + key.size(), record.find('\n', at) - at - key.size(), "Quillmark Downloader");
  std::ofstream(dir_ + "/version.txt", std::ios::binary) << record;
  int status = -1;
  Shell("cp '" + dir_ + "/bin/zkstub' '" + other + "' && '" + kBin + "/zkres' replace '" + other + "' 16 '" + dir_ +
          "/version.txt' 2>&1",
      &status);
  ASSERT_EQ(status, 0);

  pid_t first = StartStub(dir_ + "/bin/zkstub");
  ASSERT_GT(first, 0);
  ASSERT_FALSE(WaitForWindow(first).empty()) << Output(0);
  pid_t second = StartStub(other);
  ASSERT_GT(second, 0);
  EXPECT_FALSE(WaitForWindow(second).empty()) << Output(1);
  EXPECT_EQ(WaitExit(second, 0), -1000) << "the other product's copy ended: " << Output(1);
  EXPECT_EQ(WaitExit(first, 0), -1000);
  // Each product keeps its own lock in the runtime folder.
  int locks = 0;
  for (const auto& name : {"Zorkan Downloader.lock", "Quillmark Downloader.lock"})
    locks += access((dir_ + "/run/" + name).c_str(), F_OK) == 0;
  EXPECT_EQ(locks, 2);
}

}  // namespace
}  // namespace zk::test
