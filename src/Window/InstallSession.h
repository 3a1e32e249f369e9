// The install session: what one click on Install sets going, up to the finish page.
//
//   kWindow_Init -> (Install) kWindow_Downloading -> (download complete) kWindow_Installing
//   -> (installer succeeded) kWindow_Finish -> (Start Now) closed,
// with Abort/Retry/Ignore after a failed download and the close question on the way. An installer
// that fails, is not trusted or cannot start leads to kWindow_InstallFailed: the failure page says
// which, and offers to retry the installation (a new download, then the installer) or to download
// the installer in the browser from its configured address (back to kWindow_Init).
//
// The session owns the window state, the download's phase and generation, the download URL, the
// install path, the banner feed's results and the workers (feed, preparation, download, analytics
// and installer threads, all detached). It is heap-owned: the window and every worker hold a
// shared_ptr, so a worker that outlives the window (the process ends without waiting for workers)
// still finds everything it uses. It reaches the window only through its ViewLink (InstallView.h);
// once the window cuts the link, no window code runs on any thread.
//
// Threads: each member names the thread it runs on. "Any" members are safe from every thread.
// Shared between threads: the window state, the banner count and images-ready flag (atomics), the
// download URL and the download's phase and generation (under locks). The install path, work folder
// and settings are set on the window thread before any worker starts and only read afterwards.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "common/LanguageManager.h"
#include "Window/InstallServices.h"
#include "Window/InstallView.h"

enum WindowState : int32_t {
  kWindow_Init = 0,
  kWindow_Downloading = 1,
  kWindow_Installing = 2,
  kWindow_Finish = 3,
  kWindow_InstallFailed = 4,  // the failure page (page 2 of "switch")
};

// Window timers.
enum WindowTimer : int {
  kTimerBannerRotate = 11,     // 4000 ms: next banner picture
  kTimerInstallProgress = 12,  // the read-file timeout (1500 ms): read the installer's progress file
  kTimerFeedWait = 13,         // 1000 ms: wait for the feed worker
};

// Close parameters: the close button sends 1; the session's own close, which asks nothing, 1000.
constexpr int kCloseButtonParam = 1;
constexpr int kCloseWithoutQuestion = 1000;

namespace zk {

class InstallSession : public std::enable_shared_from_this<InstallSession> {
 public:
  struct Setup {
    std::shared_ptr<const LanguageManager> language;  // loaded, with the domain token set
    InstallServices services;
    std::wstring workDir;      // ends in "/"
    std::wstring installPath;  // the default install folder until the user chooses one
  };

  // Window thread. The session starts before the first state (-1).
  static std::shared_ptr<InstallSession> Create(Setup setup, std::shared_ptr<ViewLink> view);
  InstallSession(const InstallSession&) = delete;
  InstallSession& operator=(const InstallSession&) = delete;

  // --- states (Any). Nothing happens when `state` is the current one; otherwise the state's page
  // is shown and kWindow_Installing / kWindow_Finish run the installer stage on the calling thread.
  void UpdateWindowSate(int32_t state);

  // --- the Install click (window thread): `pathText` is the path edit's text.
  void OnClickInstall(const std::wstring& pathText);
  // The preparation worker: redirect, then ProbeAndDownload.
  void PrepareDownload();
  // Worker: the size probe, the free space, stale files, then the download. The probe is advisory:
  // only its 2xx answers count, and a download whose server names another size goes on with that
  // size once the free space allows it (AdoptServerSize). Every Retry probes again.
  void ProbeAndDownload();

  // --- the download (Any). Starts a download thread; false when url or file is empty or a
  // download of the installer is already running (a stopped one that winds down may be replaced).
  bool StartDownload(const std::wstring& url, const std::wstring& file);
  // Stops the running download. Returns its generation, 0 when none was running.
  std::uint64_t StopDownload();
  // Download thread: the reports of one download; those of a replaced download change nothing.
  // `failure`: why a download that ended with kDownloadFailed failed (null when unknown).
  void OnDownloadEvent(std::uint64_t generation, int32_t kind, int32_t value, int32_t extra,
                       const DownloadFailure* failure = nullptr);
  // -2 (incomplete) and -4 lead to the failure dialog like any failure; -5 does nothing (whoever
  // stopped the download decides what comes next).
  void OnDownloadEnd(int32_t code);
  void DownloadSuccess();
  // The Abort/Retry/Ignore question. Abort and Ignore remove the partial download (".tmp", ".cfg");
  // Retry probes the size again and downloads, resuming what the engine can use.
  void DownloadFailed();
  // Download thread: the server named `bytes` where the probe said otherwise. Once per probe, the
  // free space is judged again for that size, then the download starts again expecting it (or the
  // out-of-space message is shown). False when it did neither (the failure dialog follows).
  bool AdoptServerSize(std::int64_t bytes);
  // Removes the partial download's ".tmp" and ".cfg" (caller's thread; not while a download runs).
  void DiscardPartialDownload();
  // The out-of-space message for an installer of `installerBytes`; OK returns to the home page.
  void ShowNoSpace(std::int64_t installerBytes);

