// The default log file on Windows: a program that logs before InitLogger writes
// "<its folder>\Log\<name before first dot>.log" in the records of the Linux build, and a later
// InitLogger does not move it (DefaultFileTest_posix.cpp checks the same program on Linux).
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "support/server/TestCerts.h"

namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs `program` with one argument and waits for it; its exit code, or -1 when it cannot start.
long RunProgram(const fs::path& program, const std::wstring& argument) {
  std::wstring line = L"\"" + program.wstring() + L"\" " + argument;
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(program.wstring().c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &process))
    return -1;
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return static_cast<long>(code);
}

TEST(LogDefaultFileOnWindows, FirstMessageOpensDefaultFileNamedAfterModule) {
  const fs::path dir = fs::u8path(zk::test::MakeTempFolder("zklogdrv"));  // removed at exit
  ASSERT_FALSE(dir.empty());
  const fs::path program = dir / "zk.driver.v2.exe";
  fs::copy_file(fs::u8path(ZK_BIN_DIR) / "zk_log_driver.exe", program);
  ASSERT_EQ(RunProgram(program, L"late-init"), 0);

  const std::string text = ReadFile(dir / "Log" / "zk.log");
  const char* ts = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3})";
  const std::regex whole(std::string("^") + ts + " first record 1\n " + ts + " second record wide\n " + ts +
                         " third record\n $");
  EXPECT_TRUE(std::regex_match(text, whole)) << text;
  EXPECT_FALSE(fs::exists(dir / "Log" / "ignored.log"));
  // A second run appends to the same file.
  ASSERT_EQ(RunProgram(program, L"late-init"), 0);
  EXPECT_GT(ReadFile(dir / "Log" / "zk.log").size(), text.size());
}

}  // namespace
