#include "log/Log.h"

#include <log4cpp/Category.hh>
#include <log4cpp/PatternLayout.hh>
#include <log4cpp/Priority.hh>
#include <log4cpp/RollingFileAppender.hh>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cwchar>
#include <mutex>
#include <vector>

#include "base/FileUtil.h"
#include "base/TextConvert.h"

namespace {

constexpr std::size_t kMaxFileSize = 10485760;
constexpr const char* kFatalText = "***Fatal Error Check,Please Fix it!***";

std::mutex& InitLock() {
  static std::mutex m;
  return m;
}

std::string BaseFileName(const char* path) {
  std::string p = path ? path : "";
  auto pos = p.find_last_of("/\\");
  return pos == std::string::npos ? p : p.substr(pos + 1);
}

bool AppenderExists() {
  return log4cpp::Category::getRoot().getAppender(zk::ModuleBaseName()) != nullptr;
}

// The log holds the analytics client id and request bodies: it is readable by its owner only. The
// file is made here (never through a link left under its name) before the appender opens it by name,
// and one left readable by an earlier version is closed to others.
void PrepareLogFile(const std::string& path) {
  for (const std::string& p : {path, path + ".1"}) {
    int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | (p == path ? O_CREAT : 0), 0600);
    if (fd < 0 && errno == ELOOP) {
      ::unlink(p.c_str());
      if (p == path) fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    }
    if (fd < 0) continue;
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0)
      ::fchmod(fd, 0600);
    ::close(fd);
  }
}

void InitLoggerLocked(const wchar_t* fileName, const wchar_t* folder) {
  const std::string& name = zk::ModuleBaseName();
  log4cpp::Category& root = log4cpp::Category::getRoot();
  if (root.getAppender(name) != nullptr) return;

  std::string dir = (folder && *folder) ? zk::WideToUtf8(folder) : zk::ProgramFolder() + "/Log";
  zk::CreateFolderTree(dir);
  std::string file = (fileName && *fileName) ? zk::WideToUtf8(fileName) : name + ".log";
  std::string path = dir + "/" + file;

  PrepareLogFile(path);
  auto* appender = new log4cpp::RollingFileAppender(name, path, kMaxFileSize, 1, true, 0600);
  auto* layout = new log4cpp::PatternLayout();
  layout->setConversionPattern("%d %m%n ");
  appender->setLayout(layout);
  root.addAppender(appender);  // the category owns the appender from here on
  root.setPriority(log4cpp::Priority::DEBUG);
}

void WriteFatalLine(const char* sourceFile, int line, const char* function, int level) {
  std::string base = BaseFileName(sourceFile);
  std::string fn = function ? function : "";
  int n = std::snprintf(nullptr, 0, "[%s:%d][%s] %s", base.c_str(), line, fn.c_str(), kFatalText);
  if (n < 0) return;
  std::vector<char> buf(static_cast<std::size_t>(n) + 1);
  std::snprintf(buf.data(), buf.size(), "[%s:%d][%s] %s", base.c_str(), line, fn.c_str(), kFatalText);
  LogMessage(level, buf.data());
}

}  // namespace

namespace zk {

std::string ModuleBaseNameOf(const std::string& path) {
  std::string base = BaseFileName(path.c_str());
  auto dot = base.find('.');
  return dot == std::string::npos ? base : base.substr(0, dot);
}

const std::string& ModuleBaseName() {
  static const std::string name = ModuleBaseNameOf(ProgramPath());
  return name;
}

std::string QualifiedFunctionName(const char* pretty) {
  std::string s = pretty ? pretty : "";
  // Cut the parameter list: the first '(' at template depth 0 that is not part of "(anonymous namespace)"
  // or "operator()".
  int depth = 0;
  std::size_t end = s.size();
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '<') ++depth;
    else if (c == '>' && depth > 0) --depth;
    else if (c == '(' && depth == 0) {
      if (s.compare(i, 21, "(anonymous namespace)") == 0) { i += 20; continue; }
      if (i >= 8 && s.compare(i - 8, 8, "operator") == 0 && s.compare(i, 2, "()") == 0) { ++i; continue; }
      end = i;
      break;
    }
  }
  s.resize(end);
  // Drop the return type: the text after the last blank at template depth 0.
  depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '<') ++depth;
    else if (c == '>' && depth > 0) --depth;
    else if (c == ' ' && depth == 0 && s.compare(i, 10, " namespace") != 0 &&
             !(i >= 10 && s.compare(i - 10, 10, "(anonymous") == 0)) start = i + 1;
  }
  s = s.substr(start);
  while (!s.empty() && (s[0] == '*' || s[0] == '&')) s.erase(0, 1);
  return s;
}

