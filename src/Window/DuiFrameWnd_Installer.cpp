// The installer stage: the running-product question, the install folder and its "domain" file, the
// silent installer on its own thread, the progress-file poll, the finish page and Start Now.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "base/FileUtil.h"
#include "base/TextConvert.h"
#include "log/Log.h"
#include "system/SystemInfo.h"
#include "Window/DuiFrameWnd.h"
#include "Window/InstallRules.h"

using zk::ui::Control;
using zk::ui::MsgButtons;
using zk::ui::MsgIcon;
using zk::ui::MsgResult;

// Runs when the state turns to installing. If the product's program is running, the user is asked
// first: anything but OK closes the window without a further question, and OK ends that process
// before the install goes on.
void CDuiFrameWnd::StartInstallExe() {
  auto& services = m_options.services;
  pid_t pid = 0;
  std::wstring exeName = m_language.GetExeName();
  if (!exeName.empty() && services.findProcessByName(exeName, pid)) {
    LOG_INFO("StartInstallExe：FindProcess");
    // The taskbar shows paused while the question is open and goes back to normal once the process
    // is ended.
    SetTaskbarState(TaskbarProgress::kPaused);
    if (Ask(m_language.GetText(L"STR_SOFT_RUN"), MsgButtons::kOkCancel, MsgIcon::kWarning) != MsgResult::kOk) {
      Close(kCloseWithoutQuestion);
      return;
    }
    services.killProcess(pid);
    SetTaskbarState(TaskbarProgress::kNormal);
  }
  // The product folder must exist before WriteDomainFile opens a file inside it.
  CreateFolderTree(m_strInstallPath + m_language.GetProductFolder());
  WriteDomainFile();
  // The silent installer runs on its own thread, so this method returns at once and the window
  // stays responsive.
  services.startThread([this] { RunInstaller(); });
  if (FileExists(m_strProgressFile)) ::unlink(zk::WideToUtf8(m_strProgressFile).c_str());
  // Polls the progress file every m_nReadFileTimeout milliseconds; each tick ends in
  // ReadInstallProgress.
  StartTimer(kTimerInstallProgress, static_cast<unsigned>(m_nReadFileTimeout));
}

// Writes the custom token as raw bytes with no terminator into "domain" in the product folder; an
// empty token writes nothing, and a file that cannot be opened is passed over without a message.
void CDuiFrameWnd::WriteDomainFile() {
  std::string token = zk::WideToUtf8(m_language.GetCustom());
  if (token.empty()) return;
  std::string path = zk::WideToUtf8(m_strInstallPath + m_language.GetProductFolder() + L"domain");
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return;
  std::fwrite(token.data(), 1, token.size(), f);
  std::fclose(f);
}

void CDuiFrameWnd::RunInstaller() {
  // Runs on the installer thread. Only a successful run reports the install and moves the state to
  // finish, so InstallExeFinish runs on this thread; a failed run changes nothing here.
  if (m_options.services.runInstallerSilently(InstallerFile(), m_strInstallPath, m_strProgressFile)) {
    m_options.services.sendInstalledSucceed();
    LOG_INFO("StartInstallExe：SilentInstallation");
    UpdateWindowSate(kWindow_Finish);
  }
}

void CDuiFrameWnd::ReadInstallProgress() {
  int percent = 0;
  // A missing or unreadable progress file leaves the bar as it was until the next tick.
  if (!zk::ReadProgressFile(m_strProgressFile, percent)) return;
  // The installer's percent is mapped onto the part of the bar left after the download ratio.
  SetProgress(zk::InstallProgressValue(m_nDownloadRatio, percent));
}

// Can run off the window thread, which is why the control changes go through OnWindow; the rest,
// including the one-second sleep, blocks the calling thread.
void CDuiFrameWnd::InstallExeFinish() {
  LOG_INFO("InstallExeFinish");
  StopTimer(kTimerBannerRotate);
  StopTimer(kTimerInstallProgress);
  OnWindow([this] {
    if (Control* c = FindControl("btn_start")) {
      c->SetVisible(true);
      SetFocus(c);  // Enter starts the product
    }
    if (Control* c = FindControl("btn_install")) c->SetVisible(false);
    if (Control* c = FindControl("lineLayout")) c->SetVisible(false);
    if (Control* c = FindControl("customLayout")) c->SetVisible(false);
    if (Control* c = FindControl("control_tip")) c->SetVisible(false);
    if (m_pTaskbar) {
      m_pTaskbar->SetState(TaskbarProgress::kNormal);
      m_pTaskbar->SetValue(100, 100);
    }
  });
  // The window is never hidden here (only minimised), so there is nothing to show again.
  CleanupInstallFiles();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  SetTaskbarState(TaskbarProgress::kNoProgress);
  std::wstring url = m_language.GetInstalledUrl();
  if (!url.empty()) m_options.services.openUrl(url);
}

void CDuiFrameWnd::OnClickStart() {
  bool elevated = m_language.IsRunAsAdmin();
  // Starts the installed program from the install folder, elevated when the language settings ask
  // for it, then closes the window without a question, which also removes the installer's files.
  m_options.services.launchProgram(m_strInstallPath + m_language.GetProductExePath(), elevated);
  Close(kCloseWithoutQuestion);
}
