// The install as root while another user (nobody) acts on the install path during the download: the
// real path rules, folder creation and product launch, the services' network and installer stood in.
// Nothing of the other user's may run as root: the install lands in root's folder, or it is refused
// with the path message.
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>

#include "FrameFixture.h"
#include "system/ProcessServices.h"

namespace zk::test {
namespace {

constexpr uid_t kNobody = 65534;

// Runs `action` as nobody in a child process; its result (true: it did what it tried).
bool AsNobody(const std::function<bool()>& action) {
  pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(3);
    _exit(action() ? 0 : 1);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return false;
  EXPECT_NE(WEXITSTATUS(status), 3) << "cannot become nobody";
  return WEXITSTATUS(status) == 0;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

class RootInstallTestOnLinux : public FrameTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (installs as root, acts as nobody)";
    FrameTest::SetUp();
    chmod(dir_.c_str(), 0755);
    for (const char* d : {"/shared", "/out"}) {
      ASSERT_EQ(mkdir((dir_ + d).c_str(), 0755), 0);
      ASSERT_EQ(chmod((dir_ + d).c_str(), 01777), 0);  // a sticky folder anyone may add to, like /tmp
    }
    for (const char* d : {"/rootapps", "/rootapps2"}) ASSERT_EQ(mkdir((dir_ + d).c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir_ + "/nobodys").c_str(), 0755), 0);
    ASSERT_EQ(chown((dir_ + "/nobodys").c_str(), kNobody, kNobody), 0);
    // The desktop user who ran the stub through sudo.
    for (const char* name : {"SUDO_UID", "SUDO_GID", "PKEXEC_UID"}) {
      const char* v = getenv(name);
      saved_.emplace_back(name, v ? std::string(v) : std::string("\x01"));
    }
    setenv("SUDO_UID", "65534", 1);
    setenv("SUDO_GID", "65534", 1);
    unsetenv("PKEXEC_UID");
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_)
      value == "\x01" ? unsetenv(name.c_str()) : setenv(name.c_str(), value.c_str(), 1);
    FrameTest::TearDown();
  }

  // Options whose installer writes the product (a script that reports the user it runs as) into the
  // folder it is given, and whose Start Now launches it for real; `duringDownload` runs while the
  // installer downloads.
  CDuiFrameWnd::Options RootOptions(std::function<void()> duringDownload) {
    CDuiFrameWnd::Options o = MakeOptions();
    auto download = o.services.httpDownloadFile;
    o.services.httpDownloadFile = [download, duringDownload](const DownloadRequest& r, DownloadCallback cb, void* u) {
      duringDownload();
      return download(r, cb, u);
    };
    const std::string report = dir_ + "/out/uid";
    o.services.runInstallerSilently = [this, report](const std::wstring&, const std::wstring& folder,
                                                     const std::wstring&) {
      world_.Record("installer");
      installedInto_ = WideToUtf8(folder);
      const std::string product = installedInto_ + WideToUtf8(window_->Language().GetProductExePath());
      std::ofstream(product) << "#!/bin/sh\nid -u > '" << report << ".part' && mv '" << report << ".part' '"
                             << report << "'\n";
      chmod(product.c_str(), 0755);
      return InstallerOutcome::kSucceeded;
    };
    o.services.launchProgram = [this](const std::wstring& path, bool elevated) {
      world_.Record("launch");
      return LaunchProgram(path, elevated);
    };
    return o;
  }

  // The user the launched product reported, "" when it did not run.
  std::string LaunchedAs() {
    const std::string report = dir_ + "/out/uid";
    for (int i = 0; i < 300 && !Exists(report); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::string uid = ReadAll(report);
    while (!uid.empty() && uid.back() == '\n') uid.pop_back();
    return uid;
  }

  bool PathRefused() {
    return window_->Session().WindowState() == kWindow_Init && C("label_tip")->IsVisible() &&
           C("label_tip")->GetTextW() == window_->Language().GetText(L"STR_PATH_INVALID");
  }

  std::vector<std::pair<std::string, std::string>> saved_;
  std::string installedInto_;
};

// The link in a shared folder is nobody's: it can point anywhere at any moment. Root refuses the path
// at the click, before anything is downloaded, so nobody's re-aiming it later reaches nothing.
TEST_F(RootInstallTestOnLinux, AnotherUsersLinkInThePathIsRefusedBeforeTheDownload) {
  const std::string link = dir_ + "/shared/apps";
  ASSERT_TRUE(AsNobody([&] { return symlink((dir_ + "/rootapps").c_str(), link.c_str()) == 0; }));
  Open(RootOptions([&] {
    // Nobody re-aims the link at its own folder while root downloads.
    AsNobody([&] {
      return unlink(link.c_str()) == 0 && symlink((dir_ + "/nobodys").c_str(), link.c_str()) == 0;
    });
  }));
  ChoosePath(link + "/");
  Click("btn_install");
  EXPECT_TRUE(PathRefused());
  EXPECT_FALSE(world_.Called("download"));
  EXPECT_FALSE(world_.Called("installer"));
  EXPECT_FALSE(Exists(dir_ + "/nobodys/Zorkan"));
  if (window_->Session().WindowState() == kWindow_Finish) {
    Click("btn_start");
    EXPECT_NE(LaunchedAs(), "0") << "the product in nobody's folder ran as root";
  }
}

// Root's own folder: nobody cannot put anything into its path during the download, the install lands
// there, and Start Now runs the product as the desktop user, never as root.
TEST_F(RootInstallTestOnLinux, RootsFolderGetsTheInstallAndTheProductRunsAsTheDesktopUser) {
  const std::string folder = dir_ + "/rootapps/new";
  bool planted = true;
  Open(RootOptions([&] {
    planted = AsNobody([&] { return symlink((dir_ + "/nobodys").c_str(), folder.c_str()) == 0; });
  }));
  ChoosePath(folder + "/");
  Click("btn_install");
  EXPECT_FALSE(planted);
  ASSERT_EQ(window_->Session().WindowState(), kWindow_Finish);
  EXPECT_EQ(installedInto_, folder + "/");
  struct stat st {};
  ASSERT_EQ(lstat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(ReadAll(folder + "/Zorkan/Notes/domain"), "com_english");
  EXPECT_FALSE(Exists(dir_ + "/nobodys/Zorkan"));
  Click("btn_start");
  EXPECT_EQ(LaunchedAs(), "65534");
}

// Root's own link, whose folder is opened to everyone while the installer downloads: the path is
// judged again when the installer stage begins and refused then, with the path message.
TEST_F(RootInstallTestOnLinux, APathThatStopsPassingDuringTheDownloadIsRefusedWithThePathMessage) {
  const std::string link = dir_ + "/shared/roots";
  ASSERT_EQ(symlink((dir_ + "/rootapps2").c_str(), link.c_str()), 0);
  Open(RootOptions([&] { chmod((dir_ + "/rootapps2").c_str(), 0777); }));
  ChoosePath(link + "/");
  Click("btn_install");
  EXPECT_TRUE(world_.Called("download"));
  EXPECT_FALSE(world_.Called("installer"));
  EXPECT_TRUE(PathRefused());
  EXPECT_FALSE(Exists(dir_ + "/rootapps2/Zorkan"));
}

}  // namespace
}  // namespace zk::test
