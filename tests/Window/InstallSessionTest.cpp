// The install session on real worker threads: through its own interface with a recording view
// (the test thread is the window thread and runs the calls the workers post), and through the window
// when the window goes away while workers run.
#include <sys/stat.h>

#include <atomic>
#include <set>

#include "BuildSettings.h"
#include "common/GA.h"
#include "common/WorkEnvironment.h"
#include "FrameFixture.h"
#include "tool/http/WinHttp.h"
#include "tool/RawServer.h"

namespace zk::test {
namespace {

using ui::MsgButtons;
using ui::MsgIcon;
using ui::MsgResult;

// The view as the session sees it; answers come from `answer`, which runs on the window thread and
// may drive the session further, as the user can while a modal box is open.
class RecordingView : public InstallView {
 public:
  std::function<MsgResult(const std::wstring& text)> answer;
  std::vector<std::wstring> questions;
  int page = 0;
  int closes = 0;
  bool finish = false;

  bool HasPages() const override { return true; }
  int CurrentPage() const override { return page; }
  void ShowStatePage(int state) override { page = state == kWindow_Downloading ? 1 : 0; }
  void ShowFinishControls() override { finish = true; }
  bool StartButtonShown() const override { return finish; }
  void ShowFailure(const std::wstring&) override {}
  void SetProgress(int) override {}
  void ShowPathTip(const std::wstring&) override {}
  MsgResult Ask(const std::wstring& text, MsgButtons, MsgIcon) override {
    questions.push_back(text);
    return answer ? answer(text) : MsgResult::kNone;
  }
  void SetTaskbarState(int) override {}
  void StartTimer(int, unsigned) override {}
  void StopTimer(int) override {}
  void CloseWithoutQuestion() override { ++closes; }
};

// A download engine stand-in with the real one's stop rule: a stop reaches the most recent download.
// Each download plays the next script entry: kFail ends at once with -4; kDone ends at once with the
// file downloaded; kRun runs until stopped (then ends with -5).
class Engine {
 public:
  enum Script { kRun, kFail, kDone };

  void Install(InstallServices& s, World& world, std::deque<Script> scripts) {
    scripts_ = std::move(scripts);
    World* w = &world;
    s.httpDownloadFile = [this, w](const DownloadRequest& r, DownloadCallback cb, void*) {
      w->Record("download");
      {
        std::lock_guard<std::mutex> lock(WorldLock());
        w->downloadUrls.push_back(r.url);
      }
      Script script = kRun;
      int id = 0;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (!scripts_.empty()) {
          script = scripts_.front();
          scripts_.pop_front();
        }
        id = current_ = ++started_;
        if (script == kRun) live_.insert(id);
      }
      cb(kDownloadBegin, 0, 0, r.context);
      if (script == kFail) {
        cb(kDownloadEnd, kDownloadFailed, 0, r.context);
        return false;
      }
      if (script == kDone) {
        cb(kDownloadProgress, 100, 0, r.context);
        cb(kDownloadEnd, kDownloadOk, 0, r.context);
        return true;
      }
      cb(kDownloadProgress, 10, 0, r.context);
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return live_.count(id) == 0; });
      }
      cb(kDownloadEnd, kDownloadStopped, 0, r.context);
      return false;
    };
    s.stopHttpDownload = [this, w] {
      w->Record("stop");
      {
        std::lock_guard<std::mutex> lock(mu_);
        live_.erase(current_);
      }
      cv_.notify_all();
    };
  }
  // Downloads running and not stopped.
  int Live() const {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<int>(live_.size());
  }
  // Ends every download (the test's end).
  void StopAll() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      live_.clear();
    }
    cv_.notify_all();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Script> scripts_;
  std::set<int> live_;
  int started_ = 0;
  int current_ = 0;
};

// A session on the recording view, with real worker threads and the shipped configuration package.
class SessionTest : public FrameTest {
 protected:
  void TearDown() override {
    engine_.StopAll();
    if (link_) link_->Cut();
    FrameTest::TearDown();
    session_.reset();
  }

