#include "Platform.h"

#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace zkget {

namespace {

std::atomic<int> g_request{0};

// A dedicated thread waits for SIGINT/SIGTERM (blocked everywhere else).
void SignalThread(sigset_t set, void (*stop)()) {
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (g_request.exchange(sig) != 0) {
      static const char kMsg[] = "\nzkget: stopped at once; FILE.tmp and FILE.cfg are kept\n";
      ssize_t ignored = write(STDERR_FILENO, kMsg, sizeof kMsg - 1);
      (void)ignored;
      _exit(StopExitCode(sig));
    }
    stop();
  }
}

}  // namespace

std::vector<std::string> Arguments(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

void WatchStopRequests(void (*stop)()) {
  // Before any other thread exists, so that every thread inherits the mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread(SignalThread, set, stop).detach();
  // Past a file-size limit a write fails with EFBIG, reported like any storage failure, instead of
  // the signal ending the program.
  signal(SIGXFSZ, SIG_IGN);
}

int StopRequest() { return g_request.load(); }

const char* StopRequestName(int request) { return request == SIGINT ? "SIGINT" : "SIGTERM"; }

bool ErrorIsTerminal() { return isatty(STDERR_FILENO) != 0; }

int TerminalWidth() {
  winsize ws{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

std::string LogFolder() {
  std::string base;
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache == '/') base = cache;
  else if (const char* home = std::getenv("HOME"); home && *home == '/') base = std::string(home) + "/.cache";
  else base = "/tmp";
  return base + "/zkget";
}

const char* TrustAndLogHelp() {
  return "TLS servers are checked against OpenSSL's default trust (the system store,\n"
         "SSL_CERT_FILE, SSL_CERT_DIR). The log is written to $XDG_CACHE_HOME/zkget/zkget.log\n"
         "(default ~/.cache/zkget).\n";
}

}  // namespace zkget
