// The Linux build's test servers run inside the test program: nothing to translate or name.
#include "support/RemoteHost.h"

namespace zk::test {

std::string HostPath(const std::string& path) { return path; }
std::string HostNameOf(const std::string& address) { return address; }
bool HostNamesAvailable() { return true; }
bool ServerHandlersRun() { return true; }
bool ServerHostReady(std::string& why) {
  why.clear();
  return true;
}

}  // namespace zk::test
