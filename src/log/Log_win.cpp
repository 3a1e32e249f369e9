// The log file on Windows, written here in the records log4cpp writes on Linux (pattern "%d %m%n "):
// "<yyyy-mm-dd> <hh:mm:ss>,<ms> <message>\n ", local time, rolled at 10485760 bytes into "<file>.1".
#include <windows.h>

#include <sddl.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <vector>

#include "base/TextConvert.h"
#include "log/Log.h"
#include "log/LogSink.h"

namespace {

constexpr unsigned long long kMaxFileSize = 10485760;
constexpr std::size_t kMaxWideText = std::size_t(1) << 26;  // characters of one formatted wide record

struct State {
  // Closed when the program ends, before the exit handlers registered earlier run (one of them may
  // remove the folder, which an open file would keep).
  ~State() {
    std::lock_guard<std::mutex> hold(lock);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    file = INVALID_HANDLE_VALUE;
  }
  std::mutex lock;
  std::wstring path;
  HANDLE file = INVALID_HANDLE_VALUE;
  unsigned long long size = 0;
};

State& TheState() {
  static State state;
  return state;
}

// An access list that lets only the current user (and the system) in: the log holds the analytics
// client id. Empty when the user's identity cannot be read; the file then takes its folder's rules.
std::wstring OwnerOnlyRules() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return std::wstring();
  DWORD needed = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &needed);
  std::vector<unsigned char> buf(needed ? needed : 1);
  std::wstring rules;
  if (needed && GetTokenInformation(token, TokenUser, buf.data(), needed, &needed)) {
    wchar_t* sid = nullptr;
    if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &sid)) {
      rules = L"D:P(A;;FA;;;" + std::wstring(sid) + L")(A;;FA;;;SY)";
      LocalFree(sid);
    }
  }
  CloseHandle(token);
  return rules;
}

// Opens `path` for appending. A link (reparse point) left under its name is removed, never followed,
// and a new file gets the owner-only rules.
HANDLE OpenForAppend(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) RemoveDirectoryW(path.c_str());
    else DeleteFileW(path.c_str());
  }
  SECURITY_ATTRIBUTES security{};
  security.nLength = sizeof(security);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const std::wstring rules = OwnerOnlyRules();
  if (!rules.empty() &&
      ConvertStringSecurityDescriptorToSecurityDescriptorW(rules.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
    security.lpSecurityDescriptor = descriptor;
  }
  HANDLE h = CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &security, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (descriptor) LocalFree(descriptor);
  return h;
}

void OpenLocked(State& s) {
  s.file = OpenForAppend(s.path);
  s.size = 0;
  LARGE_INTEGER size;
  if (s.file != INVALID_HANDLE_VALUE && GetFileSizeEx(s.file, &size)) s.size = static_cast<unsigned long long>(size.QuadPart);
}

// As log4cpp's rolling appender: once the file has reached the limit it becomes "<file>.1" (an older
// one is replaced) and a new file is begun.
void RollLocked(State& s) {
  CloseHandle(s.file);
  s.file = INVALID_HANDLE_VALUE;
  const std::wstring backup = s.path + L".1";
  MoveFileExW(s.path.c_str(), backup.c_str(), MOVEFILE_REPLACE_EXISTING);
  OpenLocked(s);
}

std::string Timestamp() {
  SYSTEMTIME t;
  GetLocalTime(&t);
  char buf[40];
  std::snprintf(buf, sizeof(buf), "%04u-%02u-%02u %02u:%02u:%02u,%03u", t.wYear, t.wMonth, t.wDay, t.wHour,
                t.wMinute, t.wSecond, t.wMilliseconds);
  return buf;
}

}  // namespace

namespace zk::log_sink {

bool IsOpen() {
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.lock);
  return !s.path.empty();
}

void Open(const std::string& path) {
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.lock);
  if (!s.path.empty()) return;
  s.path = Utf8ToWide(path);
  OpenLocked(s);
}

void Write(int, const char* message) {
  const std::string record = Timestamp() + " " + message + "\n ";
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.lock);
  if (s.file == INVALID_HANDLE_VALUE) return;  // a record that cannot be written is lost
  const char* p = record.data();
  std::size_t left = record.size();
  while (left > 0) {
    DWORD n = 0;
    const DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
    if (!WriteFile(s.file, p, chunk, &n, nullptr) || n == 0) break;
    p += n;
    left -= n;
    s.size += n;
  }
  if (s.size >= kMaxFileSize) RollLocked(s);
}

