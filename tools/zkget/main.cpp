// zkget: downloads one URL into one file with the installer's segmented, resumable download session.
// See Usage() for the command line and the exit codes.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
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
#include "Platform.h"
#include "Progress.h"
#include "base/TextConvert.h"
#include "download/DownloadManager.h"
#include "download/multi_download.h"
#include "base/Url.h"
#include "download/storage.h"
#include "log/Log.h"

namespace fs = std::filesystem;

namespace {

// Exit code for a wrong command line; main also returns it when the output path cannot be formed.
constexpr int kExitUsage = 64;

void Usage(FILE* out) {
  // The %s slot takes the platform's trust and log lines; help goes to stdout, while parse errors
  // go to stderr.
  std::fprintf(out,
               "usage: zkget [OPTIONS] URL [FILE]\n"
               "\n"
               "Downloads URL (http or https) into FILE over up to CONNECTIONS parallel range\n"
               "connections. While it runs, the data goes to FILE.tmp and the progress to FILE.cfg;\n"
               "running the same command again resumes from them. Leftovers of a different URL are\n"
               "discarded first (give the final URL to resume a download that was redirected).\n"
               "Without FILE, or when FILE is a folder, the file takes the last path segment of\n"
               "URL as its name (in the current folder, or in that folder).\n"
               "\n"
               "options:\n"
               "  -c, --connections N    parallel connections, 1..64 (default 16)\n"
               "  -o, --output FILE      the file (or folder) to save to, instead of FILE\n"
               "      --checksum sha-256=HEX\n"
               "                         the SHA-256 the file must have; checked before FILE is\n"
               "                         written, a mismatch deletes the download (exit 4)\n"
               "      --max-tries N      give a connection up after N attempts in a row that bring\n"
               "                         no data, and try the first request up to N times\n"
               "                         (default 0: connections never give up, one first request)\n"
               "      --timeout S        seconds without data before a connection is restarted, and\n"
               "                         the longest wait for the first answer, 1..3600 (default 20)\n"
               "      --limit-rate RATE  at most RATE bytes per second in all; suffix k or m for\n"
               "                         KiB or MiB (default: no limit)\n"
               "      --header 'NAME: VALUE'\n"
               "                         an extra request header (repeatable); not Range, Connection\n"
               "      --user-agent TEXT  the User-Agent header\n"
               "  -q, --quiet            no progress and no success message; errors still print\n"
               "  -h, --help             this text\n"
               "\n"
               "Progress goes to standard error: a bar with rate and ETA on a terminal, otherwise\n"
               "one line whenever the percentage changes. SIGINT or SIGTERM stop the download and\n"
               "keep FILE.tmp and FILE.cfg; a second signal exits at once.\n"
               "%s"
               "\n"
               "exit codes:\n"
               "    0  the file is complete at FILE\n"
               "    2  the download ended without the whole file (result -2); run again to resume\n"
               "    4  the download failed (result -4): address, connection, TLS, HTTP status, a\n"
               "       size that cannot be right, FILE in use by another download, the file could\n"
               "       not be written (disk full, file-size limit) or renamed, the checksum did\n"
               "       not match, or a body without a size went past 4 GiB or would have left less\n"
               "       than 256 MiB free on the disk (FILE.tmp is then emptied); the one line says\n"
               "       which\n"
               "    5  the download was stopped before it completed (result -5)\n"
               "   64  wrong command line\n"
               "  130  stopped by SIGINT; 143 stopped by SIGTERM\n",
               zkget::TrustAndLogHelp());
}

// The parsed command line. connections and timeoutSeconds go to AddDownloadTask as separate
// arguments, task carries the checksum, tries, rate limit and headers, and a repeated -o keeps its
// last value.
struct Options {
  int connections = 16;
  int timeoutSeconds = CZKDownload::kIdleTimeoutSeconds;
  bool quiet = false;
  std::string url;
  std::string file;  // empty: from the URL
  DownloadTaskOptions task;
};

bool ParseNumber(const std::string& text, long min, long max, long& out) {
  char* end = nullptr;
  errno = 0;
  const long n = std::strtol(text.c_str(), &end, 10);
  // The whole text must be a decimal number inside [min, max]: "12x" leaves *end on 'x', an
  // overflow sets errno, and the empty check rejects "", where *end is already NUL; strtol skips
  // leading spaces, so " 5" passes.
  if (text.empty() || *end || errno || n < min || n > max) return false;
  out = n;
  return true;
}

// "1048576", "512k", "4m" (binary multiples) -> bytes per second, 1..INT32_MAX.
bool ParseRate(const std::string& text, int32_t& out) {
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(text.c_str(), &end);
  // !(v > 0) also rejects NaN, since any comparison with it is false.
  if (text.empty() || end == text.c_str() || errno || !(v > 0)) return false;
  if (*end == 'k' || *end == 'K') v *= 1024, ++end;
  else if (*end == 'm' || *end == 'M') v *= 1048576, ++end;
  // The suffix is applied before the range check and the result is truncated: "1.5k" gives 1536,
  // "0.5" fails with v below 1, and anything after the suffix fails.
  if (*end || v < 1 || v > INT32_MAX) return false;
  out = static_cast<int32_t>(v);
  return true;
}

// Splits "NAME: VALUE" at the first colon. The name must be printable ASCII without spaces or the
// listed separators; leading spaces and tabs of the value are dropped, trailing ones kept, and an
// empty value passes. CR, LF and NUL are refused, so a value cannot break into another header
// line: "X-A:  b c " gives "X-A" and "b c ".
bool ValidHeader(const std::string& text, std::string& name, std::string& value) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  name = text.substr(0, colon);
  for (unsigned char c : name)
    if (c <= 0x20 || c >= 0x7f || std::strchr("()<>@,;:\\\"/[]?={}", c)) return false;
  size_t b = text.find_first_not_of(" \t", colon + 1);
  value = b == std::string::npos ? std::string() : text.substr(b);
  for (unsigned char c : value)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

// Whether two ASCII names are equal, case aside.
bool SameName(const std::string& a, const char* b) {
  size_t i = 0;
  for (; i < a.size() && b[i]; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  // Equal only when both end at the same index, so "Ranges" does not match "Range".
  return i == a.size() && !b[i];
}

// Walks the arguments once, filling options and collecting positionals; every failure prints one
// line to stderr and returns false. -h or --help returns at once with help set, before any later
// argument is checked.
bool ParseOptions(const std::vector<std::string>& argv, Options& options, bool& help) {
  const int argc = static_cast<int>(argv.size());
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      help = true;
      return true;
    }
    // Everything after -- is positional, even when it starts with '-'.
    if (arg == "--") {
      for (++i; i < argc; ++i) positional.push_back(argv[i]);
      break;
    }
    // A lone "-" is positional too.
    if (arg.size() < 2 || arg[0] != '-') {
      positional.push_back(arg);
      continue;
    }
    if (arg == "-q" || arg == "--quiet") {
      options.quiet = true;
      continue;
    }
    // An option with a value: "--name VALUE", "--name=VALUE", "-cVALUE" or "-c VALUE".
    std::string name = arg, value;
    bool inlineValue = false;
    // Only long options take "=": "--timeout=30" splits, while "--quiet=1" gives the name
    // "--quiet", which is not in kValued and so is unknown.
    if (arg.rfind("--", 0) == 0) {
      size_t eq = arg.find('=');
      if (eq != std::string::npos) {
        name = arg.substr(0, eq);
        value = arg.substr(eq + 1);
        inlineValue = true;
      }
    } else if (arg.size() > 2) {
      name = arg.substr(0, 2);
      value = arg.substr(2);
      inlineValue = true;
    }
    static const char* const kValued[] = {"-c", "--connections", "-o", "--output", "--checksum", "--max-tries",
                                          "--timeout", "--limit-rate", "--header", "--user-agent"};
    if (std::find(std::begin(kValued), std::end(kValued), name) == std::end(kValued)) {
      std::fprintf(stderr, "zkget: unknown option %s (see zkget --help)\n", arg.c_str());
      return false;
    }
    if (!inlineValue) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "zkget: %s needs a value (see zkget --help)\n", name.c_str());
        return false;
      }
      // The next argument is taken as the value even when it starts with '-': "-o -x" saves to a
      // file named -x.
      value = argv[++i];
    }
    long n = 0;
    if (name == "-c" || name == "--connections") {
      if (!ParseNumber(value, 1, 64, n)) {
        std::fprintf(stderr, "zkget: -c needs a number from 1 to 64, not \"%s\"\n", value.c_str());
        return false;
      }
      options.connections = static_cast<int>(n);
    } else if (name == "-o" || name == "--output") {
      if (value.empty()) {
        std::fprintf(stderr, "zkget: %s needs a file name\n", name.c_str());
        return false;
      }
      options.file = value;
    } else if (name == "--checksum") {
      std::string lower = value;
      // The prefix and the digits are matched in any case, and the digits are stored in lower
      // case.
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      const std::string prefix = "sha-256=";
      std::string hex = lower.rfind(prefix, 0) == 0 ? lower.substr(prefix.size()) : std::string();
      if (hex.size() != 64 || hex.find_first_not_of("0123456789abcdef") != std::string::npos) {
        std::fprintf(stderr, "zkget: --checksum needs sha-256= and 64 hexadecimal digits, not \"%s\"\n", value.c_str());
        return false;
      }
      options.task.sha256 = hex;
    } else if (name == "--max-tries") {
      if (!ParseNumber(value, 0, 1000000, n)) {
        std::fprintf(stderr, "zkget: --max-tries needs a number of 0 or more, not \"%s\"\n", value.c_str());
        return false;
      }
      options.task.maxTries = static_cast<int32_t>(n);
    } else if (name == "--timeout") {
      if (!ParseNumber(value, 1, 3600, n)) {
        std::fprintf(stderr, "zkget: --timeout needs seconds from 1 to 3600, not \"%s\"\n", value.c_str());
        return false;
      }
      options.timeoutSeconds = static_cast<int>(n);
    } else if (name == "--limit-rate") {
      if (!ParseRate(value, options.task.rateLimit)) {
        std::fprintf(stderr, "zkget: --limit-rate needs bytes per second (suffix k or m), not \"%s\"\n",
                     value.c_str());
        return false;
      }
    } else if (name == "--header" || name == "--user-agent") {
      // --user-agent TEXT is checked and stored as a "User-Agent: TEXT" header; each use appends
      // another header.
      std::string header = name == "--header" ? value : "User-Agent: " + value;
      std::string hName, hValue;
      if (!ValidHeader(header, hName, hValue)) {
        std::fprintf(stderr, "zkget: %s: not a valid header (a name, \":\", a value without line breaks)\n",
                     name.c_str());
        return false;
      }
      // These two names are refused in any letter case.
      if (SameName(hName, "Range") || SameName(hName, "Connection")) {
        std::fprintf(stderr, "zkget: the %s header is the downloader's own\n", hName.c_str());
        return false;
      }
      options.task.headers.emplace_back(hName, hValue);
    }
  }
  // Exactly one URL, plus FILE given either positionally or with -o, never both.
  if (positional.empty() || positional.size() > 2 || (positional.size() == 2 && !options.file.empty())) {
    std::fprintf(stderr, "zkget: expected URL and at most one FILE (see zkget --help)\n");
    return false;
  }
  options.url = positional[0];
  if (positional.size() == 2) options.file = positional[1];
  return true;
}

