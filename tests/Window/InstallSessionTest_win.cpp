// The installer stage on Windows with the system's own services: the downloaded file is the signed
// Windows demo installer. Its signature is checked as the program checks it (WinVerifyTrust, the chain
// to the demo code-signing CA, made a trusted root of the test's Wine prefix, and the signer pins),
// the verified copy runs in a job of its own with the command line the stub writes, the product is
// installed below the folder the user chose, and the finish page follows. When another key is pinned
// the installer never runs: the failure page names the untrusted installer.
#include <filesystem>

#include "FrameFixture.h"
#include "support/RemoteHost.h"
#include "system/ProcessServices.h"
#include "system/SignerPins.h"

namespace zk::test {
namespace {

namespace fs = std::filesystem;

class InstallerStageOnWindows : public FrameTest {
 protected:
  static void SetUpTestSuite() { trusted_ = TrustCaBundle(ZK_BINARY_DIR "/demo-pki-windows/ca.pem"); }
  void SetUp() override {
    ASSERT_TRUE(trusted_) << "the demo code-signing CA could not be made a trusted root";
    FrameTest::SetUp();
  }

  // The window with the real signature check, installer run and process services; the download
  // "fetches" the signed demo installer.
  CDuiFrameWnd::Options InstallerOptions() {
    CDuiFrameWnd::Options o = RealThreads(MakeOptions());
    InstallServices real = InstallServices::Default();
    o.services.runInstallerSilently = real.runInstallerSilently;
    o.services.findProcessByName = real.findProcessByName;
    o.services.killProcess = real.killProcess;
    o.services.httpDownloadFile = [](const DownloadRequest& r, DownloadCallback cb, void*) {
      std::error_code ec;
      fs::copy_file(fs::u8path(ZK_BIN_DIR "/zorkan-notes-setup.exe"), fs::path(r.filePath),
                    fs::copy_options::overwrite_existing, ec);
      cb(kDownloadBegin, 0, 0, r.context);
      cb(kDownloadProgress, 100, 0, r.context);
      cb(kDownloadEnd, ec ? kDownloadFailed : kDownloadOk, 0, r.context);
      return !ec;
    };
    return o;
  }

  static bool trusted_;
};
bool InstallerStageOnWindows::trusted_ = false;

SignerPins PinsFrom(const std::string& text) {
  SignerPins pins;
  std::string error;
  EXPECT_TRUE(SignerPins::Parse(text, pins, error)) << error;
  return pins;
}

TEST_F(InstallerStageOnWindows, TheSignedInstallerRunsOnlyWhenItsSignerIsPinned) {
  struct Case {
    const char* what;
    std::string pins;
    int state;
    const wchar_t* failure;  // the failure page's text; null: none
  } const cases[] = {
      {"the demo CA pinned", ReadAll(ZK_BINARY_DIR "/demo-pki-windows/ca.pin"), kWindow_Finish, nullptr},
      {"another key pinned", std::string(64, 'a') + "\n", kWindow_InstallFailed, L"STR_INSTALLER_UNTRUSTED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    world_ = World();
    OverrideInstallerSignerPins(PinsFrom(c.pins));
    const std::string folder = dir_ + "\\" + (c.failure ? "refused" : "chosen") + "\\";
    Open(InstallerOptions());
    ChoosePath(folder);
    Click("btn_install");
    // The end of either stage: the failure page comes last on failure; the product's page opens
    // last on success.
    ASSERT_TRUE(PumpUntil([&] {
      std::lock_guard<std::mutex> lock(WorldLock());
      return window_->Session().WindowState() == kWindow_InstallFailed || !world_.opened.empty();
    }, 180));
    EXPECT_EQ(window_->Session().WindowState(), c.state);
    const fs::path product = fs::u8path(folder) / "Zorkan" / "Notes" / WideToUtf8(kProductProgram);
    EXPECT_EQ(fs::exists(product), c.failure == nullptr) << product.u8string();
    // The folder the stub made for the product holds its domain file either way.
    EXPECT_EQ(ReadAll(folder + "Zorkan\\Notes\\domain"), "com_english");
    if (c.failure) {
      EXPECT_EQ(C("label_failed")->GetTextW(), window_->Language().GetText(c.failure));
      EXPECT_FALSE(world_.Called("ga succeed"));
    } else {
      EXPECT_TRUE(C("btn_start")->IsVisible());
      EXPECT_EQ(world_.opened.back(), window_->Language().GetInstalledUrl());
      EXPECT_TRUE(PumpUntil([&] { return world_.Called("ga succeed"); }));
    }
    // The downloaded installer and the progress file are gone, and no helper is left running.
    EXPECT_FALSE(fs::exists(fs::path(window_->Session().InstallerFile())));
    ProcessId helper = 0;
    EXPECT_FALSE(FindProcessByName(L"zorkan-download.tmp", helper));
    host_.reset();
    window_.reset();
    workers_.JoinAll();
  }
}

}  // namespace
}  // namespace zk::test