// The C runtime would convert a wide argument in the ANSI code page; the log is UTF-8. So the format
// is walked here: each conversion is formatted on its own by the C99 printf, "%ls" and "%lc" as UTF-8
// text of the argument ("%n" is refused).
bool FormatNarrow(const char* format, std::va_list args, std::string& out) {
  out.clear();
  auto append = [&out](const std::string& spec, auto value) {
    const int n = std::snprintf(nullptr, 0, spec.c_str(), value);
    if (n < 0) return false;
    std::vector<char> buf(static_cast<std::size_t>(n) + 1);
    std::snprintf(buf.data(), buf.size(), spec.c_str(), value);
    out.append(buf.data(), static_cast<std::size_t>(n));
    return true;
  };
  for (const char* p = format; *p;) {
    if (*p != '%') {
      out.push_back(*p++);
      continue;
    }
    std::string spec = "%";
    ++p;
    // Flags, width and precision; a "*" takes its value from the arguments.
    while (*p && std::strchr("-+ #0", *p)) spec.push_back(*p++);
    for (int part = 0; part < 2; ++part) {
      if (part == 1) {
        if (*p != '.') break;
        spec.push_back(*p++);
      }
      if (*p == '*') {
        spec += std::to_string(va_arg(args, int));
        ++p;
      } else {
        while (*p >= '0' && *p <= '9') spec.push_back(*p++);
      }
    }
    std::string length;
    while (*p && std::strchr("hljztL", *p)) length.push_back(*p++);
    const char conversion = *p ? *p++ : '\0';
    bool ok = true;
    switch (conversion) {
      case '%': out.push_back('%'); break;
      case 'd': case 'i': case 'u': case 'o': case 'x': case 'X': case 'c':
        if (conversion == 'c' && length == "l") {
          std::string text;
          // A wint_t, promoted to int on the way.
          const wchar_t w[2] = {static_cast<wchar_t>(va_arg(args, int)), 0};
          ok = zk::TryWideToUtf8(w, text) && append(spec + "s", text.c_str());
        } else if (length == "ll" || length == "j") {
          ok = append(spec + length + conversion, va_arg(args, long long));
        } else if (length == "l") {
          ok = append(spec + length + conversion, va_arg(args, long));
        } else if (length == "z" || length == "t") {
          ok = append(spec + length + conversion, va_arg(args, std::size_t));
        } else {
          ok = append(spec + length + conversion, va_arg(args, int));
        }
        break;
      case 'f': case 'F': case 'e': case 'E': case 'g': case 'G': case 'a': case 'A':
        if (length == "L") ok = append(spec + length + conversion, va_arg(args, long double));
        else ok = append(spec + conversion, va_arg(args, double));
        break;
      case 'p': ok = append(spec + conversion, va_arg(args, void*)); break;
      case 's':
        if (length == "l") {
          const wchar_t* wide = va_arg(args, const wchar_t*);
          std::string text;
          ok = zk::TryWideToUtf8(wide ? wide : L"(null)", text) && append(spec + "s", text.c_str());
        } else {
          const char* narrow = va_arg(args, const char*);
          ok = append(spec + "s", narrow ? narrow : "(null)");
        }
        break;
      default: ok = false; break;  // "%n", an unknown or a cut conversion
    }
    if (!ok) return false;
  }
  return true;
}

bool FormatWide(const wchar_t* format, std::va_list args, std::wstring& out) {
  // The buffer grows to a limit; a failure is reported as one.
  std::vector<wchar_t> buf(256);
  for (;;) {
    std::va_list copy;
    va_copy(copy, args);
    const int n = std::vswprintf(buf.data(), buf.size(), format, copy);
    va_end(copy);
    // mingw-w64's C99 printf answers a short buffer with the length the text needs, as snprintf does.
    if (n >= 0 && static_cast<std::size_t>(n) < buf.size()) {
      out.assign(buf.data(), static_cast<std::size_t>(n));
      return true;
    }
    const std::size_t want = n >= 0 ? static_cast<std::size_t>(n) + 1 : buf.size() * 4;
    if (want > kMaxWideText) return false;
    buf.resize(want);
  }
}

}  // namespace zk::log_sink
