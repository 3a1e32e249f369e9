// The whole product under a private X server: the demo service on its loopback addresses, the stub
// run as an unprivileged user (so that everything it writes stays in this test's folder), driven with
// xdotool like a person would. Each case keeps screenshots in <build>/test-artefacts/e2e/.
//
// Skipped with a message when Xvfb, xdotool, import or setpriv is missing (scripts/setup.sh installs
// them) or when not running as root (the service binds ports 80 and 443; the stub drops to nobody).
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/Processes.h"
#include "e2e/XClose.h"
#include "support/server/TestCerts.h"
#include "ui/SkinArchive.h"
#include "ui/SkinWindow.h"

namespace zk::test {
namespace {

constexpr uid_t kNobody = 65534;
const std::string kBin = ZK_BIN_DIR;

// Centres of the home page's controls, from the shipped skin's own layout.
bool ControlCentre(const std::string& name, int& x, int& y) {
  static std::shared_ptr<ui::SkinArchive> skin;
  static std::unique_ptr<ui::SkinWindow> window;
  if (!window) {
    skin = std::make_shared<ui::SkinArchive>();
    window = std::make_unique<ui::SkinWindow>();
    std::string error;
    if (!ui::SkinArchive::FromFolder(std::string(ZK_SOURCE_DIR) + "/resources/skin", *skin, &error) ||
        !window->LoadSkin(skin, "main.xml", &error))
      return false;
    window->SetClientSize(window->Attrs().size.cx, window->Attrs().size.cy);
    window->Layout();
  }
  ui::Control* c = window->FindControl(name);
  if (!c) return false;
  const auto& r = c->GetPos();
  x = (r.left + r.right) / 2;
  y = (r.top + r.bottom) / 2;
  return true;
}

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the demo service binds ports 80 and 443";
    for (const char* tool : {"Xvfb", "xdotool", "import", "setpriv"})
      if (!OnPath(tool)) GTEST_SKIP() << tool << " is not installed (scripts/setup.sh installs it)";
    AdoptOrphans();  // the installer's helper and the launched product stay ours to end
    dir_ = MakeTempFolder("zke2e");
    chmod(dir_.c_str(), 0755);
    artefacts_ = std::string(ZK_BINARY_DIR) + "/test-artefacts/e2e";
    Shell("mkdir -p '" + artefacts_ + "'");
    for (const char* d : {"/state", "/bin", "/data", "/config", "/home", "/run"}) mkdir((dir_ + d).c_str(), 0755);
    for (const char* d : {"/data", "/config", "/home", "/run"}) chown((dir_ + d).c_str(), kNobody, kNobody);
    // The stub's runtime folder (its single-instance lock and socket): inside the test's folder, not /tmp.
    chmod((dir_ + "/run").c_str(), 0700);
    Shell("cp '" + kBin + "/zkstub' '" + dir_ + "/bin/zkstub'");
    dataHome_ = dir_ + "/data";

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::string displayFile = dir_ + "/display";
    // -noreset: an X server resets when its last client leaves (a stub that ended), and a stub started
    // during that reset can wait for ever for its connection's answer ("cannot open the display").
    xvfb_ = Spawn({"sh", "-c",
                   "exec Xvfb -displayfd 1 -screen 0 1280x1024x24 -nolisten tcp -ac -noreset > '" + displayFile + "'"},
                  {}, dir_ + "/xvfb.log");
    for (int i = 0; i < 100 && ReadAll(displayFile).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    display_ = ":" + Shell("head -n1 '" + displayFile + "'");
    ASSERT_NE(display_, ":") << "Xvfb did not start";
    close(fds[0]);
    close(fds[1]);
  }

  void TearDown() override {
    Stop(stub_);
    Stop(bus_);
    Stop(service_);
    Stop(xvfb_);
    EndDescendants();  // what the stub started (installer helper, product), by pid
    if (!small_.empty()) umount(small_.c_str());
    if (!dir_.empty()) RemoveTree(dir_);
  }

