// The platform's side of the log facility (Log_posix.cpp, Log_win.cpp): the one log file of the
// process and wide formatting. Only Log.cpp calls these. Open and IsOpen are called under the
// facility's lock; Write from any thread at any time after Open.
#pragma once

#include <cstdarg>
#include <string>

namespace zk::log_sink {

// True once Open has made the file ready.
bool IsOpen();
// Opens `path` (its folder exists) for records "<date> <time>,<ms> <message>\n ", rolling at
// 10485760 bytes into "<path>.1"; the file is its owner's only and is never opened through a link.
// A file that cannot be opened loses its records; the program goes on.
void Open(const std::string& path);
// Appends one record; `level` is Debug..Error of Log.h, `message` not empty.
void Write(int level, const char* message);
// printf formatting into UTF-8 text; a wide argument ("%ls", "%lc") that is not valid text is a
// formatting failure. False on a formatting failure.
bool FormatNarrow(const char* format, std::va_list args, std::string& out);
// printf formatting of wide text ("%ls" wide, "%s" narrow, as in C). False on a formatting failure.
bool FormatWide(const wchar_t* format, std::va_list args, std::wstring& out);

}  // namespace zk::log_sink
