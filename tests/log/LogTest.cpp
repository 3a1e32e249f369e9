#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdio>
#include <cwchar>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "base/TextConvert.h"
#include "log/Log.h"
#include "support/server/TestCerts.h"

// The facility is process-wide and opens its file once, so the tests of one program share one file.
// Each test process is started alone by ctest, so the first test to log decides the file.
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string TempDir() {
  static std::string dir = [] {
    return zk::test::MakeTempFolder("zklogtest");  // removed at exit
  }();
  return dir;
}

const std::string& LogPath() {
  static std::string path = [] {
    std::string dir = TempDir() + "/a/b/Log";
    InitLogger(L"first.log", zk::Utf8ToWide(dir).c_str());
    return dir + "/first.log";
  }();
  return path;
}

}  // namespace

TEST(LogTest, RecordFormatIsPatternByteForByte) {
  const std::string& path = LogPath();
  // A second InitLogger with other arguments changes nothing.
  InitLogger(L"second.log", zk::Utf8ToWide(TempDir()).c_str());
  LOG_INFO("hello %s %d", "world", 42);
  LOG_INFO_W(L"wide %ls：%d秒", L"text", 7);
  std::string text = ReadFile(path);
  struct stat st;
  EXPECT_NE(stat((TempDir() + "/second.log").c_str(), &st), 0);
  std::regex record(
      R"((^| )\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} hello world 42\n \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} wide text：7秒\n )");
  EXPECT_TRUE(std::regex_search(text, record)) << text;
}

TEST(LogTest, FormattingFailureWritesFatalLine) {
  const std::string& path = LogPath();
  // A wide argument that is not valid text cannot be converted into a narrow message.
  const wchar_t bad[] = {L'a', static_cast<wchar_t>(0xD800), 0};
  LOG_INFO("bad %ls", bad);
  int line = __LINE__ - 1;
  LOG_INFO_W(L"also bad %ls", bad);
  std::string text = ReadFile(path);
  std::string expected = "[LogTest.cpp:" + std::to_string(line) +
                         "][LogTest_FormattingFailureWritesFatalLine_Test::TestBody] ***Fatal Error Check,Please Fix it!***\n";
  EXPECT_NE(text.find(expected), std::string::npos) << text;
  EXPECT_EQ(text.find("bad a"), std::string::npos);
}

// The conversions the program uses come out alike on both platforms, wide arguments as UTF-8 text
// (the Windows build formats them itself rather than in the ANSI code page).
TEST(LogTest, ConversionsAndWideArgumentsInNarrowFormats) {
  const std::string& path = LogPath();
  LOG_INFO("conv|%5.2f|%lld|%zu|%-4s|%x|%%|%*d|%.3s|%c|end", 3.14159, -9000000000LL, static_cast<std::size_t>(42),
           "ab", 255u, 4, 7, "abcdef", 'Z');
  LOG_INFO("wide|%ls|%lc|%s|end", L"\u4e2d\u6587 \U0001F600", static_cast<wint_t>(0xe9), "\xe7\xa7\x92");
  const std::string text = ReadFile(path);
  EXPECT_NE(text.find("conv| 3.14|-9000000000|42|ab  |ff|%|   7|abc|Z|end\n"), std::string::npos) << text;
  EXPECT_NE(text.find("wide|\xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x98\x80|\xc3\xa9|\xe7\xa7\x92|end\n"),
            std::string::npos)
      << text;
}

TEST(LogTest, LongMessagesAreWrittenWhole) {
  const std::string& path = LogPath();
  std::string big(100000, 'x');
  LOG_INFO("%s|end", big.c_str());
  EXPECT_NE(ReadFile(path).find(big + "|end\n"), std::string::npos);
}

TEST(LogTest, RollsIntoOneBackupPastTenMegabytes) {
  const std::string& path = LogPath();
  std::string chunk(1 << 20, 'r');
  for (int i = 0; i < 12; ++i) LOG_INFO("%s", chunk.c_str());
  struct stat st;
  ASSERT_EQ(stat((path + ".1").c_str(), &st), 0);
  EXPECT_LE(static_cast<long>(st.st_size), 10485760L + (2 << 20));
  EXPECT_NE(stat(path.c_str(), &st), -1);
  EXPECT_LT(static_cast<long>(st.st_size), 10485760L);
  EXPECT_NE(stat((path + ".2").c_str(), &st), 0);
}

TEST(LogTest, LevelsAndEmptyMessages) {
  const std::string& path = LogPath();
  LogMessage(7, "never-written-level");
  LogMessage(Info, "");
  WriteLog("f", "x.cpp", 1, Info, "%s", "");
  WriteLog("f", "x.cpp", 1, Info, nullptr);
  LogMessage(Error, "error-level-written");
  std::string text = ReadFile(path);
  EXPECT_EQ(text.find("never-written-level"), std::string::npos);
  EXPECT_NE(text.find("error-level-written"), std::string::npos);
}

TEST(LogNames, ModuleBaseNameAndFunctionNames) {
  EXPECT_EQ(zk::ModuleBaseNameOf("/opt/x/zkstub"), "zkstub");
  EXPECT_EQ(zk::ModuleBaseNameOf("/opt/x/zk.stub.v2"), "zk");
  EXPECT_EQ(zk::ModuleBaseNameOf("zorkan_down.exe"), "zorkan_down");
  EXPECT_EQ(zk::QualifiedFunctionName("void CDuiFrameWnd::OnClickInstall()"), "CDuiFrameWnd::OnClickInstall");
  EXPECT_EQ(zk::QualifiedFunctionName("static std::map<int, int> ns::C::F(int) const"), "ns::C::F");
  EXPECT_EQ(zk::QualifiedFunctionName("int main()"), "main");
  EXPECT_EQ(zk::QualifiedFunctionName("void {anonymous}::Foo(int)"), "{anonymous}::Foo");
}

// Found by fuzzing the domain token: logged outside text holding "%" sequences was read as a format
// a second time by the log library (reads through missing arguments; "%n" writes). It is written as
// it is.
TEST(LogTest, PercentSignsInLoggedTextAreWrittenAsTheyAre) {
  const std::string& path = LogPath();
  const std::string hostile = "Domain:%s%s%s%n%999999999d|100%|end-of-hostile";
  LOG_INFO("%s", hostile.c_str());
  LogMessage(Info, "direct %s %n %p|end-of-direct");
  std::string text = ReadFile(path);
  EXPECT_NE(text.find(hostile + "\n"), std::string::npos) << text.substr(text.size() > 2000 ? text.size() - 2000 : 0);
  EXPECT_NE(text.find("direct %s %n %p|end-of-direct\n"), std::string::npos);
}
