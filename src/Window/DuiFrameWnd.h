// CDuiFrameWnd: the installer stub's one window and the install session it drives.
//
// The window is a skinned window (ui/SkinWindow.h) shown by a host (the GTK host in the program, an
// in-memory host in tests). Its fields are the state of the install session:
//   kWindow_Init -> (Install) kWindow_Downloading -> (download complete) kWindow_Installing
//   -> (installer ended) kWindow_Finish -> (Start Now) closed,
// with Abort/Retry/Ignore after a failed download and the close question on the way.
//
// Threads. The window thread owns every control, timer and the taskbar indicator. The session's
// workers (feed, preparation, download, analytics and installer threads, all detached) change
// controls only through OnWindow(), which runs the change on the window thread and waits for it, so
// the changes happen in the order the worker makes them; a worker that asks the user waits for the
// answer. When the window is gone, OnWindow() does nothing and a question answers "no answer".
// Shared between threads: m_nWindowState, m_nBannerCount, m_bImagesReady (atomics) and
// m_strDownloadUrl (under its own lock).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/LanguageManager.h"
#include "system/ResourceBlock.h"
#include "system/TaskbarProgress.h"
#include "ui/SkinWindow.h"
#include "Window/InstallServices.h"

enum WindowState : int32_t {
  kWindow_Init = 0,
  kWindow_Downloading = 1,
  kWindow_Installing = 2,
  kWindow_Finish = 3,
};

// Window timers.
enum WindowTimer : int {
  kTimerBannerRotate = 11,  // 4000 ms: next banner picture
  kTimerInstallProgress = 12,  // m_nReadFileTimeout: read the installer's progress file
  kTimerFeedWait = 13,      // 1000 ms: wait for the feed worker
};

// WM_CLOSE parameters: the close button sends 1; the session's own close, which asks nothing, 1000.
constexpr int kCloseButtonParam = 1;
constexpr int kCloseWithoutQuestion = 1000;

class CDuiFrameWnd : public zk::ui::SkinWindow {
 public:
  // Where the window takes its environment from. The program uses the defaults; tests and tools give
  // a work folder and a resource block of their own.
  struct Options {
    const zk::ResourceBlock* resources = nullptr;  // null: the program's own block
    std::wstring workDir;                          // empty: computed from the program's file name
    std::wstring programPath;                      // empty: the running program
    zk::InstallServices services = zk::InstallServices::Default();
    bool createTaskbar = true;
  };

  CDuiFrameWnd();
  explicit CDuiFrameWnd(Options options);
  ~CDuiFrameWnd() override;

  // --- start-up
  // Work folder, log, unpacked configuration, language. Does its work once per window (and, for the
  // program's own window, once per process); later calls return at once.
  void InitWorkEnvironment();
  void LoadResZipFile();
  void LoadDomainFile();
  // The single-instance name: FileDescription of the program's version record, else its base name.
  std::wstring GetInstanceName() const;
  std::wstring GetWindowTitle() const;  // GetText("STR_MESSAGEBOX_TITLE")
  // Skin hooks: the top skin file (runs InitWorkEnvironment first) and the skin archive (resource 104).
  std::string GetSkinFile();
  static const char* GetWindowClassName() { return "DUIMainFrame"; }
  static constexpr std::uint32_t kSkinResource = zk::kResSkin;
  void InitData();

  // --- view binding
  void ApplyTexts();
  void OnClick(zk::ui::Notification& n);
  void OnClickBrowse();
  void OnFoldChanged();
  void OnAgreeChanged();
  void OnPathTextChanged();
  void ShowPathTip(const std::wstring& text);
  void SetProgress(int p);

  // --- install session
  void UpdateWindowSate(int32_t state);
  void OnClickInstall();
  void PrepareDownload();
  bool StartDownload(const std::wstring& url, const std::wstring& file);
  static void OnDownloadEvent(int32_t kind, int32_t value, int32_t extra, void* window);
  void OnDownloadEnd(int32_t code);
  void DownloadSuccess();
  void DownloadFailed();
  // The out-of-space message for an installer of `installerBytes`; OK returns to the home page.
  void ShowNoSpace(std::int64_t installerBytes);
  void CleanupInstallFiles();
  void KillSilentInstallProcess();

