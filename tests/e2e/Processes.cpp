/*
 * Runs shell commands and child programs for end-to-end tests, and tracks every process below the
 * test process. Spawn, WaitExit and Stop handle one child by pid and reap it. ProcessTable reads
 * each /proc/PID/stat into a table of parent, state and name by pid, and DescendantsIn follows the
 * parent links down from getpid(). AdoptOrphans has to be in effect before an intermediate parent
 * ends, so that its orphans stay reachable through those links.
 */
#include "e2e/Processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

extern char** environ;

namespace zk::test {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Shell(const std::string& command, int* status) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  // A command ended by a signal reports -1.
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

bool OnPath(const char* tool) { return !Shell(std::string("command -v ") + tool).empty(); }

pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& replace, const std::string& output) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    bool replaced = false;
    // The comparison includes the '=', so LANG=C displaces an inherited LANG=... but not
    // LANGUAGE=....
    for (const auto& r : replace) replaced |= entry.compare(0, r.find('=') + 1, r, 0, r.find('=') + 1) == 0;
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), replace.begin(), replace.end());
  std::vector<char*> a, ev;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (const auto& s : env) ev.push_back(const_cast<char*>(s.c_str()));
  ev.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The actions run in order: stdout is opened on output for appending, then copied onto stderr,
  // so both streams land in one file.
  posix_spawn_file_actions_addopen(&fa, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  if (posix_spawnp(&pid, a[0], &fa, nullptr, a.data(), ev.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

int WaitExit(pid_t pid, double seconds) {
  // Polls every 50 ms, so 5 seconds become 100 checks.
  for (int i = 0; i < static_cast<int>(seconds * 20); ++i) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return -1000;
}

void Stop(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  // A child that ended in time was already reaped by WaitExit; only otherwise is it killed and
  // waited for.
  if (WaitExit(pid, 5) == -1000) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  // After this, a second Stop on the same variable does nothing.
  pid = -1;
}

namespace {

struct ProcInfo {
  pid_t parent = 0;
  char state = '?';
  std::string comm;
};

// Every process of the machine with its parent, state and command name, from /proc/PID/stat.
std::map<pid_t, ProcInfo> ProcessTable() {
  std::map<pid_t, ProcInfo> table;
  DIR* d = opendir("/proc");
  if (!d) return table;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    std::string stat = ReadAll("/proc/" + std::string(e->d_name) + "/stat");
    // "pid (comm) state ppid ...": the name may hold blanks and parentheses; the last ")" ends it.
    std::size_t open = stat.find('('), close = stat.rfind(')');
    // The text after the last ')' reads " S 7 ...": the state is at +2 and the parent from +4. For
    // example, "42 (a (b) c) S 7" gives the name "a (b) c", state S and parent 7.
    if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) continue;
    ProcInfo info;
    info.comm = stat.substr(open + 1, close - open - 1);
    info.state = stat[close + 2];
    info.parent = static_cast<pid_t>(std::strtol(stat.c_str() + close + 4, nullptr, 10));
    table[static_cast<pid_t>(pid)] = info;
  }
  closedir(d);
  return table;
}

std::vector<pid_t> DescendantsIn(const std::map<pid_t, ProcInfo>& table, bool liveOnly) {
  std::set<pid_t> below = {getpid()};
  std::vector<pid_t> out;
  // Parents may be listed after their children: repeat until nothing new is found.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, info] : table) {
      if (below.count(pid) || !below.count(info.parent)) continue;
      below.insert(pid);
      grew = true;
      // Zombies still join the set, so the walk continues below them; liveOnly only keeps them out
      // of the result.
      if (!liveOnly || info.state != 'Z') out.push_back(pid);
    }
  }
  return out;
}

void ReapChildren() {
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

}  // namespace

void AdoptOrphans() { prctl(PR_SET_CHILD_SUBREAPER, 1); }

std::vector<pid_t> Descendants() { return DescendantsIn(ProcessTable(), true); }

bool DescendantRunning(const std::string& name) {
  const auto table = ProcessTable();
  for (pid_t pid : DescendantsIn(table, true)) {
    if (table.at(pid).comm == name) return true;
    std::string argv0 = ReadAll("/proc/" + std::to_string(pid) + "/cmdline");
    // cmdline holds NUL-separated arguments; when argv[0] has no '/', rfind+1 wraps to 0 and the
    // whole name is compared.
    argv0 = argv0.substr(0, argv0.find('\0'));
    if (argv0.substr(argv0.rfind('/') + 1) == name) return true;
  }
  return false;
}

void EndDescendants() {
  for (int round = 0; round < 100; ++round) {
    // Zombies are listed too, so rounds go on until each one has been reaped.
    std::vector<pid_t> pids = DescendantsIn(ProcessTable(), false);
    ReapChildren();
    if (pids.empty()) return;
    for (pid_t pid : pids) kill(pid, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ReapChildren();
  }
}

}  // namespace zk::test
