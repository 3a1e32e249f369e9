// Running and watching the programs under test: shell commands, spawned children with a chosen
// environment, waiting for them to end.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace zk::test {

std::string ReadAll(const std::string& path);
// Runs a shell command and returns its standard output without trailing blanks and line ends;
// `status` (optional) receives its exit status.
std::string Shell(const std::string& command, int* status = nullptr);
bool OnPath(const char* tool);
// Starts `argv` with the inherited environment, where each entry of `replace` takes the place of the
// inherited variable of the same name (an added duplicate would not shadow it: the first one counts).
// Standard output and error go to `output`. -1 when it cannot be started.
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& replace, const std::string& output);
// Exit status of a child (negative signal number when killed); -1000 when it did not end in time.
int WaitExit(pid_t pid, double seconds);
// SIGTERM, then SIGKILL after 5 s; reaps the child and sets pid to -1.
void Stop(pid_t& pid);

// Makes this process the reaper of orphans among its descendants: a program started by a program
// under test (an installer's helper, the launched product) stays below this process even when its
// parent ends, so the test finds it, and ends it, by pid.
void AdoptOrphans();
// The live processes below this one (children, their children, ...; zombies are left out).
std::vector<pid_t> Descendants();
// True when a live descendant's command name, or the file name of its argv[0], is `name` (command
// names are cut at 15 characters).
bool DescendantRunning(const std::string& name);
// SIGKILL to every descendant, repeated until none is left, reaping each; only processes this
// process started, directly or not, are touched.
void EndDescendants();

}  // namespace zk::test
