// Process lookup, forced termination, detached launches (also as the desktop user) and opening
// addresses.
#include "system/ProcessServices.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include "ProcessTestUtil.h"
#include "base/TextConvert.h"

extern char** environ;

namespace {

// Starts `program` with `argv` as a child of the test (so it can be reaped); -1 on failure.
pid_t Start(const std::string& program, std::vector<std::string> argv) {
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t pid = -1;
  return posix_spawn(&pid, program.c_str(), nullptr, nullptr, cargv.data(), environ) == 0 ? pid : -1;
}

void KillAndReap(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

using zktest::EnvGuard;

TEST(FindProcessByName, MatchesExecutableOrArgv0NameExactlyAndTakesTheLowestPid) {
  zktest::TempDir dir("zk-find");
  const std::string tag = std::to_string(::getpid());
  const std::string exeName = "zk-find-exe-" + tag;
  const std::string exe = dir / exeName;
  zktest::WriteFile(exe, zktest::ReadFile("/bin/sleep"), 0755);

  pid_t a = Start(exe, {"first-" + tag, "30"});
  pid_t b = Start(exe, {"second-" + tag, "30"});
  pid_t byArgv = Start("/bin/sleep", {"/some/where/zk-find-argv-" + tag, "30"});
  const std::string gone = dir / ("zk-find-deleted-" + tag);
  zktest::WriteFile(gone, zktest::ReadFile("/bin/sleep"), 0755);
  pid_t deleted = Start(gone, {"other-" + tag, "30"});
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  ASSERT_GT(byArgv, 0);
  ASSERT_GT(deleted, 0);
  ::unlink(gone.c_str());
  // posix_spawn returns once the child has exec'd, so /proc shows the new image.

  struct Case {
    std::string name;
    pid_t expected;  // 0: not found
  };
  const Case cases[] = {
      {exeName, std::min(a, b)},                        // two with one name: the first in pid order
      {"first-" + tag, a},                              // argv[0] alone
      {"zk-find-argv-" + tag, byArgv},                  // argv[0]'s file name, not its path
      {"zk-find-deleted-" + tag, deleted},              // executable removed after start
      {"zk-find-exe-" + tag + "x", 0},                  // exact, not a prefix
      {"zk-find-EXE-" + tag, 0},                        // case-sensitive
      {"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pid_t found = 0;
    EXPECT_EQ(FindProcessByName(zk::Utf8ToWide(c.name), found), c.expected != 0);
    if (c.expected != 0) {
      EXPECT_EQ(found, c.expected);
    }
  }

  // The found process is the one ended; the other keeps running.
  pid_t first = 0;
  ASSERT_TRUE(FindProcessByName(zk::Utf8ToWide(exeName), first));
  EXPECT_TRUE(KillProcess(first));
  int status = 0;
  ASSERT_EQ(::waitpid(first, &status, 0), first);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  pid_t next = 0;
  ASSERT_TRUE(FindProcessByName(zk::Utf8ToWide(exeName), next));
  EXPECT_EQ(next, std::max(a, b));

  for (pid_t p : {a, b, byArgv, deleted}) KillAndReap(p);
}

// Only the processes of our scope are seen and ended: for a user its own processes, for root what
// it started (children and their children), never another user's or the desktop's.
TEST(FindProcessByName, SeesOnlyProcessesInOurScope) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (starts processes as another user)";
  zktest::TempDir dir("zk-scope");
  ::chmod(dir.path().c_str(), 0755);
  const std::string tag = std::to_string(::getpid());
  const std::string name = "zk-scope-" + tag;
  const std::string exe = dir / name;
  zktest::WriteFile(exe, zktest::ReadFile("/bin/sleep"), 0755);

  // Not ours: the same program started detached (a new session under init), as root and as nobody.
  // An installer run of an earlier test made this process a subreaper, which would adopt them.
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  zk::DesktopUser nobody;
  nobody.uid = 65534;
  nobody.gid = 65534;
  pid_t foreign = -1, nobodys = -1;
  std::string error;
  ASSERT_TRUE(zk::SpawnDetached(exe, {exe, "30"}, nullptr, &foreign, error)) << error;
  ASSERT_TRUE(zk::SpawnDetached(exe, {exe, "30"}, &nobody, &nobodys, error)) << error;
  // Ours: a child, and a grandchild started by a shell we started.
  pid_t child = Start(exe, {exe, "30"});
  pid_t shell = Start("/bin/sh", {"sh", "-c", "'" + exe + "' 30 & wait"});
  ASSERT_GT(child, 0);
  ASSERT_GT(shell, 0);
  pid_t grandchild = 0;
  for (int i = 0; i < 200 && grandchild == 0; ++i) {
    for (auto& e : std::filesystem::directory_iterator("/proc")) {
      zk::ProcessIds ids;
      const std::string n = e.path().filename().string();
      if (n.find_first_not_of("0123456789") == std::string::npos && zk::ReadProcessIds(std::stoi(n), ids) &&
          ids.ppid == shell && zktest::ReadFile(e.path().string() + "/cmdline").find(name) != std::string::npos)
        grandchild = std::stoi(n);
    }
    if (grandchild == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GT(grandchild, 0);

  struct Case {
    const char* what;
    pid_t pid;
    uid_t self;
    bool inScope;
  };
  const Case cases[] = {
      {"root: our child", child, 0, true},
      {"root: our grandchild", grandchild, 0, true},
      {"root: a root process we did not start", foreign, 0, false},
      {"root: another user's process", nobodys, 0, false},
      {"user: its own process", nobodys, 65534, true},
      {"user: root's process", child, 65534, false},
      {"user: no such process", 0, 65534, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(zk::IsProcessInScope(c.pid, c.self, ::getpid()), c.inScope);
  }

  // The lookup passes over the foreign ones, whatever their pids, and never ends them.
  pid_t found = 0;
  ASSERT_TRUE(FindProcessByName(zk::Utf8ToWide(name), found));
  EXPECT_TRUE(found == child || found == grandchild) << found;
  EXPECT_FALSE(KillProcess(foreign));
  EXPECT_FALSE(KillProcess(nobodys));
  EXPECT_EQ(::kill(foreign, 0), 0);
  EXPECT_EQ(::kill(nobodys, 0), 0);
  EXPECT_TRUE(KillProcess(grandchild));
  EXPECT_TRUE(KillProcess(child));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  for (pid_t p : {foreign, nobodys}) ::kill(p, SIGKILL);  // started by this test
  KillAndReap(shell);
}

// A pid is only a number: the process found is ended only while that number still names it.
TEST(KillProcess, NeverHitsAProcessThatMerelyHasTheSamePid) {
  pid_t p = Start("/bin/sleep", {"sleep", "30"});
  ASSERT_GT(p, 0);
  zk::ProcessIds ids;
  ASSERT_TRUE(zk::ReadProcessIds(p, ids));
  EXPECT_EQ(ids.ppid, ::getpid());
  // Another start time: the pid was reused by a later process.
  EXPECT_FALSE(zk::KillProcessStartedAt(p, ids.startTime + 1));
  EXPECT_EQ(::kill(p, 0), 0);
  EXPECT_TRUE(zk::KillProcessStartedAt(p, ids.startTime));
  int status = 0;
  ASSERT_EQ(::waitpid(p, &status, 0), p);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  // Once reaped the pid names nothing; a refusal, not a signal to whatever takes it next.
  EXPECT_FALSE(zk::KillProcessStartedAt(p, ids.startTime));
  EXPECT_FALSE(KillProcess(-1));
  EXPECT_FALSE(KillProcess(0));
}

// The scenario of KillProcessSparesAProcessThatTookTheFoundPid, run as pid 1 of a pid namespace of
// its own (nothing else there takes pids, and the next pid can be set). 0 when it went as it should,
// else the number of the step that failed.
int KillAfterPidReuseInOwnNamespace() {
  // A /proc of this namespace, in a mount namespace of its own: the machine's /proc is untouched.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 10;
  if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) return 11;
  pid_t found = 0;
  const pid_t first = Start("/bin/sleep", {"sleep", "30"});
  if (first <= 0) return 12;
  if (!FindProcessByName(L"sleep", found) || found != first) return 13;
  KillAndReap(first);
  // A process started later has another start time: clock ticks are at most 10 ms.
  ::usleep(50 * 1000);
  {
    std::ofstream last("/proc/sys/kernel/ns_last_pid");
    last << first - 1;
  }
  const pid_t second = Start("/bin/sleep", {"sleep", "30"});
  if (second != first) {
    KillAndReap(second);
    return 14;  // the pid was not given again
  }
  // The pid found before now names another process: it must be spared.
  const bool hit = KillProcess(second);
  const bool alive = ::kill(second, 0) == 0 && ::waitpid(second, nullptr, WNOHANG) == 0;
  if (hit || !alive) {
    KillAndReap(second);
    return 15;
  }
  // Found anew, it is the one meant.
  if (!FindProcessByName(L"sleep", found) || found != second) return 16;
  if (!KillProcess(second)) return 17;
  int status = 0;
  if (::waitpid(second, &status, 0) != second || !WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) return 18;
  return 0;
}

// The pid reported by FindProcessByName is reused by a later process before KillProcess: the later
// process is never hit, however much the two look alike.
TEST(KillProcess, SparesAProcessThatTookTheFoundPid) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (a pid namespace with a chosen next pid)";
  const pid_t outer = ::fork();
  ASSERT_GE(outer, 0);
  if (outer == 0) {
    // Children of this process are born into the new pid namespace; the first is its pid 1.
    if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) ::_exit(2);
    const pid_t init = ::fork();
    if (init < 0) ::_exit(3);
    if (init == 0) ::_exit(KillAfterPidReuseInOwnNamespace());
    int status = 0;
    if (::waitpid(init, &status, 0) != init || !WIFEXITED(status)) ::_exit(4);
    ::_exit(WEXITSTATUS(status));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(outer, &status, 0), outer);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no pid namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed at step " << WEXITSTATUS(status)
                                    << " (15: the process that took the pid was killed)";
}

// An ended child that its parent has not reaped yet is a zombie: it runs nothing, so the lookup
// passes over it to a live process of the same name. The state is read after the command name, which
// may itself look like a state field.
TEST(FindProcessByName, SkipsZombiesButNotCommandNamesThatLookLikeOne) {
  zktest::TempDir dir("zk-zombie");
  const std::string tag = std::to_string(::getpid());
  const std::string name = "zk-zombie-" + tag;
  const std::string exe = dir / name;
  zktest::WriteFile(exe, zktest::ReadFile("/bin/sleep"), 0755);
  std::vector<pid_t> children;  // every child is reaped, whichever way the test ends
  struct Reaper {
    std::vector<pid_t>& pids;
    ~Reaper() {
      for (pid_t p : pids) KillAndReap(p);
    }
  } reaper{children};

  pid_t zombie = Start(exe, {exe, "0"});
  ASSERT_GT(zombie, 0);
  children.push_back(zombie);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT), 0);  // ended, not reaped
  ASSERT_NE(zktest::ReadFile("/proc/" + std::to_string(zombie) + "/stat").find(") Z "), std::string::npos);
  pid_t found = 0;
  EXPECT_FALSE(FindProcessByName(zk::Utf8ToWide(name), found));

