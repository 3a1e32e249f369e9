// zkbenchserve ADDR PORT FOLDER
//
// Serves every regular file directly inside FOLDER at "/<name>" over HTTP/1.1 with single ranges and
// persistent connections, and never sends a Connection header: the responses are persistent only by
// the HTTP/1.1 default. For loopback benchmarks. Runs until SIGINT/SIGTERM; prints "listening on
// ADDR:PORT" once ready.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/server/TestServer.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: zkbenchserve ADDR PORT FOLDER\n");
    return 64;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  zk::test::TestServer server;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(argv[3], ec))
    if (entry.is_regular_file()) server.AddFile("/" + entry.path().filename().string(), entry.path().string());
  if (ec) {
    std::fprintf(stderr, "zkbenchserve: cannot list %s: %s\n", argv[3], ec.message().c_str());
    return 1;
  }
  zk::test::Faults faults;
  faults.sendConnectionHeader = false;
  server.SetFaults(faults);
  if (!server.Start(argv[1], static_cast<uint16_t>(std::atoi(argv[2])))) return 1;
  std::printf("listening on %s:%s\n", argv[1], argv[2]);
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  server.Stop();
  return 0;
}
