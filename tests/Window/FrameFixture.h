// A main window on the in-memory host with the shipped skin and configuration package, a private work
// folder and recorded stand-ins for the outside world. By default worker threads run inline on the
// test thread, which is also the window thread, so every session step happens in order before the
// call returns; RealThreads() gives the session real worker threads instead (joined at the end).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/TextConvert.h"
#include "feed/BannerFeed.h"
#include "log/Log.h"
#include "support/server/TestCerts.h"
#include "system/ResourceBlock.h"
#include "ui/HeadlessHost.h"
#include "ui/SkinArchive.h"
#include "Window/DuiFrameWnd.h"

namespace zk::test {

// The product's program as the platform's configuration package names it (STR_EXE_NAME).
#ifdef _WIN32
inline const std::wstring kProductProgram = L"zorkan-notes.exe";
#else
inline const std::wstring kProductProgram = L"zorkan-notes";
#endif

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Guards the World's records when workers run on threads of their own.
inline std::mutex& WorldLock() {
  static std::mutex m;
  return m;
}

// A gate a worker waits at until the test opens it (or the test ends).
class Gate {
 public:
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return open_; });
  }
  void Open() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Worker threads the test started; joined before the fixture goes away.
class Workers {
 public:
  ~Workers() { JoinAll(); }
  void Start(std::function<void()> work) {
    std::lock_guard<std::mutex> lock(mu_);
    threads_.emplace_back(std::move(work));
  }
  void JoinAll() {
    for (;;) {
      std::vector<std::thread> batch;
      {
        std::lock_guard<std::mutex> lock(mu_);
        batch.swap(threads_);
      }
      if (batch.empty()) return;
      for (auto& t : batch) t.join();  // a worker may start another one meanwhile
    }
  }

 private:
  std::mutex mu_;
  std::vector<std::thread> threads_;
};

// What the stand-in services were asked to do, in order, and what they answer.
struct World {
  std::vector<std::string> calls;
  std::wstring redirect;           // answer of the redirect probe (empty: no 302)
  int64_t remoteSize = 10 << 20;   // installer size in bytes, as the size probe answers
  // The size the download server sends (0: the probe's). Like the engine, a download told to expect
  // another size fails at once, naming this one, without writing anything.
  int64_t serverSize = 0;
  bool freeKnown = true;
  std::uint32_t freeMB = 100000;
  // Each download attempt plays the next script: a list of (kind, value) callbacks.
  std::deque<std::vector<std::pair<int, int>>> downloads;
  // A download that ends with -4 failed on a full disk of this many bytes announced (0: it did not;
  // -1: it did, with no size known).
  int64_t noSpaceFileSize = 0;
  std::vector<int64_t> expectedSizes;  // the size each download attempt was told to expect
  bool productRunning = false;
  InstallerOutcome installerOutcome = InstallerOutcome::kSucceeded;
  int runningPid = 4242;
  bool helperRunning = false;
  int feedCount = -2;              // -2: the feed worker leaves the count alone
  std::vector<std::wstring> opened;
  std::wstring launched;
  bool launchedElevated = false;
  std::vector<std::wstring> downloadUrls;
  std::deque<std::function<void()>> workers;

  void Record(const std::string& call) {
    std::lock_guard<std::mutex> lock(WorldLock());
    calls.push_back(call);
  }
  bool Called(const std::string& call) const { return Count(call) > 0; }
  int Count(const std::string& call) const {
    std::lock_guard<std::mutex> lock(WorldLock());
    int n = 0;
    for (const auto& c : calls) n += c == call;
    return n;
  }
  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> lock(WorldLock());
    return calls;
  }
};

class FrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log is the process's: opened once, by the first window, and kept open until the program
    // ends. It goes to a folder of the test program's own, so that each case's folder can go with the
    // case (Windows removes no folder that holds an open file).
    static const std::string logFolder = MakeTempFolder("zkframe-log");
    InitLogger(L"zorkan_down.log", Utf8ToWide(logFolder).c_str());
    dir_ = MakeTempFolder("zkframe");
    // The platform's configuration package as the build makes it (config.zip, or config-windows.zip).
    std::string config = ReadAll(ZK_CONFIG_PACKAGE);
    ASSERT_FALSE(config.empty()) << "the build makes " << ZK_CONFIG_PACKAGE;
    block_.Set(kResConfig, config);
    block_.Set(kResDomain, "com_english\r\n");
    std::string error;
    skin_ = std::make_shared<ui::SkinArchive>();
    ASSERT_TRUE(ui::SkinArchive::FromFolder(std::string(ZK_SOURCE_DIR) + "/resources/skin", *skin_, &error)) << error;
    installFolder_ = dir_ + "/install/";
  }

  void TearDown() override {
    host_.reset();
    window_.reset();
    for (auto& g : gates_) g.Open();
    workers_.JoinAll();
    RemoveTree(dir_);
#ifndef _WIN32
    if (savedLocale_) {
      if (*savedLocale_) ::setenv("LC_ALL", savedLocale_->value().c_str(), 1);
      else ::unsetenv("LC_ALL");
    }
#endif
  }

  // The user's interface language for the windows opened next: a locale and the Windows language
  // identifier it stands for. On Linux the program takes it from the locale, so LC_ALL is set as a
  // user's session sets it (and restored afterwards). A Windows process has the user's language for
  // its whole life, so there the window is given the identifier instead.
  void UseUiLanguage(const char* locale, const wchar_t* windowsId) {
#ifdef _WIN32
    (void)locale;
    uiLanguage_ = windowsId;
#else
    (void)windowsId;
    if (!savedLocale_) {
      const char* old = std::getenv("LC_ALL");
      savedLocale_.emplace(old ? std::optional<std::string>(old) : std::nullopt);
    }
    ::setenv("LC_ALL", locale, 1);
#endif
  }

  CDuiFrameWnd::Options MakeOptions() {
    CDuiFrameWnd::Options o;
    o.resources = &block_;
    // A fresh work folder for every window, so that files of one case never leak into the next.
    o.workDir = Utf8ToWide(dir_ + "/work" + std::to_string(++windows_) + "/");
    o.programPath = Utf8ToWide(dir_ + "/zorkan_setup");
    o.createTaskbar = false;
    o.uiLanguageCode = uiLanguage_;
    World* w = &world_;
    InstallServices& s = o.services;
    s.getRedirectUrl = [w](const std::wstring&, const std::wstring&, std::wstring& location) {
      w->Record("redirect");
      if (w->redirect.empty()) return false;
      location = w->redirect;
      return true;
    };
    s.getRemoteFileSize = [w](const std::wstring&) {
      w->Record("size");
      return w->remoteSize;
    };
    s.getFreeSpaceMB = [w](const std::wstring&, std::uint32_t& mb) {
      w->Record("free");
      if (w->freeKnown) mb = w->freeMB;
      return w->freeKnown;
    };
    s.httpDownloadFile = [w](const DownloadRequest& r, DownloadCallback cb, void*) {
      w->Record("download");
      std::vector<std::pair<int, int>> script = {{0, 0}, {3, 100}, {4, 0}};
      {
        std::lock_guard<std::mutex> lock(WorldLock());
        w->downloadUrls.push_back(r.url);
        w->expectedSizes.push_back(r.expectedSize);
        if (!w->downloads.empty()) {
          script = w->downloads.front();
          w->downloads.pop_front();
        }
      }
      if (w->serverSize > 0 && r.expectedSize > 0 && r.expectedSize != w->serverSize) {
        if (r.failure) {
          r.failure->sizeChanged = true;
          r.failure->fileSize = w->serverSize;
          r.failure->text = "the server announced another size";
        }
        cb(0, 0, 0, r.context);
        cb(4, -4, 0, r.context);
        return false;
      }
      int result = 0;
      for (auto [kind, value] : script) {
        if (kind == 4) result = value;
        if (kind == 4 && value == -4 && w->noSpaceFileSize != 0 && r.failure) {
          r.failure->noSpace = true;
          r.failure->fileSize = w->noSpaceFileSize;
          r.failure->text = "cannot write zorkan-download.exe.tmp: No space left on device";
        }
        cb(kind, value, 0, r.context);
      }
      return result == 0;
    };
    s.stopHttpDownload = [w] { w->Record("stop"); };
    s.judgeDeleteHistoryFile = [w](const std::wstring&, int64_t, const std::wstring&) {
      w->Record("judge");
      return false;
    };
    s.findProcessByName = [w](const std::wstring& name, ProcessId& pid) {
      if (name == L"zorkan-download.tmp" && w->helperRunning) {
        pid = 77;
        return true;
      }
      if (name == kProductProgram && w->productRunning) {
        pid = w->runningPid;
        return true;
      }
      return false;
    };
    s.killProcess = [w](ProcessId pid) {
      w->Record("kill " + std::to_string(pid));
      return true;
    };
    s.openUrl = [w](const std::wstring& url) {
      std::lock_guard<std::mutex> lock(WorldLock());
      w->opened.push_back(url);
      return true;
    };
    s.launchProgram = [w](const std::wstring& path, bool elevated) {
      w->launched = path;
      w->launchedElevated = elevated;
      return true;
    };
    s.runInstallerSilently = [w](const std::wstring&, const std::wstring&, const std::wstring&) {
      w->Record("installer");
      return w->installerOutcome;
    };
    s.sendGaAsync = [w](int type) { w->Record("ga " + std::to_string(type)); };
    s.sendInstalledSucceed = [w] { w->Record("ga succeed"); };
    s.configureAnalytics = [w](const std::wstring&) { w->Record("ga configured"); };
    s.downloadBannerImages = [w](const BannerFeedTarget& t) {
      w->Record("feed");
      if (w->feedCount != -2) t.bannerCount->store(w->feedCount);
      t.imagesReady->exchange(true);
    };
    // Worker threads run after the window-thread step that started them, one after the other.
    s.startThread = [w](std::function<void()> work) { w->workers.push_back(std::move(work)); };
    return o;
  }

  // Options whose workers run on real threads.
  CDuiFrameWnd::Options RealThreads(CDuiFrameWnd::Options o) {
    o.services.startThread = [this](std::function<void()> work) { workers_.Start(std::move(work)); };
    return o;
  }

  // Runs queued window calls until `done` holds; false after `seconds` (the machine may be busy).
  template <class Pred>
  bool PumpUntil(Pred done, int seconds = 60) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      if (host_) host_->RunPending();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  void Open() { Open(MakeOptions()); }
  void Open(CDuiFrameWnd::Options options) {
    window_ = std::make_unique<CDuiFrameWnd>(std::move(options));
    std::string error;
    ASSERT_TRUE(window_->LoadSkin(skin_, window_->GetSkinFile(), &error)) << error;
    host_ = std::make_unique<ui::HeadlessHost>(*window_);
  }

  ui::Control* C(const char* name) { return window_->FindControl(name); }
  void Click(const char* name) {
    ui::Control* c = C(name);
    ASSERT_NE(c, nullptr) << name;
    window_->Activate(c);
    Settle();
  }
  // Runs started workers and queued window calls until there are none.
  void Settle() {
    for (;;) {
      int ran = host_->RunPending();
      if (!world_.workers.empty()) {
        auto work = std::move(world_.workers.front());
        world_.workers.pop_front();
        work();
        ++ran;
      }
      if (ran == 0) break;
    }
  }
  // Sets the install path as the folder chooser would.
  void ChoosePath(const std::string& path) { C("edit_path")->SetText(path); }

  std::string dir_;
  std::string installFolder_;
  std::wstring uiLanguage_;                                    // empty: the user's
  std::optional<std::optional<std::string>> savedLocale_;      // LC_ALL before UseUiLanguage
  int windows_ = 0;
  ResourceBlock block_;
  std::shared_ptr<ui::SkinArchive> skin_;
  World world_;
  std::deque<Gate> gates_;  // opened at the end, so no worker waits forever
  Workers workers_;         // declared after world_: joined before it goes away
  std::unique_ptr<CDuiFrameWnd> window_;
  std::unique_ptr<ui::HeadlessHost> host_;
};

}  // namespace zk::test
