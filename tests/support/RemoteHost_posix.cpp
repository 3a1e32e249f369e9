// The Linux build's test servers run inside the test program: nothing to translate or name.
#include "support/RemoteHost.h"

#include <stdlib.h>

namespace zk::test {

std::string HostPath(const std::string& path) { return path; }
std::string HostNameOf(const std::string& address) { return address; }
bool HostNamesAvailable() { return true; }
bool ServerHandlersRun() { return true; }
bool UnderWine() { return false; }
bool TrustCaBundle(const std::string& bundlePath) { return ::setenv("SSL_CERT_FILE", bundlePath.c_str(), 1) == 0; }
void UntrustCaBundles() { ::unsetenv("SSL_CERT_FILE"); }
bool ServerHostReady(std::string& why) {
  why.clear();
  return true;
}

}  // namespace zk::test
