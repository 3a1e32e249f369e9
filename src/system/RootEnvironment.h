// What root takes from its environment. The variables that choose trust stores, proxies and
// loadable modules decide whom the stub trusts and what code it loads; run as root through sudo or
// pkexec, the environment may carry the invoking user's values (sudo -E, or a sudoers file that keeps
// them), while sudo's default reset keeps none of them and pkexec clears them. So, as root acting for
// a desktop user, such a variable is honoured only when root's own configuration sets it to the same
// value: the machine-wide /etc/environment (root's, writable by no one else), which the PAM sessions
// of login, su and sudo read. Root's own sessions (no SUDO_UID or PKEXEC_UID) keep everything.
// Call at start-up, before any thread starts; not thread-safe (it changes the environment).
#pragma once

#include <map>
#include <string>
#include <vector>

namespace zk {

// The names judged: trust stores, proxies, loadable modules and the loader's own variables.
const std::vector<std::string>& RootSensitiveVariables();

// The NAME=value settings of an environment file as pam_env reads /etc/environment: one per line,
// blank lines and "#" comments skipped, an optional "export " ignored, one pair of matching quotes
// around the value removed. Lines without a valid name are skipped.
std::map<std::string, std::string> ParseEnvironmentFile(const std::string& text);

// As root acting for another user (SUDO_UID or PKEXEC_UID names a user other than root), removes from this
// process's environment every variable of RootSensitiveVariables that `rootConfig` (default
// /etc/environment) does not set to the same value; a file that is not root's or that others may
// write counts as setting nothing. Returns the names removed (never their values: a proxy address may
// hold a password). Does nothing for a user, or for root on its own behalf.
std::vector<std::string> KeepRootsOwnEnvironment(const std::string& rootConfig = "/etc/environment");

}  // namespace zk