  pid_t live = Start(exe, {exe, "30"});
  ASSERT_GT(live, 0);
  children.push_back(live);
  found = 0;
  EXPECT_TRUE(FindProcessByName(zk::Utf8ToWide(name), found));
  EXPECT_EQ(found, live);

  // A running program whose command name reads "x) Z (...".
  const std::string odd = "x) Z (" + tag;
  zktest::WriteFile(dir / odd, zktest::ReadFile("/bin/sleep"), 0755);
  pid_t oddPid = Start(dir / odd, {dir / odd, "30"});
  ASSERT_GT(oddPid, 0);
  children.push_back(oddPid);
  found = 0;
  EXPECT_TRUE(FindProcessByName(zk::Utf8ToWide(odd), found));
  EXPECT_EQ(found, oddPid);
}

TEST(KillProcess, AlreadyEndedProcessStillCountsAndAGoneOneDoesNot) {
  pid_t pid = Start("/bin/true", {"true"});
  ASSERT_GT(pid, 0);
  // Ended but not reaped: it still exists as far as signals go.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
  EXPECT_TRUE(KillProcess(pid));
  ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
  EXPECT_FALSE(KillProcess(pid));
  EXPECT_FALSE(KillProcess(0));  // never the caller's process group
}

// Runs as root only: the launched program must land as the desktop user, with that user's groups.
class DesktopLaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    ASSERT_FALSE(dir_.path().empty());
    // The program and its output folder must be reachable for the unprivileged user.
    ::chmod(dir_.path().c_str(), 0755);
    ::mkdir((dir_ / "out").c_str(), 0777);
    ::chmod((dir_ / "out").c_str(), 0777);
    program_ = dir_ / "report-ids";
    zktest::WriteFile(program_,
                      "#!/bin/sh\n"
                      "out=\"" + dir_.path() + "/out/${ZK_REPORT_NAME:-ids}\"\n"
                      "echo \"$(id -u) $(id -g) $(id -G) ppid=$PPID arg=$1 home=$HOME cwd=$(pwd)\" > \"$out.part\"\n"
                      "mv \"$out.part\" \"$out\"\n",
                      0755);
  }

  std::string RunAndRead(const std::function<bool()>& launch, const std::string& name) {
    ::setenv("ZK_REPORT_NAME", name.c_str(), 1);
    if (!launch()) return "not started";
    const std::string out = dir_ / ("out/" + name);
    return zktest::WaitForFile(out) ? zktest::ReadFile(out) : "no report";
  }

  EnvGuard env_{"SUDO_UID", "SUDO_GID", "PKEXEC_UID", "ZK_REPORT_NAME", "PATH"};
  zktest::TempDir dir_{"zk-launch"};
  std::string program_;
};

