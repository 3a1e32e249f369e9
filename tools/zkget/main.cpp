// zkget: downloads one URL into one file with the installer's segmented, resumable download session.
// See Usage() for the command line and the exit codes.
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include "HttpDownload.h"
#include "Progress.h"
#include "base/TextConvert.h"
#include "download/DownloadManager.h"
#include "download/multi_download.h"
#include "base/Url.h"
#include "log/Log.h"

namespace fs = std::filesystem;

namespace {

constexpr int kExitUsage = 64;

void Usage(FILE* out) {
  std::fprintf(out,
               "usage: zkget [-c CONNECTIONS] URL FILE\n"
               "\n"
               "Downloads URL (http or https) into FILE over up to CONNECTIONS parallel range\n"
               "connections (1..64, default 16). While it runs, the data goes to FILE.tmp and the\n"
               "progress to FILE.cfg; running the same command again resumes from them. Leftovers\n"
               "of a different URL are discarded first (give the final URL to resume a download\n"
               "that was redirected).\n"
               "\n"
               "Progress goes to standard error: a bar with rate and ETA on a terminal, otherwise\n"
               "one line whenever the percentage changes. SIGINT or SIGTERM stop the download and\n"
               "keep FILE.tmp and FILE.cfg; a second signal exits at once.\n"
               "TLS servers are checked against OpenSSL's default trust (the system store,\n"
               "SSL_CERT_FILE, SSL_CERT_DIR). The log is written to $XDG_CACHE_HOME/zkget/zkget.log\n"
               "(default ~/.cache/zkget).\n"
               "\n"
               "exit codes:\n"
               "    0  the file is complete at FILE\n"
               "    2  the download ended without the whole file (result -2); run again to resume\n"
               "    4  the download failed (result -4): address, connection, TLS, HTTP status or the\n"
               "       file could not be written\n"
               "    5  the download was stopped before it completed (result -5)\n"
               "   64  wrong command line\n"
               "  130  stopped by SIGINT; 143 stopped by SIGTERM\n");
}

struct Options {
  int connections = 16;
  std::string url;
  std::string file;
};

bool ParseOptions(int argc, char** argv, Options& options, bool& help) {
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      help = true;
      return true;
    }
    if (arg == "-c" || arg.rfind("-c", 0) == 0) {
      std::string value = arg.size() > 2 ? arg.substr(2) : (i + 1 < argc ? argv[++i] : "");
      char* end = nullptr;
      errno = 0;
      const long n = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end || errno || n < 1 || n > 64) {
        std::fprintf(stderr, "zkget: -c needs a number from 1 to 64, not \"%s\"\n", value.c_str());
        return false;
      }
      options.connections = static_cast<int>(n);
      continue;
    }
    if (arg == "--") {
      for (++i; i < argc; ++i) positional.push_back(argv[i]);
      break;
    }
    if (arg.size() > 1 && arg[0] == '-') {
      std::fprintf(stderr, "zkget: unknown option %s (see zkget --help)\n", arg.c_str());
      return false;
    }
    positional.push_back(arg);
  }
  if (positional.size() != 2) {
    std::fprintf(stderr, "zkget: expected URL and FILE (see zkget --help)\n");
    return false;
  }
  options.url = positional[0];
  options.file = positional[1];
  return true;
}

// ---- signals: a dedicated thread waits for SIGINT/SIGTERM (blocked everywhere else) ----
std::atomic<int> g_signal{0};

void SignalThread(sigset_t set) {
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (g_signal.exchange(sig) != 0) {
      static const char kMsg[] = "\nzkget: stopped at once; FILE.tmp and FILE.cfg are kept\n";
      ssize_t ignored = write(STDERR_FILENO, kMsg, sizeof kMsg - 1);
      (void)ignored;
      _exit(128 + sig);
    }
    StopHttpDownload();
  }
}

// ---- progress ----
struct Display {
  DownloadTaskHandle handle = nullptr;
  bool terminal = false;
  int lastPercent = -1;
  bool barShown = false;
  int32_t result = kDownloadStopped;  // from the end callback
  int32_t seconds = 0;
};

