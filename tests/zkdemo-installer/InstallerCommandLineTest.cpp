// The demo installer's reading of its command line, which the stub writes without escaping: a folder
// that ends in "\" has that backslash directly before the closing quote.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "InstallerCommandLine.h"

namespace {

using zk::demo::ParseInstallerCommandLine;

struct LineCase {
  const char* name;
  const wchar_t* line;
  const wchar_t* folder;
  const wchar_t* progress;
  bool worker;
  std::vector<std::wstring> unknown;
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class InstallerCommandLineTest : public testing::TestWithParam<LineCase> {};

TEST_P(InstallerCommandLineTest, ReadsFolderProgressAndSwitches) {
  const LineCase& c = GetParam();
  const auto args = ParseInstallerCommandLine(c.line);
  EXPECT_EQ(args.folder, c.folder);
  EXPECT_EQ(args.progress, c.progress);
  EXPECT_EQ(args.worker, c.worker);
  EXPECT_EQ(args.unknown, c.unknown);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, InstallerCommandLineTest,
    testing::Values(
        // The stub's own line: no program name (it begins with a blank), the folder's final backslash
        // directly before its closing quote.
        LineCase{"StubsOwnLine", L" /verysilent /zorkan_down /wait_run /path=\"C:\\Program Files\\\" /progress=\"C:\\W\\temp.progress\"",
                 L"C:\\Program Files\\", L"C:\\W\\temp.progress", false, {}},
        // Each argument quoted by the C runtime's rules, as a launcher that quotes for that parser writes
        // it: the final backslash doubled before the closing quote.
        LineCase{"RuntimeQuoting",
                 L"\"C:\\W\\zorkan-download.exe\" /verysilent /zorkan_down /wait_run \"/path=C:\\Program Files\\\\\" "
                 L"\"/progress=C:\\W x\\temp.progress\"",
                 L"C:\\Program Files\\", L"C:\\W x\\temp.progress", false, {}},
        // The same without blanks needs no quotes, and a backslash before no quote stands for itself.
        LineCase{"RuntimeUnquoted", L"setup.exe /path=C:\\x\\ /progress=C:\\p \"/worker\"", L"C:\\x\\", L"C:\\p", true, {}},
        // A quoted program name with blanks in it, and the helper's switch.
        LineCase{"QuotedProgramNameAndHelper", L"\"C:\\Temp\\zk 1\\zorkan-download.tmp\" /verysilent /path=\"D:\\a b\\\" /progress=\"D:\\p\" /worker",
                 L"D:\\a b\\", L"D:\\p", true, {}},
        // A bare program name; switch names in any case; values without quotes.
        LineCase{"BareNameAnyCaseUnquotedValues", L"setup.exe /VERYSILENT /Path=C:\\x /PROGRESS=C:\\y\\p.txt", L"C:\\x", L"C:\\y\\p.txt", false, {}},
        // Unknown tokens are collected, known switches with a value they do not take too.
        LineCase{"UnknownTokens", L" /path=\"C:\\x\" /silent extra /verysilent=1", L"C:\\x", L"", false,
                 {L"/silent", L"extra", L"/verysilent=1"}},
        // A quote that never closes runs to the end.
        LineCase{"UnclosedQuote", L" /progress=\"C:\\p q /path=C:\\x", L"", L"C:\\p q /path=C:\\x", false, {}},
        // Nothing at all.
        LineCase{"Empty", L"", L"", L"", false, {}}),
    [](const testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

TEST(InstallerCommandLine, ArgumentsOfDropsOnlyTheProgramName) {
  EXPECT_EQ(zk::demo::ArgumentsOf(L"\"C:\\a b\\setup.exe\"  /path=\"C:\\x\\\""), L"/path=\"C:\\x\\\"");
  EXPECT_EQ(zk::demo::ArgumentsOf(L"setup.exe /worker"), L"/worker");
  EXPECT_EQ(zk::demo::ArgumentsOf(L" /verysilent /path=\"C:\\x\""), L"/verysilent /path=\"C:\\x\"");
}

TEST(InstallerCommandLine, AbsoluteFoldersOnly) {
  for (const wchar_t* yes : {L"C:\\", L"c:/Program Files", L"\\\\server\\share\\x"})
    EXPECT_TRUE(zk::demo::IsAbsoluteWindowsPath(yes)) << yes;
  for (const wchar_t* no : {L"", L"C:", L"C:x", L"\\x", L"x\\y", L"\\\\\\x", L"/tmp/x"})
    EXPECT_FALSE(zk::demo::IsAbsoluteWindowsPath(no)) << no;
}

TEST(InstallerCommandLine, JoinsWithOneSeparator) {
  EXPECT_EQ(zk::demo::JoinWindowsPath(L"C:\\Program Files\\", L"Zorkan\\Notes"), L"C:\\Program Files\\Zorkan\\Notes");
  EXPECT_EQ(zk::demo::JoinWindowsPath(L"C:\\", L"\\Zorkan"), L"C:\\Zorkan");
  EXPECT_EQ(zk::demo::JoinWindowsPath(L"D:\\x", L"a.exe"), L"D:\\x\\a.exe");
}

}  // namespace
