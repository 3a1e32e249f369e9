// The reaping of orphans adopted as a child subreaper, and the children it must leave alone.
#include "system/ChildReaper.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "system/ProcessServices.h"

namespace {

bool Gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Waits (generously: the machine may be busy) until `pid` no longer exists.
bool WaitGone(pid_t pid) {
  for (int i = 0; i < 600 && !Gone(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return Gone(pid);
}

// A grandchild left to us the way an installer leaves a helper: its parent, in a session of its own,
// starts it and exits. With `lingerMs` >= 0 it exits by itself after that long, else it waits to be
// killed. Returns its pid (-1 on failure).
pid_t StartOrphan(int lingerMs) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  pid_t middle = ::fork();
  if (middle == 0) {
    ::setsid();
    pid_t leaf = ::fork();
    if (leaf == 0) {
      if (lingerMs >= 0) {
        struct timespec t {lingerMs / 1000, (lingerMs % 1000) * 1000000L};
        ::nanosleep(&t, nullptr);
        ::_exit(0);
      }
      for (;;) ::pause();
    }
    ssize_t n = ::write(fds[1], &leaf, sizeof(leaf));
    ::_exit(n == sizeof(leaf) ? 0 : 1);
  }
  ::close(fds[1]);
  pid_t leaf = -1;
  if (middle < 0 || ::read(fds[0], &leaf, sizeof(leaf)) != sizeof(leaf)) leaf = -1;
  ::close(fds[0]);
  if (middle > 0) ::waitpid(middle, nullptr, 0);
  return leaf;
}

// Orphans that end, by themselves or killed, are collected: none stays a zombie of ours.
TEST(ChildReaper, OrphansThatEndAreReaped) {
  ASSERT_TRUE(zk::BecomeChildSubreaper());
  const struct {
    const char* what;
    int lingerMs;
  } cases[] = {{"a helper that ends by itself", 100}, {"a helper that is killed", -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    pid_t orphan = StartOrphan(c.lingerMs);
    ASSERT_GT(orphan, 0);
    zk::ProcessIds ids;
    ASSERT_TRUE(zk::ReadProcessIds(orphan, ids));
    EXPECT_EQ(ids.ppid, ::getpid()) << "adopted by the subreaper";
    if (c.lingerMs < 0) {
      ASSERT_EQ(::kill(orphan, SIGKILL), 0);
    }
    EXPECT_TRUE(WaitGone(orphan)) << "pid " << orphan << " stays a zombie";
  }
}

// A child claimed by its starter, and a child of our own process group, keep their exit status for
// whoever waits for them, however long that takes.
TEST(ChildReaper, ClaimedChildrenAndOurOwnGroupAreLeftToTheirWaiter) {
  ASSERT_TRUE(zk::BecomeChildSubreaper());
  pid_t claimed = -1;
  {
    zk::OwnChild own;
    claimed = ::fork();
    if (claimed == 0) {
      ::setsid();
      ::_exit(7);
    }
    ASSERT_GT(claimed, 0);
    own.Claim(claimed);
  }
  pid_t ours = ::fork();
  if (ours == 0) ::_exit(5);
  ASSERT_GT(ours, 0);
  // Several passes of the reaper go by.
  std::this_thread::sleep_for(std::chrono::milliseconds(4 * zk::kReapPeriodMs));
  EXPECT_EQ(zk::ReapOrphans(), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(claimed, &status, 0), claimed);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7);
  zk::ReleaseChild(claimed);
  ASSERT_EQ(::waitpid(ours, &status, 0), ours);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 5);
}

}  // namespace
