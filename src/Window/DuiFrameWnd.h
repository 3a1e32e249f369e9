// CDuiFrameWnd: the installer stub's one window: start-up, the view binding and the banner.
//
// The window is a skinned window (ui/SkinWindow.h) shown by a host (the GTK host in the program, an
// in-memory host in tests). The install session it shows (Window/InstallSession.h) is a heap object
// of its own, created by InitData and shared with the session's worker threads; the window is its
// view (InstallView) and reaches it through the session's members.
//
// Threads. Everything here runs on the window thread. The session's workers reach the view only
// through the session's ViewLink, which the window cuts when its host goes away (OnDestroyed, or the
// host detaching) and in its destructor at the latest; after that no view code runs, so the process
// may end while workers still run.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/LanguageManager.h"
#include "system/ResourceBlock.h"
#include "system/TaskbarProgress.h"
#include "ui/SkinWindow.h"
#include "Window/InstallServices.h"
#include "Window/InstallSession.h"
#include "Window/InstallView.h"

class CDuiFrameWnd : public zk::ui::SkinWindow, private zk::InstallView {
 public:
  // Where the window takes its environment from. The program uses the defaults; tests and tools give
  // a work folder and a resource block of their own.
  struct Options {
    const zk::ResourceBlock* resources = nullptr;  // null: the program's own block
    std::wstring workDir;                          // empty: computed from the program's file name
    std::wstring programPath;                      // empty: the running program
    std::wstring uiLanguageCode;                   // empty: the user's interface language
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
  // Settles the controls and starts a new install session (the previous one, if any, is cut off).
  void InitData();
  // Cuts the session off from this window: no view code runs for it afterwards. Window thread.
  void EndSession();

  // --- view binding
  void ApplyTexts();
  void OnClick(zk::ui::Notification& n);
  void OnClickBrowse();
  void OnFoldChanged();
  void OnAgreeChanged();
  void OnPathTextChanged();
  void ShowPathTip(const std::wstring& text) override;
  void SetProgress(int p) override;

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
  void OnDetached() override;
  void OnTimer(int id) override;

  // --- for tests and tools
  zk::InstallSession& Session() const { return *m_session; }
  std::shared_ptr<zk::InstallSession> SharedSession() const { return m_session; }
  const std::wstring& WorkDir() const { return m_strWorkDir; }
  std::wstring InstallPath() const { return m_session ? m_session->InstallPath() : m_strInstallPath; }
  LanguageManager& Language() { return *m_language; }
  TaskbarProgress* Taskbar() const { return m_pTaskbar.get(); }
  int BannerIndex() const { return m_nBannerIndex; }

 private:
  // --- zk::InstallView (window thread)
  bool HasPages() const override;
  int CurrentPage() const override;
  void ShowStatePage(int state) override;
  void ShowFailure(const std::wstring& text) override;
  void ShowFinishControls() override;
  bool StartButtonShown() const override;
  zk::ui::MsgResult Ask(const std::wstring& text, zk::ui::MsgButtons buttons, zk::ui::MsgIcon icon) override;
  void SetTaskbarState(int state) override;
  void StartTimer(int id, unsigned periodMs) override;
  void StopTimer(int id) override;
  void CloseWithoutQuestion() override;

  std::wstring BannerImageFile(int n) const;
  std::wstring LanguageFolder() const;

  Options m_options;
  const zk::ResourceBlock& m_resources;
  std::shared_ptr<LanguageManager> m_language;

  std::wstring m_strWorkDir;
  std::wstring m_strInstallPath;  // the default install folder, shown before the session exists
  std::shared_ptr<zk::InstallSession> m_session;
  zk::ui::Control* m_pEditPath = nullptr;
  zk::ui::Control* m_pLabelTip = nullptr;
  zk::ui::Control* m_pChkFold = nullptr;
  zk::ui::Control* m_pLabelProgress = nullptr;
  zk::ui::Control* m_pProgress = nullptr;
  std::unique_ptr<TaskbarProgress> m_pTaskbar;
  int32_t m_nBannerIndex = 0;
  bool m_bWorkEnvironmentDone = false;
};
