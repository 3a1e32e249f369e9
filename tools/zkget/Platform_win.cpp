/*
 * Implements the Platform.h calls on Windows. WatchStopRequests stores the callback in g_stop
 * before registering OnConsoleEvent, which the system runs on a thread of its own. That handler
 * maps each console event to a signal number, records it in g_request for StopRequest, and ends
 * the process on a second event. The terminal checks look at the standard error console, and
 * arguments come from the wide command line converted to UTF-8.
 */
#include "Platform.h"

#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "base/TextConvert.h"

namespace zkget {

namespace {

std::atomic<int> g_request{0};
void (*g_stop)() = nullptr;

// Runs on a thread the system starts for each console event.
BOOL WINAPI OnConsoleEvent(DWORD event) {
  int sig = 0;
  switch (event) {
    case CTRL_C_EVENT: sig = SIGINT; break;
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT: sig = SIGTERM; break;
    // Logoff and shutdown events are left to the next handler in the chain.
    default: return FALSE;
  }
  // exchange yields the earlier value: 0 the first time, so g_stop runs; otherwise the process
  // exits at once, e.g. with 130 on a second Ctrl+C.
  if (g_request.exchange(sig) != 0) {
    static const char kMsg[] = "\nzkget: stopped at once; FILE.tmp and FILE.cfg are kept\n";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), kMsg, sizeof kMsg - 1, &written, nullptr);
    ExitProcess(static_cast<UINT>(StopExitCode(sig)));
  }
  g_stop();
  // TRUE marks the event handled, so the default handler does not end the process.
  return TRUE;
}

}  // namespace

std::vector<std::string> Arguments(int argc, char** argv) {
  // The narrow argv is in the ANSI code page; the wide command line holds every character.
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  // If the wide split fails, the narrow argv is used as it is.
  if (!wide) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(zk::WideToUtf8(wide[i]));
  LocalFree(wide);
  return out;
}

void WatchStopRequests(void (*stop)()) {
  g_stop = stop;
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

int StopRequest() { return g_request.load(); }

const char* StopRequestName(int request) { return request == SIGINT ? "Ctrl+C" : "Ctrl+Break or the console's close"; }

bool ErrorIsTerminal() {
  // The bar redraws its line with terminal sequences: a console that cannot take them gets lines.
  const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  // Fails when standard error is a file or a pipe, which then gets plain lines.
  if (!GetConsoleMode(err, &mode)) return false;
  return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
         SetConsoleMode(err, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

int TerminalWidth() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) {
    // Visible columns, not buffer columns: Left 0 and Right 119 give 120.
    const int width = info.srWindow.Right - info.srWindow.Left + 1;
    if (width > 0) return width;
  }
  return 80;
}

std::string LogFolder() {
  const wchar_t* local = _wgetenv(L"LOCALAPPDATA");
  std::wstring base = local && *local ? std::wstring(local) : std::wstring(L".");
  return zk::WideToUtf8(base + L"\\zkget");
}

const char* TrustAndLogHelp() {
  return "TLS servers are checked against the system's trust (the certificate stores of\n"
         "Windows). The log is written to %LOCALAPPDATA%\\zkget\\zkget.log.\n";
}

}  // namespace zkget
