// What zkget asks of its platform: the command line as UTF-8, stop requests (SIGINT and SIGTERM on
// Linux; Ctrl+C, Ctrl+Break and the console window's close on Windows), the terminal, the log folder.
#pragma once

#include <string>
#include <vector>

namespace zkget {

// The program's arguments (argv[0] included) in UTF-8.
std::vector<std::string> Arguments(int argc, char** argv);

// Starts watching for stop requests; call before any other thread exists. The first request calls
// stop() (from a thread of its own); a second ends the program at once with StopExitCode() and a line
// saying that FILE.tmp and FILE.cfg are kept. A file-size limit makes writes fail instead of ending
// the program.
void WatchStopRequests(void (*stop)());
// The first stop request that came: 0 when none, else its signal number (SIGINT, SIGTERM; on Windows
// Ctrl+C counts as SIGINT, Ctrl+Break and the close of the console as SIGTERM).
int StopRequest();
const char* StopRequestName(int request);  // "SIGINT", "SIGTERM"
inline int StopExitCode(int request) { return 128 + request; }

bool ErrorIsTerminal();  // standard error is a terminal (a console on Windows)
int TerminalWidth();     // its columns; 80 when unknown
// The folder of zkget.log (UTF-8): $XDG_CACHE_HOME/zkget or ~/.cache/zkget on Linux, %LOCALAPPDATA%\zkget
// on Windows.
std::string LogFolder();
// The help text's lines on trust and the log, as they are on this platform.
const char* TrustAndLogHelp();

}  // namespace zkget
