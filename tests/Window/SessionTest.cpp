// The install session driven through the window: Install, the preparation, the download reports,
// the failure dialog, the close policy, the installer stage and the finish page.
#include <sys/stat.h>

#include <filesystem>

#include "FrameFixture.h"

namespace zk::test {
namespace {

using ui::MsgButtons;
using ui::MsgResult;

bool Exists(const std::wstring& path) {
  struct stat st;
  return stat(WideToUtf8(path).c_str(), &st) == 0;
}

void Touch(const std::wstring& path) { std::ofstream(WideToUtf8(path)) << "x"; }

TEST_F(FrameTest, CompleteInstall) {
  Open();
  ChoosePath(installFolder_);
  Click("btn_install");
  // Feed, preparation (size, space, stale files, download) and the first analytics report.
  EXPECT_TRUE(world_.Called("feed"));
  EXPECT_TRUE(world_.Called("size"));
  EXPECT_TRUE(world_.Called("judge"));
  EXPECT_TRUE(world_.Called("ga 0"));
  EXPECT_TRUE(world_.Called("ga 1"));
  EXPECT_TRUE(world_.Called("installer"));
  EXPECT_TRUE(world_.Called("ga succeed"));
  EXPECT_EQ(window_->Session().WindowState(), kWindow_Finish);
  EXPECT_EQ(window_->InstallPath(), Utf8ToWide(installFolder_));
  // The install folder with its domain file.
  EXPECT_EQ(ReadAll(installFolder_ + "Zorkan/Notes/domain"), "com_english");
  // The finish page.
  EXPECT_EQ(C("switch")->CurSel(), 0);
  EXPECT_TRUE(C("btn_start")->IsVisible());
  EXPECT_FALSE(C("btn_install")->IsVisible());
  EXPECT_FALSE(C("customLayout")->IsVisible());
  EXPECT_FALSE(C("lineLayout")->IsVisible());
  EXPECT_FALSE(host_->HasTimer(kTimerInstallProgress));
  ASSERT_FALSE(world_.opened.empty());
  EXPECT_EQ(world_.opened.back(), window_->Language().GetInstalledUrl());
  // Start Now launches the product elevated (the package says STR_RUN_AS_ADMIN 1) and closes without asking.
  Click("btn_start");
  EXPECT_EQ(world_.launched, Utf8ToWide(installFolder_) + L"Zorkan/Notes/" + kProductProgram);
  EXPECT_TRUE(world_.launchedElevated);
  EXPECT_TRUE(host_->Destroyed());
  EXPECT_TRUE(host_->MessageBoxes().empty());
}

// An install folder named in other scripts than Latin (a user's name, a translated "Programs"): the
// product folder and its domain file are made there, under that name, and Start Now is given it.
TEST_F(FrameTest, InstallFolderNamedInOtherScripts) {
  const std::string folder = dir_ + "/J\u00f6rg \u7a0b\u5e8f \u0645\u062c\u0644\u062f/";
  Open();
  ChoosePath(folder);
  Click("btn_install");
  ASSERT_EQ(window_->Session().WindowState(), kWindow_Finish);
  std::ifstream domain(std::filesystem::u8path(folder + "Zorkan/Notes/domain"), std::ios::binary);
  std::string token((std::istreambuf_iterator<char>(domain)), std::istreambuf_iterator<char>());
  EXPECT_EQ(token, "com_english");
  Click("btn_start");
  EXPECT_EQ(world_.launched, Utf8ToWide(folder) + L"Zorkan/Notes/" + kProductProgram);
}

TEST_F(FrameTest, InvalidPathShowsTheTipAndStartsNothing) {
  Open();
  ChoosePath(dir_ + "/missing/child");
  Click("btn_install");
  EXPECT_EQ(window_->Session().WindowState(), kWindow_Init);
  EXPECT_TRUE(C("label_tip")->IsVisible());
  EXPECT_EQ(C("label_tip")->GetTextW(), window_->Language().GetText(L"STR_PATH_INVALID"));
  EXPECT_TRUE(C("chk_fold")->IsSelected());
  EXPECT_FALSE(world_.Called("feed"));
  EXPECT_FALSE(world_.Called("download"));
}

TEST_F(FrameTest, NotEnoughSpaceAsksAndReturnsHome) {
  world_.remoteSize = 100 << 20;
  world_.freeMB = 250;
  Open();
  ChoosePath(installFolder_);
  host_->QueueMessageBoxAnswer(MsgResult::kOk);
  Click("btn_install");
  ASSERT_EQ(host_->MessageBoxes().size(), 1u);
  const auto& box = host_->MessageBoxes()[0];
  EXPECT_EQ(box.buttons, MsgButtons::kOk);
  EXPECT_NE(box.text.find(" 300 "), std::string::npos) << box.text;
  EXPECT_EQ(window_->Session().WindowState(), kWindow_Init);
  EXPECT_EQ(C("switch")->CurSel(), 0);
  EXPECT_EQ(C("label_progress")->GetText(), "0 %");
  EXPECT_FALSE(world_.Called("download"));
}

TEST_F(FrameTest, DiskFullDuringTheDownloadShowsTheSpaceNeededAndReturnsHome) {
  world_.remoteSize = 100 << 20;
  world_.noSpaceFileSize = 200 << 20;  // the server's real size, larger than the probe said
  world_.downloads.push_back({{0, 0}, {3, 40}, {4, -4}});
  Open();
  ChoosePath(installFolder_);
  Touch(window_->Session().InstallerFile() + L".tmp");
  host_->QueueMessageBoxAnswer(MsgResult::kOk);
  Click("btn_install");
  ASSERT_EQ(world_.expectedSizes.size(), 1u);
  EXPECT_EQ(world_.expectedSizes[0], 100 << 20) << "the download checks the size the probe reported";
  EXPECT_FALSE(Exists(window_->Session().InstallerFile() + L".tmp")) << "the partial file keeps the disk full";
  ASSERT_EQ(host_->MessageBoxes().size(), 1u);
  const auto& box = host_->MessageBoxes()[0];
  EXPECT_EQ(box.buttons, MsgButtons::kOk) << "no Retry: it cannot help a full disk";
  EXPECT_EQ(Utf8ToWide(box.text).rfind(window_->Language().GetText(L"STR_STORAGE"), 0), 0u) << box.text;
  EXPECT_NE(box.text.find(" 600 "), std::string::npos) << box.text;
  EXPECT_EQ(window_->Session().WindowState(), kWindow_Init);
  EXPECT_EQ(C("label_progress")->GetText(), "0 %");
  EXPECT_EQ(world_.Count("download"), 1);
}

// A full disk while neither the probe nor the server named a size (an endless body): the partial
// file is removed at once, and the failure dialog says the download failed (a space message could
// name no figure).
TEST_F(FrameTest, DiskFullWithNoSizeKnownAsksAboutTheFailure) {
  world_.remoteSize = 0;
  world_.noSpaceFileSize = -1;
  world_.downloads.push_back({{0, 0}, {4, -4}});
  Open();
  ChoosePath(installFolder_);
  const std::wstring installer = window_->Session().InstallerFile();
  Touch(installer + L".tmp");
  host_->QueueMessageBoxAnswer(MsgResult::kAbort);
  Click("btn_install");
  ASSERT_EQ(host_->MessageBoxes().size(), 1u);
  EXPECT_EQ(host_->MessageBoxes()[0].buttons, MsgButtons::kAbortRetryIgnore);
  EXPECT_TRUE(host_->Destroyed());
  EXPECT_FALSE(Exists(installer + L".tmp"));
}

TEST_F(FrameTest, FreeSpaceUnknownStopsSilently) {
  world_.freeKnown = false;
  Open();
  ChoosePath(installFolder_);
  Click("btn_install");
  EXPECT_EQ(window_->Session().WindowState(), kWindow_Downloading);
  EXPECT_FALSE(world_.Called("download"));
  EXPECT_TRUE(host_->MessageBoxes().empty());
}

TEST_F(FrameTest, RedirectReplacesTheDownloadAddress) {
  world_.redirect = L"https://127.0.6.9/elsewhere/setup";
  Open();
  // The shipped package has no STR_DOWN_URLEX, so the probe is not even asked.
  ChoosePath(installFolder_);
  Click("btn_install");
  EXPECT_FALSE(world_.Called("redirect"));
  ASSERT_FALSE(world_.downloadUrls.empty());
  EXPECT_EQ(world_.downloadUrls[0], window_->Language().GetDownloadUrl());
}

TEST_F(FrameTest, DownloadProgressFillsNinetyPercent) {
  world_.downloads.push_back({{0, 0}, {3, 50}});  // still running
  Open();
  ChoosePath(installFolder_);
  Click("btn_install");
  EXPECT_EQ(C("progress_download")->Value(), 45);
  EXPECT_EQ(C("label_progress")->GetText(), "45 %");
  EXPECT_EQ(window_->Session().WindowState(), kWindow_Downloading);  // -5: stopped, nothing more happens
}

// What each end code and each answer of the failure dialog leads to. Every end but success and a
// stop the window asked for is a failure the user is asked about: -2 (the file is incomplete) and a
// stop nobody asked for too. Abort and Ignore remove the partial download; Retry asks the size again
// and keeps it for the engine to resume from.
TEST_F(FrameTest, DownloadEndCodesAndFailureAnswers) {
  struct Case {
    const char* what;
    int code;
    MsgResult answer;
    int state;          // window state afterwards; -1: the window closed
    int downloads;      // download attempts made
    bool openedInstaller;
    bool partialKept;   // the partial download's ".tmp" and ".cfg"
  } cases[] = {
      {"complete", 0, MsgResult::kNone, kWindow_Finish, 1, false, true},
      {"failed, abort", -4, MsgResult::kAbort, -1, 1, false, false},
      {"failed, retry", -4, MsgResult::kRetry, kWindow_Finish, 2, false, true},
      {"failed, ignore", -4, MsgResult::kIgnore, kWindow_Init, 1, true, false},
      {"incomplete, abort", -2, MsgResult::kAbort, -1, 1, false, false},
      {"incomplete, retry", -2, MsgResult::kRetry, kWindow_Finish, 2, false, true},
      {"incomplete, ignore", -2, MsgResult::kIgnore, kWindow_Init, 1, true, false},
      {"stopped unasked, abort", -5, MsgResult::kAbort, -1, 1, false, false},
      {"stopped unasked, retry", -5, MsgResult::kRetry, kWindow_Finish, 2, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    world_ = World();
    world_.downloads.push_back({{0, 0}, {4, c.code}});
    Open();
    ChoosePath(installFolder_);
    const std::wstring installer = window_->Session().InstallerFile();
    Touch(installer);
    Touch(installer + L".tmp");
    Touch(installer + L".cfg");
    if (c.answer != MsgResult::kNone) host_->QueueMessageBoxAnswer(c.answer);
    Click("btn_install");
    if (c.state < 0) {
      EXPECT_TRUE(host_->Destroyed());
      EXPECT_FALSE(Exists(installer));
    } else {
      EXPECT_FALSE(host_->Destroyed());
      EXPECT_EQ(window_->Session().WindowState(), c.state);
    }
    EXPECT_EQ(world_.Count("download"), c.downloads);
    EXPECT_EQ(world_.Count("size"), c.downloads) << "every attempt asks the size first";
    EXPECT_EQ(Exists(installer + L".tmp"), c.partialKept);
    EXPECT_EQ(Exists(installer + L".cfg"), c.partialKept);
    if (c.code != 0) {
      ASSERT_EQ(host_->MessageBoxes().size(), 1u);
      EXPECT_EQ(host_->MessageBoxes()[0].buttons, MsgButtons::kAbortRetryIgnore);
      std::wstring expected = window_->Language().GetText(L"STR_NETWORK_ERROR") + L"\n\n" +
                              window_->Language().GetText(L"STR_OPERATE_TIP");
      EXPECT_EQ(Utf8ToWide(host_->MessageBoxes()[0].text), expected);
    } else {
      EXPECT_TRUE(host_->MessageBoxes().empty());
    }
    bool opened = false;
    for (const auto& u : world_.opened) opened |= u == window_->Session().DownloadUrl();
    EXPECT_EQ(opened, c.openedInstaller);
    host_.reset();
    window_.reset();
  }
}

// The size probe is advisory: an error page's answer counts as no size (the stand-in probe then
// says 0), and a server that sends another size than the probe said is downloaded with that size
// once the free space allows it, without a question; only a size that does not fit stops it.
TEST_F(FrameTest, TheServersSizeWinsOverTheProbe) {
  struct Case {
    const char* what;
    int32_t probe;       // bytes the probe reports (0: none)
    int64_t server;      // bytes the server sends (0: the probe's)
    std::uint32_t freeMB;
    std::vector<int64_t> expected;  // what each download attempt was told to expect
    int state;
    const char* spaceAsked;         // the out-of-space message's figure; null: no message
  } cases[] = {
      {"probe and server agree", 10 << 20, 0, 100000, {10 << 20}, kWindow_Finish, nullptr},
      {"no size from the probe", 0, 12 << 20, 100000, {0}, kWindow_Finish, nullptr},
      {"the server's size differs", 10 << 20, 12 << 20, 100000, {10 << 20, 12 << 20}, kWindow_Finish, nullptr},
      {"the server's size does not fit", 10 << 20, 40 << 20, 100, {10 << 20}, kWindow_Init, " 120 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    world_ = World();
    world_.remoteSize = c.probe;
    world_.serverSize = c.server;
    world_.freeMB = c.freeMB;
    Open();
    ChoosePath(installFolder_);
    if (c.spaceAsked) host_->QueueMessageBoxAnswer(MsgResult::kOk);
    Click("btn_install");
    EXPECT_EQ(world_.expectedSizes, c.expected);
    EXPECT_EQ(window_->Session().WindowState(), c.state);
    if (c.spaceAsked) {
      ASSERT_EQ(host_->MessageBoxes().size(), 1u);
      EXPECT_EQ(host_->MessageBoxes()[0].buttons, MsgButtons::kOk);
      EXPECT_NE(host_->MessageBoxes()[0].text.find(c.spaceAsked), std::string::npos) << host_->MessageBoxes()[0].text;
    } else {
      EXPECT_TRUE(host_->MessageBoxes().empty());
    }
    host_.reset();
    window_.reset();
  }
}

TEST_F(FrameTest, ClosePolicy) {
  struct Case {
    const char* what;
    int page;                // 0 home, 1 download
    MsgResult answer;
    bool closed;
    bool stopped;
    int restarts;
  } cases[] = {
      {"home, no", 0, MsgResult::kNo, false, false, 0},
      {"home, yes", 0, MsgResult::kYes, true, false, 0},
      {"download, no resumes", 1, MsgResult::kNo, false, true, 1},
      {"download, yes", 1, MsgResult::kYes, true, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    world_ = World();
    // A download that keeps running: it never reports its end.
    world_.downloads.push_back({{0, 0}, {3, 10}});
    world_.downloads.push_back({{0, 0}, {3, 20}});
    world_.helperRunning = true;
    Open();
    ChoosePath(installFolder_);
    if (c.page == 1) Click("btn_install");
    Touch(window_->Session().InstallerFile());
    Touch(window_->Session().ProgressFile());
    host_->QueueMessageBoxAnswer(c.answer);
    window_->Close(kCloseButtonParam);
    Settle();
    ASSERT_EQ(host_->MessageBoxes().size(), 1u);
    std::wstring tip = window_->Language().GetText(c.page == 1 ? L"STR_CLOSE_TIP2" : L"STR_CLOSE_TIP1");
    EXPECT_EQ(Utf8ToWide(host_->MessageBoxes()[0].text), tip);
    EXPECT_EQ(host_->MessageBoxes()[0].buttons, MsgButtons::kYesNo);
    EXPECT_EQ(host_->Destroyed(), c.closed);
    EXPECT_EQ(world_.Called("stop"), c.stopped);
    EXPECT_EQ(world_.Count("download"), c.page == 1 ? 1 + c.restarts : 0);
    // Yes removes the installer's files and ends its helper process; No leaves them.
    EXPECT_EQ(Exists(window_->Session().InstallerFile()), !c.closed);
    EXPECT_EQ(Exists(window_->Session().ProgressFile()), !c.closed);
    EXPECT_EQ(world_.Called("kill 77"), c.closed);
    host_.reset();
    window_.reset();
  }
}

TEST_F(FrameTest, ClosingAfterTheFinishAsksNothing) {
  Open();
  ChoosePath(installFolder_);
  Click("btn_install");
  ASSERT_EQ(window_->Session().WindowState(), kWindow_Finish);
  window_->Close(kCloseButtonParam);
  host_->RunPending();
  EXPECT_TRUE(host_->MessageBoxes().empty());
  EXPECT_TRUE(host_->Destroyed());
}

TEST_F(FrameTest, SecondStartOfTheSameDownloadIsRefused) {
  world_.downloads.push_back({{0, 0}, {3, 10}});  // keeps running
  Open();
  ChoosePath(installFolder_);
  Click("btn_install");
  ASSERT_TRUE(window_->Session().DownloadRunning());
  EXPECT_FALSE(window_->Session().StartDownload(window_->Session().DownloadUrl(), window_->Session().InstallerFile()));
  EXPECT_EQ(world_.Count("download"), 1);
}

TEST_F(FrameTest, RunningProductQuestion) {
  struct Case {
    MsgResult answer;
    bool installed;
  } cases[] = {{MsgResult::kOk, true}, {MsgResult::kCancel, false}};
  for (const auto& c : cases) {
    world_ = World();
    world_.productRunning = true;
    Open();
    ChoosePath(installFolder_);
    host_->QueueMessageBoxAnswer(c.answer);
    Click("btn_install");
    ASSERT_EQ(host_->MessageBoxes().size(), 1u);
    EXPECT_EQ(Utf8ToWide(host_->MessageBoxes()[0].text), window_->Language().GetText(L"STR_SOFT_RUN"));
    EXPECT_EQ(host_->MessageBoxes()[0].buttons, MsgButtons::kOkCancel);
    EXPECT_EQ(world_.Called("kill 4242"), c.installed);
    EXPECT_EQ(world_.Called("installer"), c.installed);
    EXPECT_EQ(host_->Destroyed(), !c.installed);
    host_.reset();
    window_.reset();
  }
}

TEST_F(FrameTest, InstallerProgressFile) {
  // The installer runs until the test ends: the stage stays at the progress poll.
  gates_.emplace_back();
  Gate& installer = gates_.back();
  Open([&] {
    auto o = RealThreads(MakeOptions());
    o.services.runInstallerSilently = [&installer](const std::wstring&, const std::wstring&, const std::wstring&) {
      installer.Wait();
      return InstallerOutcome::kSucceeded;
    };
    return o;
  }());
  ChoosePath(installFolder_);
  Click("btn_install");
  ASSERT_TRUE(PumpUntil([&] {
    return window_->Session().WindowState() == kWindow_Installing && host_->HasTimer(kTimerInstallProgress) &&
           C("progress_download")->Value() == 90;
  }));
  EXPECT_EQ(host_->TimerPeriod(kTimerInstallProgress), 1500u);
  std::ofstream(WideToUtf8(window_->Session().ProgressFile())) << "45";
  host_->FireTimer(kTimerInstallProgress);
  EXPECT_EQ(C("progress_download")->Value(), 94);
  EXPECT_EQ(C("label_progress")->GetText(), "94 %");
}

// An installer that does not succeed: the failure page names what went wrong, nothing reports a
// success, and its two choices lead on.
TEST_F(FrameTest, InstallerFailureShowsTheFailurePage) {
  struct Case {
    const char* what;
    InstallerOutcome outcome;
    const wchar_t* text;
  } cases[] = {
      {"exit status", InstallerOutcome::kFailed, L"STR_INSTALL_FAILED"},
      {"signature", InstallerOutcome::kNotTrusted, L"STR_INSTALLER_UNTRUSTED"},
      {"cannot start", InstallerOutcome::kNotStarted, L"STR_INSTALLER_NOT_STARTED"},
  };
  for (const auto& c : cases) {
    for (const char* choice : {"btn_retry_install", "btn_download_manual"}) {
      SCOPED_TRACE(std::string(c.what) + ", " + choice);
      world_ = World();
      world_.installerOutcome = c.outcome;
      world_.helperRunning = true;
      Open();
      ChoosePath(installFolder_);
      Click("btn_install");
      InstallSession& session = window_->Session();
      ASSERT_EQ(session.WindowState(), kWindow_InstallFailed);
      EXPECT_TRUE(world_.Called("installer"));
      EXPECT_FALSE(world_.Called("ga succeed"));
      EXPECT_TRUE(world_.Called("kill 77"));  // the installer's helper is ended
      EXPECT_EQ(C("switch")->CurSel(), 2);
      EXPECT_EQ(C("label_failed")->GetTextW(), window_->Language().GetText(c.text));
      EXPECT_FALSE(C("label_failed")->GetText().empty());
      EXPECT_EQ(C("btn_retry_install")->GetTextW(), window_->Language().GetText(L"STR_RETRY_INSTALL"));
      EXPECT_EQ(window_->Focused(), C("btn_retry_install"));
      EXPECT_FALSE(host_->HasTimer(kTimerInstallProgress));
      EXPECT_FALSE(C("btn_start")->IsVisible());
      EXPECT_TRUE(host_->MessageBoxes().empty());
      world_.installerOutcome = InstallerOutcome::kSucceeded;
      Click(choice);
      if (std::string(choice) == "btn_retry_install") {
        // The size asked again (the server may hold a new installer), a new download, then the
        // installer again, which now succeeds.
        EXPECT_EQ(world_.Count("size"), 2);
        EXPECT_EQ(world_.Count("download"), 2);
        EXPECT_EQ(world_.Count("installer"), 2);
        EXPECT_EQ(session.WindowState(), kWindow_Finish);
        EXPECT_TRUE(world_.Called("ga succeed"));
      } else {
        EXPECT_EQ(world_.Count("download"), 1);
        ASSERT_FALSE(world_.opened.empty());
        EXPECT_EQ(world_.opened.back(), session.DownloadUrl());
        EXPECT_EQ(session.WindowState(), kWindow_Init);
        EXPECT_EQ(C("switch")->CurSel(), 0);
        EXPECT_FALSE(world_.Called("ga succeed"));
      }
      host_.reset();
      window_.reset();
    }
  }
}

// An installer that fails at once, on a thread that gets there before the download thread goes
// on: the failure page is left without the progress poll (which the installer thread stopped, so
// it must have been started before that thread).
TEST_F(FrameTest, InstallerFailingAtOnceLeavesNoProgressPoll) {
  world_.installerOutcome = InstallerOutcome::kFailed;
  CDuiFrameWnd::Options o = MakeOptions();
  World* w = &world_;
  // Workers started once the download ran (the installer thread) run at once, before their starter
  // returns; the others as usual, after the step that started them.
  o.services.startThread = [w](std::function<void()> work) {
    if (w->Called("download")) work();
    else w->workers.push_back(std::move(work));
  };
  Open(std::move(o));
  ChoosePath(installFolder_);
  Click("btn_install");
  EXPECT_TRUE(world_.Called("installer"));
  EXPECT_EQ(window_->Session().WindowState(), kWindow_InstallFailed);
  EXPECT_EQ(C("switch")->CurSel(), 2);
  EXPECT_FALSE(host_->HasTimer(kTimerInstallProgress)) << "the progress poll runs on the failure page";
}

TEST_F(FrameTest, CloseOnTheFailurePageAsks) {
  world_.installerOutcome = InstallerOutcome::kFailed;
  Open();
  ChoosePath(installFolder_);
  Click("btn_install");
  ASSERT_EQ(window_->Session().WindowState(), kWindow_InstallFailed);
  host_->QueueMessageBoxAnswer(MsgResult::kYes);
  window_->Close(kCloseButtonParam);
  host_->RunPending();
  ASSERT_EQ(host_->MessageBoxes().size(), 1u);
  EXPECT_EQ(Utf8ToWide(host_->MessageBoxes()[0].text), window_->Language().GetText(L"STR_CLOSE_TIP1"));
  EXPECT_TRUE(host_->Destroyed());
}

}  // namespace
}  // namespace zk::test
