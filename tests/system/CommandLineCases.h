// Arguments and the Windows command line that carries them (zk::WindowsCommandLine): the portable
// test checks the text, the Windows test splits it again as Windows and a started program do.
#pragma once

#include <string>
#include <vector>

namespace zk::test {

struct CommandLineCase {
  const char* what;
  std::vector<std::string> args;
  const wchar_t* line;
};

inline const std::vector<CommandLineCase>& CommandLineCases() {
  static const std::vector<CommandLineCase> cases = {
      {"plain", {"C:\\W\\setup.exe", "/verysilent"}, L"C:\\W\\setup.exe /verysilent"},
      {"spaces", {"C:\\Program Files\\a b.exe", "x y"}, L"\"C:\\Program Files\\a b.exe\" \"x y\""},
      // A folder's final backslash before the closing quote is doubled, or it would escape the quote.
      {"trailing backslash",
       {"setup.exe", "/path=C:\\Program Files\\", "/progress=C:\\W\\temp.progress"},
       L"setup.exe \"/path=C:\\Program Files\\\\\" /progress=C:\\W\\temp.progress"},
      {"backslashes elsewhere stay single", {"p", "a\\\\b\\c d"}, L"p \"a\\\\b\\c d\""},
      {"quotes", {"p", "say \"hi\"", "\"", "\\\"x"}, L"p \"say \\\"hi\\\"\" \"\\\"\" \"\\\\\\\"x\""},
      {"empty argument", {"p", "", "z"}, L"p \"\" z"},
      {"tabs", {"p", "a\tb"}, L"p \"a\tb\""},
      {"no quoting needed for other marks", {"p", "/path=C:\\x&y|z^"}, L"p /path=C:\\x&y|z^"},
      {"non-ASCII", {"p", "/path=C:\\Programme\\Zorkan \xe7\xac\x94\xe8\xae\xb0"},
       L"p \"/path=C:\\Programme\\Zorkan \u7b14\u8bb0\""},
  };
  return cases;
}

}  // namespace zk::test
