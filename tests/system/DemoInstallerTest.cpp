// The signed demo installer, run the way the stub runs it: verified, silent, with a progress file
// that moves and a helper process named "zorkan-download.tmp" while it works.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <set>

#include "ProcessTestUtil.h"
#include "base/TextConvert.h"
#include "system/ProcessServices.h"
#include "system/SignerPins.h"

namespace {

const std::string kInstaller = std::string(ZK_BIN_DIR) + "/zorkan-notes-setup";
const std::string kProduct = std::string(ZK_BIN_DIR) + "/zkdemo-product";
const std::string kDemoCa = std::string(ZK_BINARY_DIR) + "/demo-pki/ca.pem";

// The helper process of the install running under `folder`, or 0. Other installs may run at the
// same time (parallel tests), so this looks at every process, not just the first of the name.
pid_t FindOurHelper(const std::string& folder) {
  for (auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = zktest::ReadFile(e.path().string() + "/cmdline");
    if (cmdline.rfind(std::string("zorkan-download.tmp") + '\0', 0) == 0 && cmdline.find(folder) != std::string::npos)
      return static_cast<pid_t>(std::stol(name));
  }
  return 0;
}

class DemoInstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!zktest::Exists(kInstaller) || !zktest::Exists(kDemoCa)) GTEST_SKIP() << "demo installer not built";
    ::setenv("SSL_CERT_FILE", kDemoCa.c_str(), 1);
    // As the default build's stub does: the demo CA is the pinned signing key.
    zk::SignerPins pins;
    std::string error;
    ASSERT_TRUE(zk::AddPinsFromPemFile(kDemoCa, pins, error)) << error;
    zk::OverrideInstallerSignerPins(pins);
    installer_ = dir_ / "zorkan-download.exe";
    zktest::WriteFile(installer_, zktest::ReadFile(kInstaller), 0644);  // as downloaded: no exec bit
    progress_ = dir_ / "temp.progress";
  }

  std::future<bool> Start() {
    return std::async(std::launch::async, [this] {
      return RunInstallerSilently(zk::Utf8ToWide(installer_), zk::Utf8ToWide(dir_.path() + "/"),
                                  zk::Utf8ToWide(progress_));
    });
  }

  zktest::TempDir dir_{"zk-demo-install"};
  std::string installer_;
  std::string progress_;
};

TEST_F(DemoInstallerTest, InstallsTheProductWhileProgressMovesAndTheHelperRuns) {
  auto run = Start();
  std::set<int> seen;
  bool helperSeen = false;
  while (run.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    std::string text = zktest::ReadFile(progress_);
    if (!text.empty()) seen.insert(std::atoi(text.c_str()));
    pid_t any = 0;
    helperSeen = helperSeen || (FindOurHelper(dir_.path()) != 0 && FindProcessByName(L"zorkan-download.tmp", any));
  }
  EXPECT_TRUE(run.get());
  EXPECT_TRUE(helperSeen);
  EXPECT_EQ(FindOurHelper(dir_.path()), 0);
  EXPECT_GE(seen.size(), 4u) << "progress did not move";
  EXPECT_EQ(zktest::ReadFile(progress_), "100\n");
  const std::string product = dir_ / "Zorkan/Notes/zorkan-notes";
  EXPECT_EQ(zktest::ReadFile(product), zktest::ReadFile(kProduct));
  EXPECT_EQ(::access(product.c_str(), X_OK), 0);
  for (auto& e : std::filesystem::directory_iterator(dir_.path()))
    EXPECT_EQ(e.path().filename().string().rfind(".zk-installer-", 0), std::string::npos);
}

TEST_F(DemoInstallerTest, EndingTheHelperEndsTheInstallAndItIsRefusedWithoutTrust) {
  auto run = Start();
  pid_t helper = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (helper == 0 && std::chrono::steady_clock::now() < until) {
    helper = FindOurHelper(dir_.path());
    if (helper == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_NE(helper, 0);
  EXPECT_TRUE(KillProcess(helper));
  ASSERT_EQ(run.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(run.get());
  EXPECT_FALSE(zktest::Exists(dir_ / "Zorkan/Notes/zorkan-notes"));

  // The same file with only the system's trust store: refused, nothing happens.
  ::unsetenv("SSL_CERT_FILE");
  std::filesystem::remove_all(dir_ / "Zorkan");
  ::unlink(progress_.c_str());
  EXPECT_TRUE(Start().get());
  EXPECT_FALSE(zktest::Exists(dir_ / "Zorkan"));
  EXPECT_FALSE(zktest::Exists(progress_));
}

}  // namespace
