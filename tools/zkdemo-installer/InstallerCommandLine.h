// The demo installer's command line as a Windows program receives it: one text, which the stub
// writes as
//
//   [program] /verysilent /zorkan_down /wait_run /path="FOLDER" /progress="FILE"
//
// with nothing escaped inside the quotes, so a folder that ends in "\" has that backslash directly
// before its closing quote (the C runtime's argv rules would read that as an escaped quote and run
// the two values together). Windows paths cannot hold a double quote, so a quoted value simply ends
// at the next one. The program name is the first token when the text begins with one (quoted or up
// to the first blank); a text that begins with a blank has none, as when the stub names the program
// only as the application.
//
// An argument that begins with a quote is read by the C runtime's rules instead (the form a launcher
// that quotes each argument writes: "/path=C:\Program Files\\", the backslash before the closing quote
// doubled), so both forms give the same folder.
//
// Switch names are compared without regard to ASCII case. A value may also come unquoted (up to the
// next blank). Anything else is collected in `unknown` for the caller to mention; it is not an error.
#pragma once

#include <string>
#include <vector>

namespace zk::demo {

struct InstallerCommandLine {
  std::wstring folder;    // /path=
  std::wstring progress;  // /progress=
  bool worker = false;    // /worker: the helper process that does the copying
  std::vector<std::wstring> unknown;
};

InstallerCommandLine ParseInstallerCommandLine(const std::wstring& text);

// The rest of `text` after the program name (see above), as given, for passing on to the helper.
std::wstring ArgumentsOf(const std::wstring& text);

// True for "X:\...", "X:/..." and "\\server\share..." (a drive-relative "X:name" or a rooted "\name"
// depends on the current drive and folder and is not absolute).
bool IsAbsoluteWindowsPath(const std::wstring& path);

// FOLDER joined with the relative path `rest` ("\" between them, none doubled).
std::wstring JoinWindowsPath(const std::wstring& folder, const std::wstring& rest);

}  // namespace zk::demo
