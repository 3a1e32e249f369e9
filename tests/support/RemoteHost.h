// Where the test servers live, seen from a test. In the Linux build they run inside the test program;
// in the Windows build in zk_server_host, a Linux program driven over loopback (RemoteHost_win.cpp), so
// the few things that differ are asked here.
#pragma once

#include <string>

namespace zk::test {

// The server side's name for a file or folder of the test (the same path on Linux).
std::string HostPath(const std::string& path);
// The name a test uses for a TLS server on a loopback address: the address itself on Linux; under
// Wine "zk-127-0-C-D.test" for 127.0.C.D (C up to 15), since its WinHTTP refuses certificates issued
// for addresses. Other addresses come back unchanged.
std::string HostNameOf(const std::string& address);
// Whether those names resolve (always on Linux; under Wine inside the test run's mount namespace).
bool HostNamesAvailable();
// Makes the CA certificates of a PEM bundle (WriteCaBundle) the trust of the program under test:
// SSL_CERT_FILE on Linux, the CurrentUser Root store on Windows (left again when the program ends).
bool TrustCaBundle(const std::string& bundlePath);
// Takes back every bundle TrustCaBundle made trusted, so that the platform's own trust applies again.
void UntrustCaBundles();
// Whether a route's handler (TestServer::AddHandler) can run: a function of the test program cannot
// run in zk_server_host, so tests that need one are the Linux build's own.
bool ServerHandlersRun();
// Whether the program under test runs under Wine (for what Wine does differently from Windows).
bool UnderWine();
// Whether the servers can be reached at all; why not otherwise.
bool ServerHostReady(std::string& why);

}  // namespace zk::test