  void StartService(long long rate = 0, std::vector<std::string> extra = {}) {
    unlink((dir_ + "/state/ready").c_str());
    std::vector<std::string> argv = {kBin + "/zkdemo-service", "--state", dir_ + "/state", "--installer",
                                     kBin + "/zorkan-notes-setup", "--trust-extra",
                                     std::string(ZK_BINARY_DIR) + "/demo-pki/ca.pem", "--report", dir_ + "/state/report"};
    if (rate > 0) argv.insert(argv.end(), {"--rate", std::to_string(rate)});
    argv.insert(argv.end(), extra.begin(), extra.end());
    service_ = Spawn(argv, {}, dir_ + "/state/service.log");
    for (int i = 0; i < 100 && access((dir_ + "/state/ready").c_str(), F_OK) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(access((dir_ + "/state/ready").c_str(), F_OK), 0) << ReadAll(dir_ + "/state/service.log");
  }
  void StopService() { Stop(service_); }

  // overrides: "NAME=value" entries that replace the stub's environment entry of the same name.
  void StartStub(const std::vector<std::string>& overrides = {}) {
    // As root the stub's data lives under /opt (a private one: see RootForADesktopUser).
    log_ = (asRoot_ ? std::string("/opt") : dataHome_) + "/zorkan_down/zkstub/Log/zorkan_down.log";
    unlink(log_.c_str());
    std::vector<std::string> env = {"DISPLAY=" + display_, "SSL_CERT_FILE=" + dir_ + "/state/trust.pem",
                                    "XDG_DATA_HOME=" + dataHome_, "XDG_CONFIG_HOME=" + dir_ + "/config",
                                    "HOME=" + dir_ + "/home", "LANG=en_US.UTF-8", "LC_ALL=", "XDG_RUNTIME_DIR=" + dir_ + "/run",
                                    "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/zk-no-bus", "GTK_USE_PORTAL=0"};
    for (const auto& o : overrides) {
      bool replaced = false;
      for (auto& e : env)
        if (e.compare(0, e.find('=') + 1, o, 0, o.find('=') + 1) == 0) replaced = true, e = o;
      if (!replaced) env.push_back(o);
    }
    std::vector<std::string> argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", dir_ + "/bin/zkstub"};
    if (asRoot_) argv = {dir_ + "/bin/zkstub"};
    stub_ = Spawn(argv, env, dir_ + "/stub.out");
    ASSERT_GT(stub_, 0);
    ASSERT_TRUE(WaitLog("UpdateWindowSate:kWindow_Init", 30)) << ReadAll(dir_ + "/stub.out");
    ASSERT_FALSE(MainWindow().empty());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }

  int Occurrences(const std::string& text) {
    std::string log = ReadAll(log_);
    int n = 0;
    for (auto pos = log.find(text); pos != std::string::npos; pos = log.find(text, pos + 1)) ++n;
    return n;
  }
  bool WaitLog(const std::string& text, int seconds, int count = 1) {
    for (int i = 0; i < seconds * 10; ++i) {
      if (Occurrences(text) >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  std::vector<std::string> Windows() {
    std::string ids = Shell("DISPLAY=" + display_ + " xdotool search --onlyvisible --class zkstub 2>/dev/null");
    std::vector<std::string> out;
    std::istringstream in(ids);
    for (std::string id; in >> id;) out.push_back(id);
    return out;
  }
  std::string MainWindow() {
    for (int i = 0; i < 100 && mainWindow_.empty(); ++i) {
      auto w = Windows();
      if (!w.empty()) mainWindow_ = w.front();
      else std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return mainWindow_;
  }

  void Click(const std::string& control) {
    int x = 0, y = 0;
    ASSERT_TRUE(ControlCentre(control, x, y)) << control;
    std::string geo = Shell("DISPLAY=" + display_ + " xdotool getwindowgeometry --shell " + MainWindow());
    int wx = 0, wy = 0;
    std::sscanf(geo.c_str() + geo.find("X="), "X=%d", &wx);
    std::sscanf(geo.c_str() + geo.find("Y="), "Y=%d", &wy);
    Shell("DISPLAY=" + display_ + " xdotool mousemove " + std::to_string(wx + x) + " " + std::to_string(wy + y) +
        " click 1");
  }

  // Answers the message box on screen with its button's mnemonic ("alt+y", "alt+n", "alt+o", ...).
  void Answer(const std::string& keys, const std::string& shot) {
    std::string dialog;
    for (int i = 0; i < 200 && dialog.empty(); ++i) {
      for (const auto& w : Windows())
        if (w != MainWindow()) dialog = w;
      if (dialog.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_FALSE(dialog.empty()) << "no message box appeared\n" << ReadAll(log_);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Shot(shot);
    // On a busy machine a key can reach the box before it takes the focus: press again while it stays.
    for (int attempt = 0; attempt < 3; ++attempt) {
      Shell("DISPLAY=" + display_ + " xdotool windowfocus --sync " + dialog + " key --clearmodifiers " + keys);
      for (int i = 0; i < 50; ++i) {
        bool gone = true;
        for (const auto& w : Windows()) gone &= w != dialog;
        if (gone) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
  }

  void Shot(const std::string& name) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    Shell("DISPLAY=" + display_ + " import -window root '" + artefacts_ + "/" + info->name() + "-" + name + ".png'");
  }

  std::string Installed(const std::string& file) { return dataHome_ + "/Zorkan/Notes/" + file; }
  std::string WorkFile(const std::string& file) { return dataHome_ + "/zorkan_down/zkstub/" + file; }
  bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }
  // Only processes this test started (directly or through the stub) count.
  bool Running(const std::string& name) { return DescendantRunning(name); }

  std::string dir_, artefacts_, display_, dataHome_, log_, small_, mainWindow_;
  bool asRoot_ = false;
  pid_t xvfb_ = -1, service_ = -1, stub_ = -1, bus_ = -1;
};

TEST_F(EndToEnd, CompleteInstall) {
  StartService();
  StartStub();
  Shot("1-home");
  // The window's application id and, for the run, the desktop entry of that name that the launcher
  // progress is addressed to.
  const std::string entry = dataHome_ + "/applications/zkstub.desktop";
  EXPECT_TRUE(Exists(entry));
  EXPECT_NE(Shell("DISPLAY=" + display_ + " xprop -id " + MainWindow() + " WM_CLASS").find("\"zkstub\""),
            std::string::npos);
  Click("btn_install");
  ASSERT_TRUE(WaitLog("UpdateWindowSate:kWindow_Downloading", 10));
  ASSERT_TRUE(WaitLog("UpdateWindowSate:kWindow_Finish", 90)) << ReadAll(log_);
  Shot("2-finish");
  // The demo feed's third banner is a JPEG picture: kept after its fetch, like the PNG ones.
  ASSERT_TRUE(WaitLog("get image finished.", 30)) << ReadAll(log_);
  EXPECT_EQ(ReadAll(WorkFile("language/English/pr_3.png")).compare(0, 3, "\xFF\xD8\xFF"), 0);
  EXPECT_EQ(Occurrences("unusable"), 0) << ReadAll(log_);
  EXPECT_EQ(ReadAll(Installed("domain")), "com_english");
  EXPECT_EQ(access(Installed("zorkan-notes").c_str(), X_OK), 0);
  EXPECT_FALSE(Exists(WorkFile("zorkan-download.exe")));
  EXPECT_FALSE(Exists(WorkFile("temp.progress")));
  // Start Now has the keyboard focus on the finish page.
  Shell("DISPLAY=" + display_ + " xdotool windowfocus --sync " + MainWindow() + " key --clearmodifiers Return");
  EXPECT_EQ(WaitExit(stub_, 15), 0);
  stub_ = -1;
  EXPECT_FALSE(Exists(entry)) << "the desktop entry outlived the run";
  for (int i = 0; i < 300 && !Running("zorkan-notes"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(Running("zorkan-notes"));
  Shot("3-product");
  StopService();
  std::string service = ReadAll(dir_ + "/state/service.log");
  for (const char* event : {"Downloader_Start_Install", "Downloader_Installed", "Installed_Succeed"})
    EXPECT_NE(service.find(std::string("collector: ") + event), std::string::npos) << event << "\n" << service;
}

// The window as a screen reader sees it, from outside the program: a private session bus (as the
// stub's user) on which the accessibility bus is started on demand, and a client over AT-SPI that
// finds Install by role and name, reads the agreement box, clicks Install through its action and
// reads the progress bar of the download page.
TEST_F(EndToEnd, ScreenReaderFindsAndDrivesTheWindow) {
  int status = 0;
  Shell("/usr/bin/python3 -c 'import pyatspi' 2>/dev/null", &status);
  if (status != 0 || !OnPath("dbus-daemon") || access("/usr/libexec/at-spi-bus-launcher", X_OK) != 0)
    GTEST_SKIP() << "dbus-daemon, at-spi2-core or python3-pyatspi is missing (scripts/setup.sh installs them)";
  StartService(16 * 1024);  // slow enough that the download page stays a few seconds
  const std::string home = dir_ + "/home";
  const std::string run = home + "/run";
  mkdir(run.c_str(), 0700);
  chown(run.c_str(), kNobody, kNobody);
  {
    std::ofstream conf(dir_ + "/bus.conf");
    conf << "<busconfig><type>session</type><listen>unix:path=" << home << "/bus</listen>"
         << "<auth>EXTERNAL</auth><standard_session_servicedirs/>"
         << "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
         << "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
  }
  const std::vector<std::string> session = {"DISPLAY=" + display_, "HOME=" + home, "XDG_RUNTIME_DIR=" + run,
                                            "DBUS_SESSION_BUS_ADDRESS=unix:path=" + home + "/bus", "NO_AT_BRIDGE=0"};
  bus_ = Spawn({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "dbus-daemon", "--nofork",
                "--config-file=" + dir_ + "/bus.conf"},
               session, dir_ + "/bus.log");
  for (int i = 0; i < 100 && !Exists(home + "/bus"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(Exists(home + "/bus")) << ReadAll(dir_ + "/bus.log");
  StartStub(session);
  Shot("1-home");
  std::string env;
  for (const auto& e : session) env += " '" + e + "'";
  const std::string out =
      Shell("timeout 150 setpriv --reuid=65534 --regid=65534 --clear-groups env" + env +
                " /usr/bin/python3 '" ZK_SOURCE_DIR "/tests/e2e/a11y_client.py' zkstub 2>&1",
            &status);
  Shot("2-downloading");
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("install push button Install"), std::string::npos) << out;
  EXPECT_NE(out.find("agree I've read and agreed to Zorkan License Agreement checked"), std::string::npos) << out;
  EXPECT_NE(out.find("install-enabled yes"), std::string::npos) << out;
  EXPECT_NE(out.find("\npath " + dataHome_), std::string::npos) << out;  // the edit box's text
  EXPECT_NE(out.find("path-chars match"), std::string::npos) << out;
  EXPECT_NE(out.find("install-actions click"), std::string::npos) << out;
  EXPECT_NE(out.find("progress-range 0 100"), std::string::npos) << out;
  EXPECT_NE(out.find("\nprogress "), std::string::npos) << out;
  EXPECT_TRUE(WaitLog("UpdateWindowSate:kWindow_Downloading", 10)) << ReadAll(log_);
}

TEST_F(EndToEnd, FailedDownloadRetryThenIgnore) {
  StartService();
  StartStub();
  StopService();
  Click("btn_install");
  ASSERT_TRUE(WaitLog("HttpDownloadEnd：Failed", 60)) << ReadAll(log_);
  StartService();
  Answer("alt+r", "1-failed");
  ASSERT_TRUE(WaitLog("UpdateWindowSate:kWindow_Finish", 90)) << ReadAll(log_);
  EXPECT_TRUE(Exists(Installed("zorkan-notes")));
  const std::string entry = dataHome_ + "/applications/zkstub.desktop";
  EXPECT_TRUE(Exists(entry));
  kill(stub_, SIGTERM);
  EXPECT_EQ(WaitExit(stub_, 10), -SIGTERM);
  stub_ = -1;
  EXPECT_FALSE(Exists(entry)) << "a run ended by SIGTERM left its desktop entry";

  // Ignore: the browser gets the installer's address and the window goes back to the start.
  mainWindow_.clear();
  StartStub();
  StopService();
  Click("btn_install");
  ASSERT_TRUE(WaitLog("HttpDownloadEnd：Failed", 60)) << ReadAll(log_);
  Answer("alt+i", "2-failed");
  ASSERT_TRUE(WaitLog("UpdateWindowSate:kWindow_Init", 10, 2)) << ReadAll(log_);
  EXPECT_GE(Occurrences("/download/zorkan-notes-setup"), 1);
  Shot("3-home-again");
}

TEST_F(EndToEnd, CloseDuringDownloadNoResumesYesCleansUp) {
  StartService(16 * 1024);  // 16 KiB/s a connection: the download takes a few seconds
  StartStub();
  Click("btn_install");
  ASSERT_TRUE(WaitLog("UpdateWindowSate:kWindow_Downloading", 10));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // The download page has no close button of its own: close it as the desktop does.
  ASSERT_TRUE(RequestClose(display_, MainWindow()));
  Answer("alt+n", "1-close-question");
  ASSERT_TRUE(WaitLog("UpdateWindowSate:kWindow_Installing", 90)) << ReadAll(log_);
  // Closing while the installer works: Yes ends its helper process and removes its files.
  for (int i = 0; i < 300 && !Running("zorkan-download.tmp"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(Running("zorkan-download.tmp")) << ReadAll(log_);
  ASSERT_TRUE(RequestClose(display_, MainWindow()));
  Answer("alt+y", "2-close-installing");
  EXPECT_EQ(WaitExit(stub_, 15), 0);
  stub_ = -1;
  EXPECT_FALSE(Running("zorkan-download.tmp"));
  EXPECT_FALSE(Exists(WorkFile("zorkan-download.exe")));
  EXPECT_FALSE(Exists(WorkFile("temp.progress")));
  // The stopped download resumed from what it had: the server sent the file about once.
  StopService();
  std::string report = ReadAll(dir_ + "/state/report");
  long long size = 0, sent = 0;
  std::sscanf(report.c_str(), "installer_size %lld\ninstaller_bytes_sent %lld", &size, &sent);
  ASSERT_GT(size, 0) << report;
  EXPECT_LE(sent, size + 16 * 64 * 1024) << report;
}

// The download server's TLS side sends the installer's address over plain HTTP: the stub refuses
// to follow, the download fails as any failed download does, and the plain server is never asked.
TEST_F(EndToEnd, HttpsDownloadRedirectedToHttpFailsWithoutAPlainRequest) {
  StartService(0, {"--downgrade-download"});
  StartStub();
  Click("btn_install");
  ASSERT_TRUE(WaitLog("HttpDownloadEnd：Failed", 90)) << ReadAll(log_);
  EXPECT_GE(Occurrences("refusing the redirect from https://"), 1) << ReadAll(log_);
  Answer("alt+a", "1-failed");
  StopService();
  std::string report = ReadAll(dir_ + "/state/report");
  EXPECT_NE(report.find("installer_plain_requests 0\n"), std::string::npos) << report;
  EXPECT_NE(report.find("installer_bytes_sent 0\n"), std::string::npos) << report;
  EXPECT_FALSE(Exists(Installed("zorkan-notes")));
}

// An installer the demo signer signed that exits with 1: the failure page, and the collector never
// hears of a successful install.
TEST_F(EndToEnd, InstallerThatFailsGivesTheFailurePage) {
  const std::string pki = std::string(ZK_BINARY_DIR) + "/demo-pki";
  const std::string marker = dir_ + "/state/installer-ran";
  std::ofstream(dir_ + "/failing.src") << "#!/bin/sh\ntouch '" << marker << "'\nexit 1\n";
  int status = -1;
  Shell("'" + kBin + "/zksign' --cert '" + pki + "/signer.pem' --key '" + pki + "/signer.key' '" + dir_ +
            "/failing.src' '" + dir_ + "/failing-setup' 2>&1",
        &status);
  ASSERT_EQ(status, 0);
  chmod((dir_ + "/state").c_str(), 0777);  // the installer runs as the stub's user
  StartService(0, {"--installer", dir_ + "/failing-setup"});
  StartStub();
  Click("btn_install");
  ASSERT_TRUE(WaitLog("UpdateWindowSate:kWindow_InstallFailed", 90)) << ReadAll(log_);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Shot("1-failure-page");
  EXPECT_TRUE(Exists(marker));  // it did run
  EXPECT_EQ(Occurrences("UpdateWindowSate:kWindow_Finish"), 0);
  EXPECT_FALSE(Exists(WorkFile("zorkan-download.exe")));
  StopService();
  std::string service = ReadAll(dir_ + "/state/service.log");
  EXPECT_NE(service.find("collector: Downloader_Installed"), std::string::npos) << service;
  EXPECT_EQ(service.find("collector: Installed_Succeed"), std::string::npos) << service;
}

// An installer signed through a CA the system trusts but the stub does not pin: refused, never run,
// the failure page, no successful install reported.
TEST_F(EndToEnd, InstallerFromATrustedButUnpinnedSignerIsRefused) {
  const std::string pki = dir_ + "/other-pki";
  mkdir(pki.c_str(), 0700);
  int status = -1;
  Shell("cd '" + pki + "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key "
        "-out ca.pem -days 30 -subj '/CN=Somebody Else Ltd CA' -addext basicConstraints=critical,CA:TRUE "
        "-addext keyUsage=critical,keyCertSign,cRLSign 2>&1 && "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout signer.key -out signer.pem "
        "-days 30 -subj '/CN=Somebody Else Ltd' -CA ca.pem -CAkey ca.key "
        "-addext basicConstraints=critical,CA:FALSE -addext keyUsage=critical,digitalSignature "
        "-addext extendedKeyUsage=codeSigning 2>&1",
        &status);
  ASSERT_EQ(status, 0);
  const std::string marker = dir_ + "/state/installer-ran";
  std::ofstream(dir_ + "/other.src") << "#!/bin/sh\ntouch '" << marker << "'\nexit 0\n";
  Shell("'" + kBin + "/zksign' --cert '" + pki + "/signer.pem' --key '" + pki + "/signer.key' '" + dir_ +
            "/other.src' '" + dir_ + "/other-setup' 2>&1",
        &status);
  ASSERT_EQ(status, 0);
  chmod((dir_ + "/state").c_str(), 0777);
  // The other CA is trusted like the demo one (it is in the stub's trust bundle).
  StartService(0, {"--installer", dir_ + "/other-setup", "--trust-extra", pki + "/ca.pem"});
  ASSERT_NE(ReadAll(dir_ + "/state/trust.pem").find(ReadAll(pki + "/ca.pem")), std::string::npos);
  StartStub();
  Click("btn_install");
  ASSERT_TRUE(WaitLog("UpdateWindowSate:kWindow_InstallFailed", 90)) << ReadAll(log_);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Shot("1-failure-page");
  EXPECT_GE(Occurrences("not started: signature"), 1) << ReadAll(log_);
  EXPECT_FALSE(Exists(marker));
  EXPECT_FALSE(Exists(Installed("zorkan-notes")));
  StopService();
  std::string service = ReadAll(dir_ + "/state/service.log");
  EXPECT_EQ(service.find("collector: Installed_Succeed"), std::string::npos) << service;
}

TEST_F(EndToEnd, NotEnoughFreeSpace) {
  // The small file system lives in a mount namespace of this test process (and what it starts), so
  // the machine's own mount table never sees it, and it goes when the process ends.
  ASSERT_EQ(unshare(CLONE_NEWNS), 0) << std::strerror(errno);
  ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
  small_ = dir_ + "/small";
  mkdir(small_.c_str(), 0755);
  ASSERT_EQ(mount("tmpfs", small_.c_str(), "tmpfs", 0, "size=2m,mode=0777"), 0);
  dataHome_ = small_;
  // The installer announced is 8 MiB whatever the build type made of the demo installer, so the
  // space it asks for (three times its size) is far more than the 2 MiB there are. It is never
  // downloaded: the check comes first.
  const std::string big = dir_ + "/big-installer";
  { std::ofstream create(big, std::ios::binary); }
  ASSERT_EQ(truncate(big.c_str(), 8 << 20), 0);
  StartService(0, {"--installer", big});
  StartStub();
  Click("btn_install");
  ASSERT_TRUE(WaitLog("OnClickInstall：filesize", 30)) << ReadAll(log_);
  Answer("alt+o", "1-no-space");
  ASSERT_TRUE(WaitLog("UpdateWindowSate:kWindow_Init", 10, 2)) << ReadAll(log_);
  EXPECT_FALSE(Exists(WorkFile("zorkan-download.exe.tmp")));
  Shot("2-home-again");
}

// A download server that refuses HEAD (405 with an error page of its own length) behind a middlebox
// that answers some ranged requests with the whole file: the probe's length does not count, the
// download goes on with what works and ends with the right bytes (the signature verifies), and the
// product is installed without a question.
TEST_F(EndToEnd, InstallsThroughAHeadErrorAndARangeIgnoringMiddlebox) {
  StartService(0, {"--head-error", "405", "--ignore-range-every", "2"});
  StartStub();
  Click("btn_install");
  ASSERT_TRUE(WaitLog("UpdateWindowSate:kWindow_Downloading", 10));
  ASSERT_TRUE(WaitLog("UpdateWindowSate:kWindow_Finish", 120)) << ReadAll(log_);
  Shot("1-finish");
  EXPECT_GE(Occurrences("HEAD answered status 405"), 1) << ReadAll(log_);
  EXPECT_EQ(Occurrences("HttpDownloadEnd："), 1) << ReadAll(log_);  // Success, the only end
  EXPECT_TRUE(Exists(Installed("zorkan-notes")));
  EXPECT_TRUE(Windows().size() == 1u) << "a message box is open";
}

// A server whose GET body never ends (chunked, no length), while the 320 MiB file system of the
// stub's data fills: the stub says the download failed (no silent exit), the file system is never
// filled, and answering the failure removes the partial file. Once with a HEAD that names a size
// (the body without a length is refused at once) and once with a HEAD refused (no size is known at
// all, so the download is bounded by the free space).
TEST_F(EndToEnd, EndlessBodyFailsWithoutFillingTheDisk) {
  ASSERT_EQ(unshare(CLONE_NEWNS), 0) << std::strerror(errno);
  ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
  small_ = dir_ + "/small";
  mkdir(small_.c_str(), 0755);
  ASSERT_EQ(mount("tmpfs", small_.c_str(), "tmpfs", 0, "size=320m,mode=0777"), 0);
  dataHome_ = small_;
  const struct {
    const char* what;
    std::vector<std::string> service;
  } cases[] = {
      // Every ranged GET is answered 200 with the endless body, as by a server without ranges.
      {"head-refused", {"--head-error", "405", "--chunked", "--endless", "--ignore-range-every", "1"}},
      {"head-names-a-size", {"--chunked", "--endless", "--ignore-range-every", "1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StartService(0, c.service);
    mainWindow_.clear();
    StartStub();
    Click("btn_install");
    ASSERT_TRUE(WaitLog("HttpDownloadEnd：", 180)) << ReadAll(log_);
    // The failure is on screen while the partial file is still there: the file system kept room.
    struct statvfs fs {};
    ASSERT_EQ(statvfs(small_.c_str(), &fs), 0);
    const unsigned long long freeBytes = static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize;
    EXPECT_GT(freeBytes, 4ull << 20) << "the download filled the file system";
    EXPECT_EQ(ReadAll(log_).find("No space left on device"), std::string::npos) << ReadAll(log_);
    const bool noSpace = Occurrences("HttpDownloadEnd：no space") > 0;
    // Abort on the failure dialog, or OK on the space message (which returns to the home page).
    Answer(noSpace ? "alt+o" : "alt+a", std::string("1-failure-") + c.what);
    if (HasFatalFailure()) return;
    if (noSpace) {
      ASSERT_TRUE(WaitLog("UpdateWindowSate:kWindow_Init", 10, 2)) << ReadAll(log_);
    } else {
      EXPECT_EQ(WaitExit(stub_, 15), 0);
      stub_ = -1;
    }
    Stop(stub_);
    EXPECT_FALSE(Exists(WorkFile("zorkan-download.exe.tmp")));
    EXPECT_FALSE(Exists(WorkFile("zorkan-download.exe")));
    StopService();
  }
}

// The stub run as root through sudo for a desktop user (nobody), in a mount namespace of this test
// where /opt, /run and /etc/environment are the test's own: the install lands in root's /opt with a
// private work folder; of the environment, only what root's /etc/environment sets is taken (the trust
// store for the demo service), a module variable of the user's is dropped and named in the log; Start
// Now runs the product as the desktop user, never as root.
TEST_F(EndToEnd, RootForADesktopUser) {
  ASSERT_EQ(unshare(CLONE_NEWNS), 0) << std::strerror(errno);
  ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
  for (const char* folder : {"/opt", "/run"})
    ASSERT_EQ(mount("tmpfs", folder, "tmpfs", 0, "mode=0755"), 0) << folder << ": " << std::strerror(errno);
  const std::string trust = dir_ + "/state/trust.pem";
  const std::string environment = dir_ + "/environment";
  std::ofstream(environment) << "# root's own settings\nSSL_CERT_FILE=" << trust << "\n";
  ASSERT_EQ(mount(environment.c_str(), "/etc/environment", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  StartService();
  asRoot_ = true;
  StartStub({"SUDO_UID=65534", "SUDO_GID=65534", "SUDO_USER=nobody", "DO_NOT_TRACK=1",
             "GTK_MODULES=" + dir_ + "/home/libusers-module.so"});
  EXPECT_TRUE(WaitLog("environment variable GTK_MODULES ignored", 5)) << ReadAll(log_);
  EXPECT_EQ(Occurrences("environment variable SSL_CERT_FILE ignored"), 0) << ReadAll(log_);
  struct stat st {};
  ASSERT_EQ(stat("/opt/zorkan_down/zkstub", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  Click("btn_install");
  ASSERT_TRUE(WaitLog("UpdateWindowSate:kWindow_Finish", 90)) << ReadAll(log_);
  Shot("1-finish");
  EXPECT_EQ(ReadAll("/opt/Zorkan/Notes/domain"), "com_english");
  Shell("DISPLAY=" + display_ + " xdotool windowfocus --sync " + MainWindow() + " key --clearmodifiers Return");
  EXPECT_EQ(WaitExit(stub_, 15), 0);
  stub_ = -1;
  pid_t product = -1;
  for (int i = 0; i < 300 && product < 0; ++i) {
    for (pid_t pid : Descendants())
      if (ReadAll("/proc/" + std::to_string(pid) + "/comm") == "zorkan-notes\n") product = pid;
    if (product < 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_GT(product, 0) << "Start Now started nothing\n" << ReadAll(log_);
  const std::string status = ReadAll("/proc/" + std::to_string(product) + "/status");
  EXPECT_NE(status.find("\nUid:\t65534\t65534\t65534\t65534\n"), std::string::npos) << status;
}

TEST_F(EndToEnd, RunningProductIsEndedOnOk) {
  Shell("cp /bin/sleep '" + dir_ + "/bin/zorkan-notes'");
  pid_t product = Spawn({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", dir_ + "/bin/zorkan-notes", "600"},
                        {}, dir_ + "/product.out");
  for (int i = 0; i < 300 && !Running("zorkan-notes"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  StartService();
  StartStub();
  Click("btn_install");
  ASSERT_TRUE(WaitLog("StartInstallExe：FindProcess", 60)) << ReadAll(log_);
  Answer("alt+o", "1-product-running");
  EXPECT_NE(WaitExit(product, 10), -1000);  // ended by the stub
  ASSERT_TRUE(WaitLog("UpdateWindowSate:kWindow_Finish", 90)) << ReadAll(log_) << ReadAll(dir_ + "/stub.out");
  Shot("2-finish");
}

}  // namespace
}  // namespace zk::test
