// The reaping of processes this process adopts as a child subreaper.
//
// As root the stub becomes a child subreaper before it runs the installer, so that the helpers the
// installer leaves running stay its descendants (the scope of FindProcessByName and KillProcess).
// Every process orphaned below it is then re-parented to it, and nobody else will ever wait for
// those: a helper that ends or is killed, or a program started through a detached starter (Start
// Now, the browser) once it ends. A reaper thread collects them, so none stays a zombie.
//
// Which ended children are collected: those in a process group other than ours (what the installer
// leaves runs in the installer's group; detached programs have sessions of their own) that no code
// of ours has claimed. Children of our own group (started without a group of their own, such as a
// library's helper) and claimed children are left to whoever started them to wait for.
//
// Threads: any. The reaper is one detached thread that wakes every kReapPeriodMs.
#pragma once

#include <sys/types.h>

namespace zk {

constexpr int kReapPeriodMs = 500;

// Makes this process a child subreaper and starts the reaper thread (the first time). False,
// logged, when the kernel refuses.
bool BecomeChildSubreaper();

// Held while a child that will leave our process group is started, until it is claimed: the reaper
// neither runs meanwhile nor collects a claimed child. A claim lasts until ReleaseChild.
class OwnChild {
 public:
  OwnChild();
  ~OwnChild();
  OwnChild(const OwnChild&) = delete;
  OwnChild& operator=(const OwnChild&) = delete;
  void Claim(pid_t pid);
};

// Ends the claim on `pid`, once its starter has waited for it.
void ReleaseChild(pid_t pid);

// One pass of the reaper: collects every ended child that it may (above). Returns how many.
int ReapOrphans();

}  // namespace zk
