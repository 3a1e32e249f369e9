// The log file on Linux: log4cpp's rolling file appender on the root category (see LogSink.h).
#include <log4cpp/Category.hh>
#include <log4cpp/PatternLayout.hh>
#include <log4cpp/Priority.hh>
#include <log4cpp/RollingFileAppender.hh>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <vector>

#include "log/Log.h"
#include "log/LogSink.h"

namespace {

constexpr std::size_t kMaxFileSize = 10485760;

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

}  // namespace

namespace zk::log_sink {

bool IsOpen() { return log4cpp::Category::getRoot().getAppender(zk::ModuleBaseName()) != nullptr; }

void Open(const std::string& path) {
  const std::string& name = zk::ModuleBaseName();
  log4cpp::Category& root = log4cpp::Category::getRoot();
  PrepareLogFile(path);
  auto* appender = new log4cpp::RollingFileAppender(name, path, kMaxFileSize, 1, true, 0600);
  auto* layout = new log4cpp::PatternLayout();
  layout->setConversionPattern("%d %m%n ");
  appender->setLayout(layout);
  root.addAppender(appender);  // the category owns the appender from here on
  root.setPriority(log4cpp::Priority::DEBUG);
}

void Write(int level, const char* message) {
  log4cpp::Priority::Value prio;
  switch (level) {
    case Debug: prio = log4cpp::Priority::DEBUG; break;
    case Info: prio = log4cpp::Priority::INFO; break;
    case Warn: prio = log4cpp::Priority::WARN; break;
    default: prio = log4cpp::Priority::ERROR; break;
  }
  try {
    // The finished text goes in as a string: given as a char pointer, log4cpp would read it as a
    // printf format.
    log4cpp::Category::getRoot().log(prio, std::string(message));
  } catch (...) {
    // A record that cannot be written is lost; logging never takes the program down.
  }
}

bool FormatNarrow(const char* format, std::va_list args, std::string& out) {
  // glibc converts a wide argument in the locale's encoding (UTF-8: the program sets it) and fails on
  // one that is not valid text.
  std::va_list measure;
  va_copy(measure, args);
  errno = 0;
  int n = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (n < 0) return false;
  std::vector<char> buf(static_cast<std::size_t>(n) + 1);
  if (std::vsnprintf(buf.data(), buf.size(), format, args) < 0) return false;
  out.assign(buf.data(), static_cast<std::size_t>(n));
  return true;
}

bool FormatWide(const wchar_t* format, std::va_list args, std::wstring& out) {
  // Wide formatting has no measuring call: print into a memory stream, which sizes itself.
  wchar_t* data = nullptr;
  std::size_t size = 0;
  FILE* stream = open_wmemstream(&data, &size);
  if (!stream) return false;
  int n = std::vfwprintf(stream, format, args);
  std::fclose(stream);
  if (n >= 0) out.assign(data, size);
  std::free(data);
  return n >= 0;
}

}  // namespace zk::log_sink