// The file name a URL names: its last path segment, percent-decoded. Empty when that is no usable
// name (nothing, "." or "..", a slash or NUL once decoded).
std::string NameFromUrl(const std::string& url) {
  ParsedUrl parsed;
  if (!ParseUrl(url, parsed)) return {};
  const std::string& path = parsed.path;
  // Only the part after the last '/' counts; with no '/' at all, npos + 1 is 0 and the whole path
  // is used.
  std::string segment = path.substr(path.find_last_of('/') + 1);
  std::string name;
  for (size_t i = 0; i < segment.size(); ++i) {
    // A '%' decodes only when two hex digits follow it: "a%20b" gives "a b", a trailing "%4" stays
    // as written, and "a%2Fb" decodes to "a/b", which the check below refuses.
    if (segment[i] == '%' && i + 2 < segment.size() && std::isxdigit(static_cast<unsigned char>(segment[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(segment[i + 2]))) {
      name += static_cast<char>(std::stoi(segment.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      name += segment[i];
    }
  }
  // Neither a folder separator of either platform nor a colon (a stream of another file on Windows).
  if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\:") != std::string::npos ||
      name.find('\0') != std::string::npos)
    return {};
  return name;
}

// FILE as given, or a folder (given, or the current one) joined with the name from the URL.
bool ResolveOutput(const Options& options, fs::path& out) {
  std::error_code ec;
  fs::path given = fs::u8path(options.file);
  // FILE counts as a folder when absent, when it ends in a separator, or when it is an existing
  // folder; is_directory reports false through ec on errors, so a path that cannot be checked is
  // taken as a file name.
  const bool folder = options.file.empty() || options.file.back() == '/' || options.file.back() == '\\' || fs::is_directory(given, ec);
  if (folder) {
    const std::string name = NameFromUrl(options.url);
    if (name.empty()) {
      std::fprintf(stderr, "zkget: the URL names no file; give FILE\n");
      return false;
    }
    // Without FILE the name lands in the current folder as "./name".
    given = (options.file.empty() ? fs::path(".") : given) / fs::u8path(name);
  }
  // Made absolute against the current folder; lexically_normal then drops "." and resolves ".."
  // without touching the disk, so "./d/../a.zip" ends as a.zip in the current folder.
  out = fs::absolute(given, ec);
  if (ec) {
    std::fprintf(stderr, "zkget: bad file name %s: %s\n", given.u8string().c_str(), ec.message().c_str());
    return false;
  }
  out = out.lexically_normal();
  return true;
}

// ---- progress ----
struct Display {
  // Shared between main, OnProgress and Report through the context pointer. lastPercent starts at
  // -1 so the first plain line always prints, barShown tells the end callback to finish the bar's
  // line, and result stays kDownloadStopped when no end callback comes.
  DownloadTaskHandle handle = nullptr;
  bool terminal = false;
  int lastPercent = -1;
  bool barShown = false;
  int32_t result = kDownloadStopped;  // from the end callback
  int32_t seconds = 0;
  bool quiet = false;
};

// Receives the session's events with context set to the Display. Begin and end are handled even
// when quiet; only progress lines are suppressed.
void OnProgress(int32_t kind, int32_t value, int32_t extra, void* context) {
  auto* display = static_cast<Display*>(context);
  if (kind == kDownloadBegin) {
    // A signal that came before this session became the current one is delivered now.
    if (zkget::StopRequest() != 0) StopHttpDownload();
    return;
  }
  if (kind == kDownloadEnd) {
    display->result = value;
    display->seconds = extra;
    // Moves off the bar's line so the final message does not overwrite it.
    if (display->barShown) std::fputc('\n', stderr);
    return;
  }
  if (kind != kDownloadProgress || display->quiet) return;
  DownloadTaskStatus status;
  // Without a status no line is drawn for this event.
  if (!QueryDownloadTask(display->handle, status)) return;
  zkget::ProgressSample sample;
  sample.percent = value;
  sample.bytes = status.bytesDownloaded;
  sample.size = status.fileSize;
  sample.bytesPerSecond = status.rate;
  if (display->terminal) {
    // One column short of the terminal width; a carriage return goes back to the start of the line
    // and ESC[K clears whatever a longer earlier line left past the new end.
    std::fprintf(stderr, "\r%s\033[K", zkget::RenderBar(sample, zkget::TerminalWidth() - 1).c_str());
    display->barShown = true;
  } else if (value != display->lastPercent) {
    std::fprintf(stderr, "%s\n", zkget::RenderPlain(sample).c_str());
  }
  display->lastPercent = value;
  std::fflush(stderr);
}

// Leftovers of another URL would be resumed into the wrong file: discard them. The resume data
// records the URL as the engine fetched it (escaped, rendered, after redirects), so the given URL is
// put in the same form first; a URL that redirected elsewhere does not match and starts afresh.
void DiscardForeignLeftovers(const std::wstring& url, const std::wstring& file) {
  int64_t size = 0;
  std::wstring recorded;
  // Nothing is touched when FILE.cfg cannot be read, records no URL, or records exactly this one;
  // only a URL that still differs after escaping and parsing leads to deletion.
  if (!ReadHistoryMeta(file + L".cfg", size, recorded) || recorded.empty() || recorded == url) return;
  ParsedUrl given;
  if (ParseUrl(EscapeUrlBytes(zk::WideToUtf8(url)), given) && zk::Utf8ToWide(given.ToString()) == recorded) return;
  std::fprintf(stderr, "zkget: %s.cfg belongs to %s; starting afresh\n", zk::WideToUtf8(file).c_str(),
               zk::WideToUtf8(recorded).c_str());
  // When deletion fails the old files stay and the download goes on regardless.
  if (!RemoveTemporaryFileWrap(file))
    std::fprintf(stderr, "zkget: cannot delete %s.tmp/.cfg\n", zk::WideToUtf8(file).c_str());
}

// Maps the end result to an exit code and a closing line: kDownloadOk gives 0 (silent when quiet),
// incomplete 2, failed 4, and any other result 5, or 128 plus the signal number when a stop
// request came, e.g. 130 for SIGINT.
int Report(const Display& display, const fs::path& file) {
  DownloadTaskStatus status;
  QueryDownloadTask(display.handle, status);
  const int sig = zkget::StopRequest();
  // Reads like "12.3 MiB of 100.0 MiB", or ends in "of ?" while the size is unknown.
  const std::string done = zkget::FormatBytes(status.bytesDownloaded) + " of " + zkget::FormatBytes(status.fileSize);
  switch (display.result) {
    case kDownloadOk:
      if (display.quiet) return 0;
      std::fprintf(stderr, "zkget: saved %s (%s in %d s)\n", file.u8string().c_str(), zkget::FormatBytes(status.fileSize).c_str(),
                   display.seconds);
      return 0;
    case kDownloadIncomplete:
      std::fprintf(stderr, "zkget: download incomplete: %s; run again to resume\n", done.c_str());
      return 2;
    case kDownloadFailed:
      // status.error carries the one-line reason; without it the user is pointed to the log.
      std::fprintf(stderr, "zkget: download failed: %s\n", status.error.empty() ? "see the log" : status.error.c_str());
      return 4;
    default:
      if (sig != 0) {
        std::fprintf(stderr, "zkget: stopped by %s at %s; run again to resume\n", zkget::StopRequestName(sig),
                     done.c_str());
        return zkget::StopExitCode(sig);
      }
      std::fprintf(stderr, "zkget: download stopped at %s; run again to resume\n", done.c_str());
      return 5;
  }
}

}  // namespace

// Order matters: arguments are parsed before anything is set up, stop requests are watched before
// the logger starts and before any download thread exists, and leftovers of another URL are
// discarded before the task is added.
int main(int argc, char** argv) {
  Options options;
  bool help = false;
  // Parse errors and --help end the program before signals or logging are set up.
  if (!ParseOptions(zkget::Arguments(argc, argv), options, help)) return kExitUsage;
  if (help) {
    Usage(stdout);
    return 0;
  }

  // The first stop request runs StopHttpDownload on the watcher's thread; a second exits with 128
  // plus its number.
  zkget::WatchStopRequests(StopHttpDownload);

  InitLogger(L"zkget.log", zk::Utf8ToWide(zkget::LogFolder()).c_str());

  fs::path file;
  // An output path that cannot be formed is a command-line error, exit 64.
  if (!ResolveOutput(options, file)) return kExitUsage;
  const std::wstring wideUrl = zk::Utf8ToWide(options.url);
  const std::wstring wideFile = zk::Utf8ToWide(file.u8string());
  // Another zkget writing FILE keeps its files: nothing of them is read or discarded here.
  if (IsFileInUse(wideFile + L".tmp")) {
    std::fprintf(stderr, "zkget: download failed: %s is in use by another download\n", file.u8string().c_str());
    std::fflush(stderr);
    // std::_Exit skips destructors and need not flush stdio, hence the explicit flush; 4 matches
    // the exit code of a failed download.
    std::_Exit(4);
  }
  // Runs before AddDownloadTask so the session never resumes a .tmp that belongs to another URL.
  DiscardForeignLeftovers(wideUrl, wideFile);

  Display display;
  // Decided once: a terminal gets the redrawn bar, anything else gets plain lines.
  display.terminal = zkget::ErrorIsTerminal();
  display.quiet = options.quiet;
  // The session adds the same task (tasks are keyed by URL) and finds this one, with its options;
  // the handle serves the progress display.
  display.handle = AddDownloadTask(zk::WideToUtf8(wideUrl), wideFile, options.connections, options.timeoutSeconds,
                                   options.task);

  DownloadRequest request;
  request.connections = options.connections;
  // OnProgress receives this pointer as its context.
  request.context = &display;
  request.url = wideUrl;
  request.filePath = wideFile;
  HttpDownloadFile(request, OnProgress, nullptr);

  // The task thread of a stopped download may still be closing its files; leave without running
  // static destructors under it (its resume data is saved whole every second).
  const int code = Report(display, file);
  // Flushed by hand because the exit below bypasses the normal shutdown that would flush them.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}
