/*
 * Collects ended children adopted as a child subreaper. BecomeChildSubreaper sets the kernel flag
 * and starts, once, a detached thread running ReapOrphans every kReapPeriodMs. A pass holds
 * ChildLock throughout and waits, without blocking, for each unclaimed zombie child outside our
 * process group. OwnChild holds ChildLock for its whole life, so no pass runs between a child's
 * start and its Claim; the claimed set has its own lock.
 */
#include "system/ChildReaper.h"

#include <dirent.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "log/Log.h"
#include "system/ProcessServices.h"

namespace zk {
namespace {

// Held by the reaper for a whole pass and by OwnChild from before a start until its claim.
std::mutex& ChildLock() {
  static std::mutex m;
  return m;
}
std::set<pid_t>& Claimed() {
  static std::set<pid_t> claimed;
  return claimed;
}
std::mutex& ClaimedLock() {
  static std::mutex m;
  return m;
}

// Only names of digits not starting with '0' are process entries; other /proc entries are skipped,
// and an unreadable /proc gives an empty list.
std::vector<pid_t> ListPids() {
  std::vector<pid_t> pids;
  DIR* dir = ::opendir("/proc");
  if (!dir) return pids;
  while (dirent* entry = ::readdir(dir)) {
    const char* s = entry->d_name;
    if (*s < '1' || *s > '9' || std::strspn(s, "0123456789") != std::strlen(s)) continue;
    pids.push_back(static_cast<pid_t>(std::strtol(s, nullptr, 10)));
  }
  ::closedir(dir);
  return pids;
}

}  // namespace

OwnChild::OwnChild() { ChildLock().lock(); }
OwnChild::~OwnChild() { ChildLock().unlock(); }

void OwnChild::Claim(pid_t pid) {
  std::lock_guard<std::mutex> lock(ClaimedLock());
  Claimed().insert(pid);
}

void ReleaseChild(pid_t pid) {
  std::lock_guard<std::mutex> lock(ClaimedLock());
  Claimed().erase(pid);
}

int ReapOrphans() {
  std::lock_guard<std::mutex> pass(ChildLock());
  const pid_t self = ::getpid();
  const pid_t group = ::getpgrp();
  int reaped = 0;
  for (pid_t pid : ListPids()) {
    ProcessIds ids;
    // A process whose ids cannot be read is skipped, as is anything not our own zombie child or in
    // our group.
    if (!ReadProcessIds(pid, ids) || ids.ppid != self || ids.state != 'Z' || ids.pgrp == group) continue;
    {
      std::lock_guard<std::mutex> lock(ClaimedLock());
      if (Claimed().count(pid)) continue;
    }
    int status = 0;
    // Any other result (already collected elsewhere, or an error) counts nothing.
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      ++reaped;
      if (WIFSIGNALED(status))
        LOG_INFO("reaped orphan pid %d, ended by signal %d", static_cast<int>(pid), WTERMSIG(status));
      else
        LOG_INFO("reaped orphan pid %d, exit code %d", static_cast<int>(pid), WEXITSTATUS(status));
    }
  }
  return reaped;
}

bool BecomeChildSubreaper() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    LOG_INFO("cannot become a child subreaper: %s", std::strerror(errno));
    return false;
  }
  // A later successful call only sets the flag again; no second thread starts.
  static std::once_flag reaper;
  std::call_once(reaper, [] {
    std::thread([] {
      for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kReapPeriodMs));
        ReapOrphans();
      }
    }).detach();
  });
  return true;
}

}  // namespace zk
