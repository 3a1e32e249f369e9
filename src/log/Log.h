// The log facility: one rolling text log per process, over log4cpp on Linux and written by the facility
// itself on Windows, in the same format.
//
// The file (and its rolled copy) is readable and writable by its owner only (0600): it holds the
// analytics client id and the analytics request bodies. It is created without following a link.
//
// Records are "<date> <time>,<ms> <message>\n " (pattern "%d %m%n "), so every record after the
// first in a file starts with a blank. The file rolls at 10485760 bytes into "<file>.1".
// Any thread may log at any time; the first message before InitLogger() opens the default file
// "<program folder>/Log/<module base name>.log".
//
// Call sites use LOG_INFO / LOG_INFO_W, which supply the qualified function name, file and line.
// Formats of LOG_INFO are checked by the compiler; a run-time formatting failure (a wide argument
// that cannot be converted, a wide result that is not valid text) writes the fatal line
// "[<file>:<line>][<function>] ***Fatal Error Check,Please Fix it!***" instead, and the program goes on.
#pragma once

#include <string>

enum LogLevel : int { Debug = 0, Info = 1, Warn = 2, Error = 3 };

// Opens the log file. Empty or null arguments take the defaults: folder "<program folder>/Log",
// file "<module base name>.log". Has no effect once the log is open.
void InitLogger(const wchar_t* fileName, const wchar_t* folder);

// Formats as C's printf does (mingw-w64's C99 printf in the Windows build, so %zu and %lld mean the same there).
#if defined(__MINGW32__)
#define ZK_PRINTF_FORMAT(f, a) __attribute__((format(gnu_printf, f, a)))
#else
#define ZK_PRINTF_FORMAT(f, a) __attribute__((format(printf, f, a)))
#endif
void WriteLog(const char* function, const char* sourceFile, int line, int level, const char* format, ...)
    ZK_PRINTF_FORMAT(5, 6);
void WriteLogW(const wchar_t* function, const wchar_t* sourceFile, int line, int level, const wchar_t* format,
               ...);
// Writes one finished message; a level outside 0..3 or an empty message writes nothing.
void LogMessage(int level, const char* message);

namespace zk {
// The running program's file name cut before its first dot ("zkstub", "zk.stub.v2" -> "zk"). Cached.
const std::string& ModuleBaseName();
// The rule behind ModuleBaseName(), for any path.
std::string ModuleBaseNameOf(const std::string& path);
// "void ns::C::F(int) const" -> "ns::C::F"; lambdas keep their enclosing function's name.
std::string QualifiedFunctionName(const char* prettyFunction);
}  // namespace zk

#define ZK_LOG_AT(level, ...)                                                                        \
  do {                                                                                               \
    static const ::std::string zk_log_fn_ = ::zk::QualifiedFunctionName(__PRETTY_FUNCTION__);       \
    ::WriteLog(zk_log_fn_.c_str(), __FILE__, __LINE__, (level), __VA_ARGS__);                        \
  } while (0)

#define ZK_LOGW_AT(level, ...)                                                                       \
  do {                                                                                               \
    static const ::std::wstring zk_log_fn_ =                                                         \
        ::std::wstring(::zk::QualifiedFunctionNameW(__PRETTY_FUNCTION__));                           \
    ::WriteLogW(zk_log_fn_.c_str(), L"" __FILE__, __LINE__, (level), __VA_ARGS__);                    \
  } while (0)

#define LOG_INFO(...) ZK_LOG_AT(::Info, __VA_ARGS__)
#define LOG_INFO_W(...) ZK_LOGW_AT(::Info, __VA_ARGS__)

namespace zk {
std::wstring QualifiedFunctionNameW(const char* prettyFunction);
}