std::wstring QualifiedFunctionNameW(const char* prettyFunction) {
  return Utf8ToWide(QualifiedFunctionName(prettyFunction));
}

}  // namespace zk

void InitLogger(const wchar_t* fileName, const wchar_t* folder) {
  std::lock_guard<std::mutex> lock(InitLock());
  InitLoggerLocked(fileName, folder);
}

void LogMessage(int level, const char* message) {
  {
    std::lock_guard<std::mutex> lock(InitLock());
    if (!AppenderExists()) InitLoggerLocked(nullptr, nullptr);
  }
  if (!message || !*message) return;
  log4cpp::Priority::Value prio;
  switch (level) {
    case Debug: prio = log4cpp::Priority::DEBUG; break;
    case Info: prio = log4cpp::Priority::INFO; break;
    case Warn: prio = log4cpp::Priority::WARN; break;
    case Error: prio = log4cpp::Priority::ERROR; break;
    default: return;
  }
  try {
    // The finished text goes in as a string: given as a char pointer, log4cpp would read it as a
    // printf format, and a "%s" or "%n" in logged outside text (a domain token, a URL, a header)
    // would read or write through arguments that are not there.
    log4cpp::Category::getRoot().log(prio, std::string(message));
  } catch (...) {
    // A record that cannot be written is lost; logging never takes the program down.
  }
}

void WriteLog(const char* function, const char* sourceFile, int line, int level, const char* format, ...) {
  if (!format || !*format) return;
  bool failed = false;
  try {
    va_list args;
    va_start(args, format);
    va_list measure;
    va_copy(measure, args);
    errno = 0;
    int n = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (n < 0) {
      failed = true;
    } else {
      std::vector<char> buf(static_cast<std::size_t>(n) + 1);
      if (std::vsnprintf(buf.data(), buf.size(), format, args) < 0) failed = true;
      else LogMessage(level, buf.data());
    }
    va_end(args);
  } catch (...) {
    failed = true;
  }
  if (failed) WriteFatalLine(sourceFile, line, function, level);
}

void WriteLogW(const wchar_t* function, const wchar_t* sourceFile, int line, int level, const wchar_t* format,
               ...) {
  if (!format || !*format) return;
  std::string fn = function ? zk::WideToUtf8(function) : std::string();
  std::string file = sourceFile ? zk::WideToUtf8(sourceFile) : std::string();
  bool failed = false;
  try {
    va_list args;
    va_start(args, format);
    // Wide formatting has no measuring call: print into a memory stream, which sizes itself.
    wchar_t* data = nullptr;
    std::size_t size = 0;
    FILE* stream = open_wmemstream(&data, &size);
    if (!stream) {
      failed = true;
    } else {
      int n = std::vfwprintf(stream, format, args);
      std::fclose(stream);
      std::string narrow;
      if (n < 0 || !zk::TryWideToUtf8(std::wstring(data, size), narrow)) failed = true;
      else LogMessage(level, narrow.c_str());
      std::free(data);
    }
    va_end(args);
  } catch (...) {
    failed = true;
  }
  if (failed) WriteFatalLine(file.c_str(), line, fn.c_str(), level);
}
