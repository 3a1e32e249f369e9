#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "support/server/TestCerts.h"

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

// A program that logs before InitLogger writes "<its folder>/Log/<name before first dot>.log", and a
// later InitLogger does not move it; on Linux, a link in its place is not followed and the file is
// closed to others (DefaultFileTest_win.cpp checks the same program on Windows).
TEST(LogDefaultFileOnLinux, FirstMessageOpensDefaultFileNamedAfterModule) {
  std::string dir = zk::test::MakeTempFolder("zklogdrv");  // removed at exit
  std::string program = dir + "/zk.driver.v2";
  std::string copy = std::string("cp ") + ZK_BIN_DIR + "/zk_log_driver " + program;
  ASSERT_EQ(std::system(copy.c_str()), 0);
  // A link left where the log goes is replaced, never written through.
  ASSERT_EQ(std::system(("mkdir '" + dir + "/Log' && echo victim > '" + dir + "/victim' && ln -s '" + dir +
                         "/victim' '" + dir + "/Log/zk.log'").c_str()),
            0);
  ASSERT_EQ(std::system((program + " late-init").c_str()), 0);
  EXPECT_EQ(ReadFile(dir + "/victim"), "victim\n");

  std::string text = ReadFile(dir + "/Log/zk.log");
  const char* ts = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3})";
  std::regex whole(std::string("^") + ts + " first record 1\n " + ts + " second record wide\n " + ts +
                   " third record\n $");
  EXPECT_TRUE(std::regex_match(text, whole)) << text;
  struct stat st;
  EXPECT_NE(stat((dir + "/Log/ignored.log").c_str(), &st), 0);
  // Only its owner may read it: it holds the analytics client id.
  ASSERT_EQ(lstat((dir + "/Log/zk.log").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A log left readable by others is closed to them at the next start.
  ASSERT_EQ(chmod((dir + "/Log/zk.log").c_str(), 0644), 0);
  ASSERT_EQ(std::system((program + " late-init").c_str()), 0);
  ASSERT_EQ(stat((dir + "/Log/zk.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_GT(ReadFile(dir + "/Log/zk.log").size(), text.size());
  EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
}