TEST_F(DesktopLaunchTest, LaunchAndOpenRunAsTheDesktopUserNeverAsRoot) {
  const std::string ppid = "ppid=" + std::to_string(::getpid());
  struct Case {
    const char* name;
    const char* sudoUid;
    const char* sudoGid;
    const char* pkexecUid;
    bool asAdmin;
    const char* expectedIds;  // "uid gid groups"
  };
  const Case cases[] = {
      {"sudo-user", "65534", "65534", nullptr, false, "65534 65534 65534 "},
      // The package may ask for the product to run elevated: as root it still runs as the user.
      {"sudo-user-elevated", "65534", "65534", nullptr, true, "65534 65534 65534 "},
      {"pkexec-user", nullptr, nullptr, "65534", false, "65534 65534 65534 "},
      // No desktop user known: never started as root.
      {"no-desktop-user", nullptr, nullptr, nullptr, false, "not started"},
      {"no-desktop-user-elevated", nullptr, nullptr, nullptr, true, "not started"},
      {"sudo-for-root", "0", "0", nullptr, false, "not started"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.sudoUid ? ::setenv("SUDO_UID", c.sudoUid, 1) : ::unsetenv("SUDO_UID");
    c.sudoGid ? ::setenv("SUDO_GID", c.sudoGid, 1) : ::unsetenv("SUDO_GID");
    c.pkexecUid ? ::setenv("PKEXEC_UID", c.pkexecUid, 1) : ::unsetenv("PKEXEC_UID");
    std::string report =
        RunAndRead([&] { return LaunchProgram(zk::Utf8ToWide(program_), c.asAdmin); }, c.name);
    EXPECT_EQ(report.rfind(c.expectedIds, 0), 0u) << report;
    // Detached: not our child.
    EXPECT_EQ(report.find(ppid + " "), std::string::npos) << report;
    // As the desktop user: its home, and a folder it can enter ("/" here: nobody's home is absent).
    if (std::string(c.expectedIds).rfind("65534", 0) == 0) {
      EXPECT_NE(report.find(" home=/nonexistent cwd=/\n"), std::string::npos) << report;
    }
  }

  // The address opener follows the same rule, and gets the address as one untouched argument.
  ::setenv("SUDO_UID", "65534", 1);
  ::setenv("SUDO_GID", "65534", 1);
  ::unsetenv("PKEXEC_UID");
  ::symlink(program_.c_str(), (dir_ / "xdg-open").c_str());
  ::setenv("PATH", (dir_.path() + ":/usr/bin:/bin").c_str(), 1);
  zk::SetRootUrlOpenerForTesting(dir_ / "xdg-open");
  const std::string url = "https://127.0.0.20/producturl?key=installed&lang=en&pid=1001&custom=$x y";
  std::string report = RunAndRead([&] { return OpenUrl(nullptr, zk::Utf8ToWide(url)); }, "opener");
  EXPECT_EQ(report.rfind("65534 65534 65534 ", 0), 0u) << report;
  EXPECT_NE(report.find(" arg=" + url + " "), std::string::npos) << report;
}

TEST(DesktopUser, ReadsSudoOrPkexecIdsStrictly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  EnvGuard env{"SUDO_UID", "SUDO_GID", "PKEXEC_UID"};
  struct Case {
    const char* sudoUid;
    const char* sudoGid;
    const char* pkexecUid;
    bool found;
    uid_t uid;
    gid_t gid;
  };
  const Case cases[] = {
      {"1234", "4321", nullptr, true, 1234, 4321},   // no user entry needed when both are given
      {"65534", nullptr, nullptr, true, 65534, 65534},  // group from the user database
      {nullptr, nullptr, "65534", true, 65534, 65534},
      {"0", "0", nullptr, false, 0, 0},
      {"-5", "5", nullptr, false, 0, 0},
      {"12ab", "5", nullptr, false, 0, 0},
      {"", "", nullptr, false, 0, 0},
      {"4294967295", "5", nullptr, false, 0, 0},      // (uid_t)-1 means "unchanged" to the kernel
      {"1234567", nullptr, nullptr, false, 0, 0},     // no database entry and no group: refuse
      {nullptr, nullptr, nullptr, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.sudoUid ? c.sudoUid : "-") + "/" + (c.pkexecUid ? c.pkexecUid : "-"));
    c.sudoUid ? ::setenv("SUDO_UID", c.sudoUid, 1) : ::unsetenv("SUDO_UID");
    c.sudoGid ? ::setenv("SUDO_GID", c.sudoGid, 1) : ::unsetenv("SUDO_GID");
    c.pkexecUid ? ::setenv("PKEXEC_UID", c.pkexecUid, 1) : ::unsetenv("PKEXEC_UID");
    zk::DesktopUser user;
    ASSERT_EQ(zk::GetDesktopUser(user), c.found);
    if (c.found) {
      EXPECT_EQ(user.uid, c.uid);
      EXPECT_EQ(user.gid, c.gid);
    }
  }
}