  void Start(std::deque<Engine::Script> scripts, std::function<void(InstallServices&)> adjust = nullptr) {
    auto language = std::make_shared<LanguageManager>();
    std::wstring work = Utf8ToWide(dir_ + "/work/");
    PrepareWorkEnvironment(work, block_, *language);
    if (!probeSource_.empty()) {
      // A package that configures the redirect probe: its address joins the [URL] section.
      const std::string ini = WideToUtf8(language->GetFolder() + language->GetLanguageName() + L"/UrlInfo.ini");
      const std::string bytes = ReadAll(ini) + WideToUtf16Le(L"STR_DOWN_URLEX=" + probeSource_ + L"\r\n");
      std::ofstream(ini, std::ios::binary | std::ios::trunc) << bytes;
      language->LoadUrlInfo();
      ASSERT_FALSE(language->GetDownloadUrlEx().empty());
    }
    language->SetCustom(L"com_english");
    InstallSession::Setup setup;
    setup.language = language;
    setup.services = RealThreads(MakeOptions()).services;
    engine_.Install(setup.services, world_, std::move(scripts));
    if (adjust) adjust(setup.services);
    setup.workDir = work;
    setup.installPath = Utf8ToWide(installFolder_);
    const std::thread::id windowThread = std::this_thread::get_id();
    link_ = ViewLink::Create(
        view_,
        [this](std::function<void()> fn) {
          std::lock_guard<std::mutex> lock(postedMu_);
          posted_.push_back(std::move(fn));
        },
        [windowThread] { return std::this_thread::get_id() == windowThread; });
    session_ = InstallSession::Create(std::move(setup), link_);
    session_->SetDownloadUrl(language->GetDownloadUrl());
    session_->UpdateWindowSate(kWindow_Init);
  }

  // The window thread's loop: runs posted calls until `done` holds.
  template <class Pred>
  bool Pump(Pred done, int seconds = 60) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
      std::deque<std::function<void()>> calls;
      {
        std::lock_guard<std::mutex> lock(postedMu_);
        calls.swap(posted_);
      }
      for (auto& c : calls) c();
      if (done()) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  std::wstring probeSource_;  // STR_DOWN_URLEX of the package; empty: the shipped package
  RecordingView view_;
  Engine engine_;
  std::mutex postedMu_;
  std::deque<std::function<void()>> posted_;
  std::shared_ptr<ViewLink> link_;
  std::shared_ptr<InstallSession> session_;
};

// A failed download's dialog is open when the user closes the window and answers No; then Retry.
// The retry's download must run: not be refused because of a download the close started, nor stop
// one and leave the page with nothing running.
TEST_F(SessionTest, RetryAfterACloseAnsweredNoDownloadsAgain) {
  Start({Engine::kFail, Engine::kRun, Engine::kRun});
  const std::wstring failure = session_->Language().GetText(L"STR_NETWORK_ERROR");
  bool closeAsked = false;
  view_.answer = [&](const std::wstring& text) {
    if (text.rfind(failure, 0) != 0) return MsgResult::kNo;  // the close question
    // While the failure dialog is open, the user closes the window and answers No.
    closeAsked = true;
    EXPECT_FALSE(session_->OnCloseRequest(kCloseButtonParam));
    return MsgResult::kRetry;
  };
  session_->OnClickInstall(Utf8ToWide(installFolder_));
  ASSERT_TRUE(Pump([&] { return closeAsked && !session_->Preparing() && engine_.Live() == 1; }))
      << "live downloads " << engine_.Live() << ", attempts " << world_.Count("download");
  // Settled: one download runs, the retry's, and the session knows it.
  Pump([] { return false; }, 1);
  EXPECT_EQ(engine_.Live(), 1);
  EXPECT_TRUE(session_->DownloadRunning());
  EXPECT_EQ(session_->WindowState(), kWindow_Downloading);
  EXPECT_EQ(view_.page, 1);
  EXPECT_EQ(view_.closes, 0);
  ASSERT_EQ(view_.questions.size(), 2u);
  EXPECT_EQ(view_.questions[1], session_->Language().GetText(L"STR_CLOSE_TIP2"));
  // Later, the retried download is stopped by a close answered No, and resumed.
  ASSERT_FALSE(session_->OnCloseRequest(kCloseButtonParam));
  ASSERT_TRUE(Pump([&] { return engine_.Live() == 1 && world_.Count("download") == 3; }));
  EXPECT_TRUE(session_->DownloadRunning());
}

