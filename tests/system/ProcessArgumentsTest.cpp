// What the process services hand to other programs: the installer's arguments, the addresses OpenUrl
// opens and the Windows command line (run on both platforms; the Windows tests also split the command
// lines again as Windows does).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CommandLineCases.h"
#include "system/ProcessServices.h"

namespace {

TEST(InstallerArguments, EachValueIsPassedExactlyAsOneArgument) {
  const std::vector<std::string> expected = {
      "C:\\W\\zorkan-download.exe", "/verysilent", "/zorkan_down", "/wait_run", "/path=C:\\Program Files\\",
      "/progress=C:\\W\\temp.progress"};
  EXPECT_EQ(BuildInstallerArguments(L"C:\\W\\zorkan-download.exe", L"C:\\Program Files\\", L"C:\\W\\temp.progress"),
            expected);
  const std::vector<std::string> linux = {"/w/zorkan-download", "/verysilent", "/zorkan_down", "/wait_run",
                                          "/path=/opt/a b/", "/progress=/w/temp \"1\".progress"};
  EXPECT_EQ(BuildInstallerArguments(L"/w/zorkan-download", L"/opt/a b/", L"/w/temp \"1\".progress"), linux);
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