int TerminalWidth() {
  winsize ws{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

void OnProgress(int32_t kind, int32_t value, int32_t extra, void* context) {
  auto* display = static_cast<Display*>(context);
  if (kind == kDownloadBegin) {
    // A signal that came before this session became the current one is delivered now.
    if (g_signal.load() != 0) StopHttpDownload();
    return;
  }
  if (kind == kDownloadEnd) {
    display->result = value;
    display->seconds = extra;
    if (display->barShown) std::fputc('\n', stderr);
    return;
  }
  if (kind != kDownloadProgress) return;
  DownloadTaskStatus status;
  if (!QueryDownloadTask(display->handle, status)) return;
  zkget::ProgressSample sample;
  sample.percent = value;
  sample.bytes = status.bytesDownloaded;
  sample.size = status.fileSize;
  sample.bytesPerSecond = status.rate;
  if (display->terminal) {
    std::fprintf(stderr, "\r%s\033[K", zkget::RenderBar(sample, TerminalWidth() - 1).c_str());
    display->barShown = true;
  } else if (value != display->lastPercent) {
    std::fprintf(stderr, "%s\n", zkget::RenderPlain(sample).c_str());
  }
  display->lastPercent = value;
  std::fflush(stderr);
}

std::wstring LogFolder() {
  std::string base;
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache == '/') base = cache;
  else if (const char* home = std::getenv("HOME"); home && *home == '/') base = std::string(home) + "/.cache";
  else base = "/tmp";
  return zk::Utf8ToWide(base + "/zkget");
}

// Leftovers of another URL would be resumed into the wrong file: discard them. The resume data
// records the URL as the engine fetched it (escaped, rendered, after redirects), so the given URL is
// put in the same form first; a URL that redirected elsewhere does not match and starts afresh.
void DiscardForeignLeftovers(const std::wstring& url, const std::wstring& file) {
  int64_t size = 0;
  std::wstring recorded;
  if (!ReadHistoryMeta(file + L".cfg", size, recorded) || recorded.empty() || recorded == url) return;
  ParsedUrl given;
  if (ParseUrl(EscapeUrlBytes(zk::WideToUtf8(url)), given) && zk::Utf8ToWide(given.ToString()) == recorded) return;
  std::fprintf(stderr, "zkget: %s.cfg belongs to %s; starting afresh\n", zk::WideToUtf8(file).c_str(),
               zk::WideToUtf8(recorded).c_str());
  if (!RemoveTemporaryFileWrap(file))
    std::fprintf(stderr, "zkget: cannot delete %s.tmp/.cfg\n", zk::WideToUtf8(file).c_str());
}

int Report(const Display& display, const fs::path& file) {
  DownloadTaskStatus status;
  QueryDownloadTask(display.handle, status);
  const int sig = g_signal.load();
  const std::string done = zkget::FormatBytes(status.bytesDownloaded) + " of " + zkget::FormatBytes(status.fileSize);
  switch (display.result) {
    case kDownloadOk:
      std::fprintf(stderr, "zkget: saved %s (%s in %d s)\n", file.c_str(), zkget::FormatBytes(status.fileSize).c_str(),
                   display.seconds);
      return 0;
    case kDownloadIncomplete:
      std::fprintf(stderr, "zkget: download incomplete: %s; run again to resume\n", done.c_str());
      return 2;
    case kDownloadFailed:
      std::fprintf(stderr, "zkget: download failed: %s\n", status.error.empty() ? "see the log" : status.error.c_str());
      return 4;
    default:
      if (sig != 0) {
        std::fprintf(stderr, "zkget: stopped by %s at %s; run again to resume\n", sig == SIGINT ? "SIGINT" : "SIGTERM",
                     done.c_str());
        return 128 + sig;
      }
      std::fprintf(stderr, "zkget: download stopped at %s; run again to resume\n", done.c_str());
      return 5;
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  bool help = false;
  if (!ParseOptions(argc, argv, options, help)) return kExitUsage;
  if (help) {
    Usage(stdout);
    return 0;
  }

  // Before any other thread exists, so that every thread inherits the mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread(SignalThread, set).detach();

  InitLogger(L"zkget.log", LogFolder().c_str());

  std::error_code ec;
  const fs::path file = fs::absolute(options.file, ec);
  if (ec) {
    std::fprintf(stderr, "zkget: bad file name %s: %s\n", options.file.c_str(), ec.message().c_str());
    return kExitUsage;
  }
  const std::wstring wideUrl = zk::Utf8ToWide(options.url);
  const std::wstring wideFile = zk::Utf8ToWide(file.string());
  DiscardForeignLeftovers(wideUrl, wideFile);

  Display display;
  display.terminal = isatty(STDERR_FILENO) != 0;
  // The session adds the same task (tasks are keyed by URL); the handle serves the progress display.
  display.handle =
      AddDownloadTask(zk::WideToUtf8(wideUrl), wideFile, options.connections, CZKDownload::kIdleTimeoutSeconds);

  DownloadRequest request;
  request.connections = options.connections;
  request.context = &display;
  request.url = wideUrl;
  request.filePath = wideFile;
  HttpDownloadFile(request, OnProgress, nullptr);

  // The task thread of a stopped download may still be closing its files; leave without running
  // static destructors under it (its resume data is saved whole every second).
  const int code = Report(display, file);
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}