// The close question while the download runs and while the installer runs. A second close that
// arrives while the question is open asks nothing more; No resumes the download it stopped, but
// during the installation there is no download to resume and none is started.
TEST_F(SessionTest, TheCloseQuestionIsAskedOnceAndNoStartsNoDownloadDuringTheInstallation) {
  struct Case {
    const char* what;
    Engine::Script download;
    int downloads;  // attempts in all once No was answered
    int state;
  } cases[] = {
      {"downloading", Engine::kRun, 2, kWindow_Downloading},
      {"installing", Engine::kDone, 1, kWindow_Installing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    world_ = World();
    view_ = RecordingView();
    gates_.emplace_back();
    Gate& installer = gates_.back();
    Start({c.download, Engine::kRun}, [&installer, w = &world_](InstallServices& s) {
      s.runInstallerSilently = [&installer, w](const std::wstring&, const std::wstring&, const std::wstring&) {
        w->Record("installer");
        installer.Wait();
        return InstallerOutcome::kSucceeded;
      };
    });
    const std::wstring question = session_->Language().GetText(L"STR_CLOSE_TIP2");
    int asked = 0;
    view_.answer = [&](const std::wstring& text) {
      if (text == question && ++asked == 1) {
        // The user closes the window again (the window manager's close) while the question is open.
        EXPECT_FALSE(session_->OnCloseRequest(kCloseButtonParam));
      }
      return MsgResult::kNo;
    };
    session_->OnClickInstall(Utf8ToWide(installFolder_));
    ASSERT_TRUE(Pump([&] {
      return c.download == Engine::kDone ? world_.Called("installer") : engine_.Live() == 1;
    }));
    EXPECT_FALSE(session_->OnCloseRequest(kCloseButtonParam));
    ASSERT_TRUE(Pump([&] { return world_.Count("download") >= c.downloads; }));
    Pump([&] { return world_.Count("download") > c.downloads; }, 1);  // settles; more would be a fault
    EXPECT_EQ(asked, 1) << "one question, however many closes";
    EXPECT_EQ(world_.Count("download"), c.downloads);
    EXPECT_EQ(session_->WindowState(), c.state);
    EXPECT_EQ(view_.closes, 0);
    installer.Open();
    engine_.StopAll();
    link_->Cut();
    workers_.JoinAll();
  }
}

// The close question answered No while the preparation worker still probes: the download starts
// once, from the preparation, after its size and space checks (and not at all when space is short).
TEST_F(SessionTest, CloseAnsweredNoWhileThePreparationProbes) {
  struct Case {
    const char* what;
    std::uint32_t freeMB;
    std::vector<std::string> calls;
    int state;
  } cases[] = {
      {"enough space", 100000, {"size", "free", "judge", "download"}, kWindow_Downloading},
      {"not enough space", 1, {"size", "free"}, kWindow_Init},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    world_ = World();
    world_.freeMB = c.freeMB;
    view_ = RecordingView();
    gates_.emplace_back();
    Gate& probe = gates_.back();
    // The size probe waits until the close question has been answered.
    Start({Engine::kRun}, [&probe, w = &world_](InstallServices& s) {
      s.getRemoteFileSize = [&probe, w](const std::wstring&) {
        w->Record("size");
        probe.Wait();
        return w->remoteSize;
      };
    });
    const std::wstring storage = session_->Language().GetText(L"STR_STORAGE");
    view_.answer = [&](const std::wstring& text) {
      return text.rfind(storage, 0) == 0 ? MsgResult::kOk : MsgResult::kNo;
    };
    session_->OnClickInstall(Utf8ToWide(installFolder_));
    ASSERT_TRUE(Pump([&] { return world_.Called("size"); }));
    EXPECT_FALSE(session_->OnCloseRequest(kCloseButtonParam));
    // Nothing started while the preparation probes: it starts the download once its checks pass.
    EXPECT_FALSE(session_->DownloadRunning());
    probe.Open();
    ASSERT_TRUE(Pump([&] { return !session_->Preparing(); }));
    Pump([] { return false; }, 1);
    std::vector<std::string> calls;
    for (const auto& call : world_.Calls())
      if (call == "size" || call == "free" || call == "judge" || call == "download") calls.push_back(call);
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(session_->WindowState(), c.state);
    engine_.StopAll();
    link_->Cut();
    workers_.JoinAll();
  }
}

// The redirect probe goes over plain HTTP, so its answer never chooses the host: only an https address
// on the configured download host replaces the configured one. An empty answer, no answer or any
// other address leaves the configured address; "download in the browser" always opens that one.
TEST_F(SessionTest, PlainHttpProbeAnswersNeverChooseTheHost) {
  // The package's download host (an address on Linux, a name on Windows) stands in for "{dl}".
  const std::wstring host = Utf8ToWide(ZK_DOWNLOAD_HOST);
  auto on = [&host](std::wstring text) {
    for (auto at = text.find(L"{dl}"); at != std::wstring::npos; at = text.find(L"{dl}")) text.replace(at, 4, host);
    return text;
  };
  struct Case {
    const char* what;
    bool answered;
    std::wstring location;
    bool taken;
  } cases[] = {
      {"https on the download host", true, on(L"https://{dl}/download/v2/zorkan-notes-setup"), true},
      {"https on another host", true, L"https://127.0.6.9/zorkan-notes-setup", false},
      {"plain http on the download host", true, on(L"http://{dl}/download/zorkan-notes-setup"), false},
      {"another port of the download host", true, on(L"https://{dl}:8443/x"), false},
      {"user information", true, on(L"https://evil@{dl}/x"), false},
      {"an empty answer", true, L"", false},
      {"no answer", false, L"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    world_ = World();
    view_ = RecordingView();
    probeSource_ = on(L"http://{dl}/latest");
    // The download fails and the user chooses to download in the browser.
    Start({Engine::kFail}, [&c, w = &world_](InstallServices& s) {
      s.getRedirectUrl = [&c, w](const std::wstring& host, const std::wstring& path, std::wstring& location) {
        w->Record("redirect " + WideToUtf8(host) + " " + WideToUtf8(path));
        if (c.answered) location = c.location;
        return c.answered;
      };
    });
    const std::wstring configured = session_->Language().GetDownloadUrl();
    ASSERT_EQ(configured.rfind(on(L"https://{dl}/"), 0), 0u) << WideToUtf8(configured);
    view_.answer = [](const std::wstring&) { return MsgResult::kIgnore; };
    session_->OnClickInstall(Utf8ToWide(installFolder_));
    ASSERT_TRUE(Pump([&] { return session_->WindowState() == kWindow_Init && !session_->Preparing(); }));
    EXPECT_TRUE(world_.Called("redirect " + WideToUtf8(host) + " latest"));
    ASSERT_EQ(world_.downloadUrls.size(), 1u);
    EXPECT_EQ(world_.downloadUrls[0], c.taken ? c.location : configured);
    EXPECT_EQ(session_->DownloadUrl(), c.taken ? c.location : configured);
    ASSERT_EQ(world_.opened.size(), 1u);
    EXPECT_EQ(world_.opened[0], configured);
    engine_.StopAll();
    link_->Cut();
    workers_.JoinAll();
  }
}

// The last report goes to a collector that answers one header line a second: the finish page must not
// wait for it. The sender here has no total deadline, so it waits for as long as the collector
// dribbles (up to a minute); the finish page appears while it still waits.
TEST_F(FrameTest, FinishPageAppearsWhileASlowCollectorIsStillAnswering) {
  RawServer slow;
  std::atomic<bool> stop{false};
  ASSERT_TRUE(slow.Start("127.0.4.43", 0, [&stop](RawConn& c) {
    if (c.ReadHead().empty()) return;
    c.Send("HTTP/1.1 200 OK\r\n");
    for (int i = 0; i < 60 && !stop; ++i) {
      c.Send("X-Wait: " + std::to_string(i) + "\r\n");
      c.Hold(1000);
    }
  }));
  CGA ga(ValueStore(dir_ + "/registry"), [](IHttpBase** out, int32_t type) {
    if (!CreateHttpInstance(out, type)) return false;
    if (auto* client = dynamic_cast<CWinHttp*>(*out)) client->SetTotalTimeOut(0);
    return true;
  });
  ga.SetUrl(slow.WUrl("/mp/collect?measurement_id=G&api_secret=x"));
  std::atomic<bool> sending{false}, sent{false};
  std::atomic<std::int64_t> installedAt{0};
  auto options = RealThreads(MakeOptions());
  auto installer = options.services.runInstallerSilently;
  options.services.runInstallerSilently = [&, installer](const std::wstring& a, const std::wstring& b,
                                                           const std::wstring& c) {
    InstallerOutcome outcome = installer(a, b, c);
    installedAt = std::chrono::steady_clock::now().time_since_epoch().count();
    return outcome;
  };
  options.services.sendInstalledSucceed = [&] {
    sending = true;
    ga.SendInstalledSucceed();
    sending = false;
    sent = true;
  };
  Open(std::move(options));
  ChoosePath(installFolder_);
  Click("btn_install");
  ASSERT_TRUE(PumpUntil([&] { return C("btn_start")->IsVisible(); }, 120));
  const auto shownAfter = std::chrono::steady_clock::now() -
                          std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(installedAt.load()));
  EXPECT_EQ(window_->Session().WindowState(), kWindow_Finish);
  EXPECT_FALSE(sent.load());
  EXPECT_TRUE(PumpUntil([&] { return sending.load(); }));
  // On the test's clock, with a wide margin: the collector alone would take a minute.
  EXPECT_LT(std::chrono::duration_cast<std::chrono::seconds>(shownAfter).count(), 30);
  stop = true;
  slow.Stop();
  EXPECT_TRUE(PumpUntil([&] { return sent.load(); }));
}

// The program ends (the host and the window go away) while workers run: an installer still running,
// or a worker waiting for the window. They go on with the session they hold and never reach the
// window again; the session goes away with the last of them.
TEST_F(FrameTest, ExitWhileWorkersRun) {
  struct Case {
    const char* what;
    bool waitingForWindow;
  } cases[] = {{"installer running", false}, {"worker waiting for the window", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    world_ = World();
    world_.productRunning = c.waitingForWindow;
    gates_.emplace_back();
    Gate& gate = gates_.back();
    World* w = &world_;
    CDuiFrameWnd::Options o = RealThreads(MakeOptions());
    o.services.runInstallerSilently = [w, &gate](const std::wstring&, const std::wstring&, const std::wstring&) {
      w->Record("installer");
      gate.Wait();
      return InstallerOutcome::kSucceeded;
    };
    o.services.findProcessByName = [w, &gate, c](const std::wstring& name, ProcessId& pid) {
      if (name != kProductProgram || !c.waitingForWindow) return false;
      w->Record("find product");
      gate.Wait();
      pid = 4242;
      return true;
    };
    Open(std::move(o));
    std::weak_ptr<InstallSession> session = window_->SharedSession();
    ChoosePath(installFolder_);
    Click("btn_install");
    if (c.waitingForWindow) {
      // The download thread asks whether to end the running product: it waits for the window.
      ASSERT_TRUE(PumpUntil([&] { return world_.Called("find product"); }));
      gate.Open();
      auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (host_->PendingCalls() == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      ASSERT_GT(host_->PendingCalls(), 0);
    } else {
      ASSERT_TRUE(PumpUntil([&] { return world_.Called("installer"); }));
    }
    const std::size_t boxes = host_->MessageBoxes().size();
    host_.reset();
    window_.reset();
    gate.Open();
    workers_.JoinAll();
    EXPECT_TRUE(session.expired());
    EXPECT_EQ(boxes, 0u);
    EXPECT_EQ(world_.Called("ga succeed"), !c.waitingForWindow);
    EXPECT_EQ(world_.Called("installer"), !c.waitingForWindow);
    EXPECT_FALSE(world_.Called("kill 4242"));
  }
}

}  // namespace
}  // namespace zk::test
