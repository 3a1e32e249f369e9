// The log facility's portable parts: names, formatting, the fatal line. Each platform writes the
// records itself: Log_posix.cpp through log4cpp, Log_win.cpp with its own rolling file (LogSink.h).
#include "log/Log.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <vector>

#include "base/FileUtil.h"
#include "base/TextConvert.h"
#include "log/LogSink.h"

namespace {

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

void InitLoggerLocked(const wchar_t* fileName, const wchar_t* folder) {
  if (zk::log_sink::IsOpen()) return;
  std::string dir = (folder && *folder) ? zk::WideToUtf8(folder) : zk::ProgramFolder() + "/Log";
  zk::CreateFolderTree(dir);
  std::string file = (fileName && *fileName) ? zk::WideToUtf8(fileName) : zk::ModuleBaseName() + ".log";
  zk::log_sink::Open(dir + "/" + file);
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
    if (!zk::log_sink::IsOpen()) InitLoggerLocked(nullptr, nullptr);
  }
  if (!message || !*message) return;
  if (level < Debug || level > Error) return;
  // The finished text goes to the file as it is: never read as a format a second time (a "%s" or
  // "%n" in logged outside text, such as a domain token, a URL or a header, stays text).
  zk::log_sink::Write(level, message);
}

void WriteLog(const char* function, const char* sourceFile, int line, int level, const char* format, ...) {
  if (!format || !*format) return;
  bool failed = false;
  try {
    va_list args;
    va_start(args, format);
    std::string text;
    if (!zk::log_sink::FormatNarrow(format, args, text)) failed = true;
    else LogMessage(level, text.c_str());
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
    std::wstring text;
    std::string narrow;
    if (!zk::log_sink::FormatWide(format, args, text) || !zk::TryWideToUtf8(text, narrow)) failed = true;
    else LogMessage(level, narrow.c_str());
    va_end(args);
  } catch (...) {
    failed = true;
  }
  if (failed) WriteFatalLine(file.c_str(), line, fn.c_str(), level);
}
