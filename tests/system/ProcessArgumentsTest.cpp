// What the process services hand to other programs: the installer's arguments, the addresses OpenUrl
// opens and the Windows command line (run on both platforms; the Windows tests also split the command
// lines again as Windows does).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CommandLineCases.h"
#include "system/ProcessServices.h"

namespace {

TEST(InstallerArguments, BuiltInOrderWithValuesExactlyAsPassed) {
  struct Case {
    std::wstring installer, folder, progress;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {L"/opt/zorkan_down/zkstub/zorkan-download.exe", L"/opt/", L"/opt/zorkan_down/zkstub/temp.progress",
       {"/opt/zorkan_down/zkstub/zorkan-download.exe", "/verysilent", "/zorkan_down", "/wait_run", "/path=/opt/",
        "/progress=/opt/zorkan_down/zkstub/temp.progress"}},
      {L"/i", L"/home/a b/Ünïcode \"q\"/", L"", {"/i", "/verysilent", "/zorkan_down", "/wait_run",
                                                  "/path=/home/a b/Ünïcode \"q\"/", "/progress="}},
      // Windows paths: the folder's final backslash is part of the value.
      {L"C:\\W\\zorkan-download.exe", L"C:\\Program Files\\", L"C:\\W\\temp.progress",
       {"C:\\W\\zorkan-download.exe", "/verysilent", "/zorkan_down", "/wait_run", "/path=C:\\Program Files\\",
        "/progress=C:\\W\\temp.progress"}},
  };
  for (const Case& c : cases) EXPECT_EQ(BuildInstallerArguments(c.installer, c.folder, c.progress), c.expected);
}

TEST(WindowsCommandLine, QuotesOnlyWhatTheParserWouldSplitOrUnescape) {
  for (const auto& c : zk::test::CommandLineCases()) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(zk::WindowsCommandLine(c.args), std::wstring(c.line));
  }
}

TEST(OpenableUrl, OnlyHttpAndHttpsAddressesWithoutControlCharacters) {
  struct Case {
    const char* address;
    bool openable;
  } cases[] = {
      {"http://127.0.0.20/licence.html", true},
      {"HTTPS://example.invalid/a?b=c#d", true},
      {"https://", false},
      {"http:/x", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"C:\\Windows\\System32\\calc.exe", false},
      {"--help", false},
      {"", false},
      {"https://example.invalid/\nsecond", false},
      {"https://example.invalid/\x7f", false},
      {"ms-settings:", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zk::IsOpenableUrl(c.address), c.openable) << c.address;
  }
}

}  // namespace