  // --- installer stage
  void StartInstallExe();
  void WriteDomainFile();
  void RunInstaller();
  void ReadInstallProgress();
  void InstallExeFinish();
  void OnClickStart();

  // --- banner
  bool ShowBannerImage(int n);
  void StartBanner();
  void ShowNextBanner();
  void OnBannerDotClick(zk::ui::Control* dot);

  // --- toolkit hooks
  void OnInitialized() override;
  void Notify(zk::ui::Notification& n) override;
  void OnCloseRequest(int param) override;
  void OnDestroyed() override;
  void OnTimer(int id) override;

  // --- state, for the session's threads and for tests
  int32_t WindowState() const { return m_nWindowState.load(); }
  std::wstring DownloadUrl() const;
  void SetDownloadUrl(const std::wstring& url);
  const std::wstring& WorkDir() const { return m_strWorkDir; }
  const std::wstring& InstallPath() const { return m_strInstallPath; }
  const std::wstring& ProgressFile() const { return m_strProgressFile; }
  std::wstring InstallerFile() const { return m_strWorkDir + L"zorkan-download.exe"; }
  LanguageManager& Language() { return m_language; }
  TaskbarProgress* Taskbar() const { return m_pTaskbar.get(); }
  int BannerIndex() const { return m_nBannerIndex; }
  int BannerCount() const { return m_nBannerCount.load(); }
  bool ImagesReady() const { return m_bImagesReady.load(); }
  // True while a download started by StartDownload has not reported its end (and was not stopped).
  bool DownloadRunning() const { return m_downloadPhase.load() == kDownloadRunning; }

  // Runs `fn` on the window thread and waits for it (at once when called there). False when the
  // window is gone and `fn` did not run.
  bool OnWindow(const std::function<void()>& fn);

 private:
  zk::ui::MsgResult Ask(const std::wstring& text, zk::ui::MsgButtons buttons, zk::ui::MsgIcon icon);
  void SetTaskbarState(int state);
  std::wstring BannerImageFile(int n) const;
  std::wstring LanguageFolder() const;
  void StartTimer(int id, unsigned periodMs);
  void StopTimer(int id);
  // Stops the running download, if any. True when one was running (it is now winding down).
  bool StopDownload();
  struct DownloadContext;

  Options m_options;
  const zk::ResourceBlock& m_resources;

  std::wstring m_strWorkDir;
  std::wstring m_strInstallPath;
  std::wstring m_strDownloadUrl;
  std::wstring m_strProgressFile;
  std::atomic<int32_t> m_nWindowState{-1};
  zk::ui::Control* m_pEditPath = nullptr;
  zk::ui::Control* m_pLabelTip = nullptr;
  zk::ui::Control* m_pChkFold = nullptr;
  zk::ui::Control* m_pLabelProgress = nullptr;
  zk::ui::Control* m_pProgress = nullptr;
  std::unique_ptr<TaskbarProgress> m_pTaskbar;
  LanguageManager m_language;
  int32_t m_nDownloadRatio = 90;
  int32_t m_nReadFileTimeout = 1500;
  int32_t m_nBannerIndex = 0;
  std::atomic<int32_t> m_nBannerCount{-1};
  std::atomic<bool> m_bImagesReady{false};

  bool m_bWorkEnvironmentDone = false;
  bool m_bCloseQuestionOpen = false;   // window thread only
  // The download of the installer: idle, running, or stopped and winding down. A second download of
  // the same file is never started while one runs. Each StartDownload gets a new generation; the
  // reports of an older, stopped session are ignored.
  enum DownloadPhase : int { kDownloadIdle = 0, kDownloadRunning = 1, kDownloadStopping = 2 };
  std::atomic<int> m_downloadPhase{kDownloadIdle};
  std::atomic<std::uint64_t> m_downloadGeneration{0};
  std::atomic<bool> m_bPreparing{false};  // the preparation worker is probing
  // The installer's size as the probe reported it (bytes, 0 when unknown); every download of it
  // must find the same size.
  std::atomic<std::int64_t> m_nInstallerSize{0};
  mutable std::mutex m_urlLock;
};
