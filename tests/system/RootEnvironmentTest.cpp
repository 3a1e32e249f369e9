// What root keeps of its environment when sudo or pkexec started it for another user.
#include "system/RootEnvironment.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "ProcessTestUtil.h"

namespace {

using zktest::EnvGuard;

TEST(RootEnvironment, EnvironmentFileIsReadAsTheSessionReadsIt) {
  const auto got = zk::ParseEnvironmentFile(
      "# proxies for the whole machine\n"
      "https_proxy=http://proxy.example:3128\n"
      "  export no_proxy=\"localhost,127.0.0.1\"  \n"
      "SSL_CERT_FILE='/etc/ssl/corp.pem'\n"
      "\n"
      "1BAD=x\n"
      "no equals sign\n"
      "EMPTY=\n");
  const std::map<std::string, std::string> expected = {{"https_proxy", "http://proxy.example:3128"},
                                                       {"no_proxy", "localhost,127.0.0.1"},
                                                       {"SSL_CERT_FILE", "/etc/ssl/corp.pem"},
                                                       {"EMPTY", ""}};
  EXPECT_EQ(got, expected);
}

// As root for another user, a trust, proxy or module variable stays only when root's own file sets it
// to the same value; root on its own behalf keeps everything; a file others may write counts for
// nothing. Variables of no concern are never touched.
TEST(RootEnvironment, AsRootForAnotherUserOnlyRootsOwnSettingsStay) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  EnvGuard env{"SUDO_UID", "PKEXEC_UID", "ZK_UNRELATED"};
  // Every judged variable is this test's for its duration (the machine may set some of them).
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const std::string& name : zk::RootSensitiveVariables()) {
    const char* v = std::getenv(name.c_str());
    saved.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
    ::unsetenv(name.c_str());
  }
  struct Restore {
    std::vector<std::pair<std::string, std::optional<std::string>>>& saved;
    ~Restore() {
      for (auto& [name, value] : saved) value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
    }
  } restore{saved};
  zktest::TempDir dir("zk-rootenv");
  const std::string config = dir / "environment";
  zktest::WriteFile(config, "https_proxy=http://proxy.example:3128\nSSL_CERT_FILE=/etc/ssl/corp.pem\n", 0644);
  struct Case {
    const char* what;
    const char* sudoUid;
    const char* pkexecUid;
    mode_t mode;
    std::vector<std::string> removed;
  } cases[] = {
      {"sudo from a user", "1000", nullptr, 0644, {"SSL_CERT_FILE", "GTK_MODULES", "GIO_EXTRA_MODULES", "no_proxy"}},
      {"pkexec from a user", nullptr, "1000", 0644, {"SSL_CERT_FILE", "GTK_MODULES", "GIO_EXTRA_MODULES", "no_proxy"}},
      {"root's own session", nullptr, nullptr, 0644, {}},
      {"sudo from root", "0", nullptr, 0644, {}},
      {"a file others may write", "1000", nullptr, 0666,
       {"SSL_CERT_FILE", "https_proxy", "GTK_MODULES", "GIO_EXTRA_MODULES", "no_proxy"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::chmod(config.c_str(), c.mode);
    c.sudoUid ? ::setenv("SUDO_UID", c.sudoUid, 1) : ::unsetenv("SUDO_UID");
    c.pkexecUid ? ::setenv("PKEXEC_UID", c.pkexecUid, 1) : ::unsetenv("PKEXEC_UID");
    ::setenv("https_proxy", "http://proxy.example:3128", 1);   // as root's file says
    ::setenv("SSL_CERT_FILE", "/home/user/evil.pem", 1);       // not what root's file says
    ::setenv("GTK_MODULES", "/home/user/libevil.so", 1);       // not in root's file at all
    ::setenv("GIO_EXTRA_MODULES", "/home/user/gio", 1);
    ::setenv("no_proxy", "*", 1);
    ::setenv("ZK_UNRELATED", "kept", 1);
    std::vector<std::string> removed = zk::KeepRootsOwnEnvironment(config);
    std::sort(removed.begin(), removed.end());
    std::vector<std::string> expected = c.removed;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(removed, expected);
    for (const char* name : {"https_proxy", "SSL_CERT_FILE", "GTK_MODULES", "GIO_EXTRA_MODULES", "no_proxy"}) {
      const bool gone = std::find(expected.begin(), expected.end(), name) != expected.end();
      EXPECT_EQ(std::getenv(name) == nullptr, gone) << name;
    }
    EXPECT_STREQ(std::getenv("ZK_UNRELATED"), "kept");
  }
  // Without the file, nothing of the user's stays.
  ::setenv("SUDO_UID", "1000", 1);
  ::setenv("https_proxy", "http://proxy.example:3128", 1);
  EXPECT_EQ(zk::KeepRootsOwnEnvironment(dir / "missing"), std::vector<std::string>{"https_proxy"});
}

}  // namespace