TEST(OpenUrl, RefusesWhatIsNotAnAddressAndReportsAMissingOpener) {
  EnvGuard env{"PATH"};
  zktest::TempDir dir("zk-open");
  const std::string record = dir / "record";
  zktest::WriteFile(dir / "xdg-open", "#!/bin/sh\necho \"$@\" >> '" + record + "'\n", 0755);
  // The opener is found on PATH, except as root, where only its fixed place counts.
  ::setenv("PATH", dir.path().c_str(), 1);
  zk::SetRootUrlOpenerForTesting(dir / "xdg-open");
  for (const wchar_t* bad : {L"", L"-version", L"--help", L"no scheme here", L"/etc/passwd", L"1http://x",
                             L":nothing", L"https://x/\nline", L"file:///etc/passwd", L"javascript:alert(1)",
                             L"mailto:a@example.com", L"ftp://127.0.0.1/x", L"smb://127.0.0.1/share",
                             L"https:", L"https://", L"http:/x", L"httpsx://x"}) {
    SCOPED_TRACE(zk::WideToUtf8(bad));
    EXPECT_FALSE(OpenUrl(nullptr, bad));
  }
  EXPECT_TRUE(OpenUrl(nullptr, L"https://127.0.0.1/licence"));
  EXPECT_TRUE(zktest::WaitForFile(record));
  EXPECT_TRUE(OpenUrl(nullptr, L"HTTP://127.0.0.1/banner?id=1"));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (zktest::ReadFile(record).find("banner") == std::string::npos && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(zktest::ReadFile(record), "https://127.0.0.1/licence\nHTTP://127.0.0.1/banner?id=1\n");

  ::setenv("PATH", (dir / "nothing-here").c_str(), 1);
  zk::SetRootUrlOpenerForTesting(dir / "nothing-here/xdg-open");
  EXPECT_FALSE(OpenUrl(nullptr, L"https://127.0.0.1/licence"));
  if (::geteuid() == 0) {
    // A PATH entry does not count for root.
    ::setenv("PATH", dir.path().c_str(), 1);
    EXPECT_FALSE(OpenUrl(nullptr, L"https://127.0.0.1/licence"));
  }
  zk::SetRootUrlOpenerForTesting("");
  EXPECT_EQ(zk::RootUrlOpener(), "/usr/bin/xdg-open");
}

// A program is taken only from the absolute folders of PATH: an empty or relative entry would search
// the current folder, where anyone who can write there (a download folder) plants the program.
TEST(FindProgramOnPath, TakesOnlyAbsoluteFoldersOfPath) {
  EnvGuard env{"PATH"};
  zktest::TempDir dir("zk-path");
  const std::string name = "zk-path-probe";
  ::mkdir((dir / "bin").c_str(), 0755);
  ::mkdir((dir / "planted").c_str(), 0755);
  zktest::WriteFile(dir / ("bin/" + name), "#!/bin/sh\n", 0755);
  zktest::WriteFile(dir / name, "#!/bin/sh\n", 0755);
  zktest::WriteFile(dir / ("planted/" + name), "#!/bin/sh\n", 0755);
  zktest::WriteFile(dir / ("bin/not-executable"), "#!/bin/sh\n", 0644);
  char saved[4096];
  ASSERT_NE(::getcwd(saved, sizeof(saved)), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  const std::string bin = dir / "bin";
  struct Case {
    std::string path;
    std::string program;
    std::string found;  // empty: not found
  } cases[] = {
      {bin, name, bin + "/" + name},
      {".", name, ""},
      {"", name, ""},
      {":" + bin, name, bin + "/" + name},  // the empty entry first is passed over
      {".:" + bin, name, bin + "/" + name},
      {"planted", name, ""},
      {"./planted:" + bin, name, bin + "/" + name},
      {"bin", name, ""},
      {bin + ":", name, bin + "/" + name},
      {bin, "not-executable", ""},
      {bin, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("PATH=" + c.path + " " + c.program);
    ::setenv("PATH", c.path.c_str(), 1);
    EXPECT_EQ(zk::FindProgramOnPath(c.program), c.found);
  }
  EXPECT_EQ(::chdir(saved), 0);
}

TEST(LaunchProgram, ReportsWhatCannotBeStarted) {
  zktest::TempDir dir("zk-launch-bad");
  zktest::WriteFile(dir / "not-executable", "#!/bin/sh\n", 0644);
  EXPECT_FALSE(LaunchProgram(zk::Utf8ToWide(dir / "missing"), true));
  EXPECT_FALSE(LaunchProgram(zk::Utf8ToWide(dir / "not-executable"), true));
  EXPECT_FALSE(LaunchProgram(L"relative/program", true));
  EXPECT_FALSE(LaunchProgram(L"", false));
}

}  // namespace