  // --- the close policy (window thread). True when the window closes now; false when it stays.
  bool OnCloseRequest(int param);
  // Caller's thread: ends the installer's working process, removes the installer and progress file.
  void CleanupInstallFiles();
  void KillSilentInstallProcess();

  // --- the installer stage (InstallSession_Installer.cpp)
  void StartInstallExe();       // the thread that entered kWindow_Installing (the download thread)
  void WriteDomainFile(int productFolder);  // caller's; the product folder's descriptor
  // Caller's: the install folder failed its check when the installer stage began: logged, the
  // installer's files removed, back to the home page with the path message.
  void RefuseInstallPath(const std::string& reason);
  void RunInstaller();          // the installer thread
  void ReadInstallProgress();   // window thread, timer 12
  void InstallExeFinish();      // the thread that entered kWindow_Finish (the installer thread)
  void OnClickStart();          // window thread, Start Now
  // The installer thread, when the installer did not succeed: logs, stops the progress poll and the
  // banner, shows the failure page with the text for `outcome`.
  void InstallFailed(InstallerOutcome outcome);
  // Window thread, the failure page's choices: download and install again; open the installer's
  // configured address (never one a redirect probe answered) in the browser and go back to the home
  // page.
  void OnClickRetryInstall();
  void OnClickDownloadByHand();
  // The failure page's text for an outcome (a text key of the configuration package).
  static const wchar_t* FailureTextKey(InstallerOutcome outcome);

  // --- state (Any)
  int32_t WindowState() const { return m_nWindowState.load(); }
  std::wstring DownloadUrl() const;
  void SetDownloadUrl(const std::wstring& url);
  // True while a download started by StartDownload has not reported its end and was not stopped.
  bool DownloadRunning() const;
  bool Preparing() const { return m_nPreparing.load() > 0; }
  const std::wstring& WorkDir() const { return m_strWorkDir; }
  std::wstring InstallPath() const;
  const std::wstring& ProgressFile() const { return m_strProgressFile; }
  std::wstring InstallerFile() const { return m_strWorkDir + L"zorkan-download.exe"; }
  std::wstring LanguageFolder() const;
  int DownloadRatio() const { return m_nDownloadRatio; }
  int ReadFileTimeout() const { return m_nReadFileTimeout; }
  // The feed worker's results (written by it, read by the banner on the window thread).
  int BannerCount() const { return m_nBannerCount.load(); }
  bool ImagesReady() const { return m_bImagesReady.load(); }
  const LanguageManager& Language() const { return *m_language; }
  ViewLink& View() const { return *m_view; }

 private:
  InstallSession(Setup setup, std::shared_ptr<ViewLink> view);
  void SetProgress(int percent);
  void SetTaskbarState(int state);
  void StartTimer(int id, unsigned periodMs);
  void StopTimer(int id);
  void CloseWithoutQuestion();
  // Starts a worker that runs PrepareDownload (with the redirect probe) or ProbeAndDownload.
  void StartPreparation(bool resolveRedirect);
  std::wstring Text(const wchar_t* key) const { return m_language->GetText(key); }

  const std::shared_ptr<const LanguageManager> m_language;
  const InstallServices m_services;
  const std::shared_ptr<ViewLink> m_view;
  const std::wstring m_strWorkDir;
  const std::wstring m_strProgressFile;
  const int32_t m_nDownloadRatio;
  const int32_t m_nReadFileTimeout;

  std::atomic<int32_t> m_nWindowState{-1};
  std::atomic<int32_t> m_nBannerCount{-1};
  std::atomic<bool> m_bImagesReady{false};
  std::atomic<int> m_nPreparing{0};  // preparation workers (or retries) that are probing
  std::atomic<bool> m_bSizeAdopted{false};  // AdoptServerSize ran since the last probe
  // The installer's size as the probe reported it (bytes, 0 when unknown); every download of it
  // must find the same size.
  std::atomic<std::int64_t> m_nInstallerSize{0};
  bool m_bCloseQuestionOpen = false;      // window thread only

  mutable std::mutex m_pathLock;
  std::wstring m_strInstallPath;
  std::wstring m_strDownloadUrl;

  // The download of the installer: idle, running, or stopped and winding down. Each start gets a new
  // generation; the reports of an older, replaced download are ignored. `m_lastEnd` is the result
  // the current generation ended with (kDownloadStopped while none has ended yet after a stop).
  enum DownloadPhase : int { kDownloadIdle = 0, kDownloadRunning = 1, kDownloadStopping = 2 };
  mutable std::mutex m_downloadLock;
  DownloadPhase m_downloadPhase = kDownloadIdle;
  std::uint64_t m_downloadGeneration = 0;
  int32_t m_lastEnd = 0;
};

}  // namespace zk
