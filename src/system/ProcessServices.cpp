// The parts of the process services both platforms share: the installer's arguments, the address
// rule of OpenUrl and the Windows command line.
#include "system/ProcessServices.h"

#include <cctype>

#include "base/TextConvert.h"

std::vector<std::string> BuildInstallerArguments(const std::wstring& installerPath, const std::wstring& installFolder,
                                                  const std::wstring& progressFile) {
  return {zk::WideToUtf8(installerPath), "/verysilent", "/zorkan_down", "/wait_run",
          "/path=" + zk::WideToUtf8(installFolder), "/progress=" + zk::WideToUtf8(progressFile)};
}

const char* InstallerOutcomeName(InstallerOutcome outcome) {
  switch (outcome) {
    case InstallerOutcome::kSucceeded: return "succeeded";
    case InstallerOutcome::kFailed: return "failed";
    case InstallerOutcome::kNotTrusted: return "not trusted";
    case InstallerOutcome::kNotStarted: return "not started";
  }
  return "unknown";
}

namespace zk {

bool IsOpenableUrl(const std::string& address) {
  std::string scheme;
  const std::size_t colon = address.find(':');
  for (std::size_t i = 0; colon != std::string::npos && i < colon; ++i)
    scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(address[i])));
  bool ok = (scheme == "http" || scheme == "https") && address.compare(colon, 3, "://") == 0 &&
            address.size() > colon + 3;
  for (unsigned char c : address) ok = ok && c >= 0x20 && c != 0x7f;
  return ok;
}

std::wstring WindowsCommandLine(const std::vector<std::string>& args) {
  std::wstring line;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::wstring arg = Utf8ToWide(args[i]);
    if (i > 0) line += L' ';
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
      line += arg;
      continue;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
      if (c == L'\\') {
        ++backslashes;
        continue;
      }
      // Backslashes count only before a quote: there each one is doubled, and the quote escaped.
      line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
      backslashes = 0;
      line += c;
    }
    line.append(backslashes * 2, L'\\');  // before the closing quote
    line += L'"';
  }
  return line;
}

}  // namespace zk
