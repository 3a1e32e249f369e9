// The installer stage of the install session: the running-product question, the install folder and
// its "domain" file, the silent installer on its own thread, the progress-file poll, the finish page
// and Start Now. Log source "Window/DuiFrameWnd".
#include <chrono>
#include <cstdio>
#include <thread>

#include "base/FileUtil.h"
#include "base/TextConvert.h"
#include "base/UniqueHandle.h"
#include "log/Log.h"
#include "system/SafeFiles.h"
#include "system/SystemInfo.h"
#include "system/TaskbarProgress.h"
#include "Window/InstallRules.h"
#include "Window/InstallSession.h"

namespace zk {

using ui::MsgButtons;
using ui::MsgIcon;
using ui::MsgResult;

void InstallSession::StartInstallExe() {
  ProcessId pid = 0;
  std::wstring exeName = m_language->GetExeName();
  if (!exeName.empty() && m_services.findProcessByName(exeName, pid)) {
    LOG_INFO("StartInstallExe：FindProcess");
    SetTaskbarState(TaskbarProgress::kPaused);
    if (m_view->Ask(Text(L"STR_SOFT_RUN"), MsgButtons::kOkCancel, MsgIcon::kWarning) != MsgResult::kOk) {
      CloseWithoutQuestion();
      return;
    }
    m_services.killProcess(pid);
    SetTaskbarState(TaskbarProgress::kNormal);
  }
  // The install folder is judged again now (time has passed since the click), opened once, and
  // everything the stub makes in it is made through that descriptor. A path that no longer passes,
  // or that no longer names the folder just opened, is refused with the path message.
  const std::string folder = WideToUtf8(InstallPath());
  std::string reason;
  UniqueFd install(OpenInstallFolder(folder, reason));
  UniqueFd product;
  if (install) product.reset(MakeFoldersAt(install.get(), WideToUtf8(m_language->GetProductFolder()), 0755,
                                           RunningElevated(), reason));
  if (install && product && !IsSameFolder(folder, install.get())) reason = folder + " no longer names the folder opened";
  if (!install || !product || !reason.empty()) {
    RefuseInstallPath(reason);
    return;
  }
  WriteDomainFile(product.get());
  // The poll starts before the installer: one that fails at once stops it on its own thread, which
  // must come after this start, or the poll would run on the failure page.
  if (FileExists(m_strProgressFile)) RemoveFileIfAny(m_strProgressFile);
  StartTimer(kTimerInstallProgress, static_cast<unsigned>(m_nReadFileTimeout));
  std::shared_ptr<InstallSession> self = shared_from_this();
  m_services.startThread([self] { self->RunInstaller(); });
}

void InstallSession::WriteDomainFile(int productFolder) {
  std::string token = WideToUtf8(m_language->GetCustom());
  if (token.empty()) return;
  // Made anew, never written through a link someone left under that name.
  std::string error;
  if (!zk::WriteNewFileAt(productFolder, "domain", token, 0644, error))
    LOG_INFO("domain file not written: %s", error.c_str());
}

void InstallSession::RefuseInstallPath(const std::string& reason) {
  LOG_INFO("install path refused: %s", reason.c_str());
  StopTimer(kTimerBannerRotate);
  StopTimer(kTimerFeedWait);
  CleanupInstallFiles();
  SetTaskbarState(TaskbarProgress::kError);
  SetProgress(0);
  UpdateWindowSate(kWindow_Init);
  std::wstring tip = Text(L"STR_PATH_INVALID");
  m_view->Run([tip](InstallView& v) { v.ShowPathTip(tip); });
}

void InstallSession::RunInstaller() {
  InstallerOutcome outcome = m_services.runInstallerSilently(InstallerFile(), InstallPath(), m_strProgressFile);
  if (outcome != InstallerOutcome::kSucceeded) {
    InstallFailed(outcome);
    return;
  }
  // The report goes out on a thread of its own: a slow collector never holds up the finish page.
  std::shared_ptr<InstallSession> self = shared_from_this();
  m_services.startThread([self] { self->m_services.sendInstalledSucceed(); });
  LOG_INFO("StartInstallExe：SilentInstallation");
  UpdateWindowSate(kWindow_Finish);
}

const wchar_t* InstallSession::FailureTextKey(InstallerOutcome outcome) {
  switch (outcome) {
    case InstallerOutcome::kNotTrusted: return L"STR_INSTALLER_UNTRUSTED";
    case InstallerOutcome::kNotStarted: return L"STR_INSTALLER_NOT_STARTED";
    default: return L"STR_INSTALL_FAILED";
  }
}

void InstallSession::InstallFailed(InstallerOutcome outcome) {
  LOG_INFO("StartInstallExe：installer %s", InstallerOutcomeName(outcome));
  StopTimer(kTimerInstallProgress);
  StopTimer(kTimerBannerRotate);
  StopTimer(kTimerFeedWait);
  // What the installer left (its helper, the downloaded file, the progress file) goes now; a retry
  // downloads the installer again.
  CleanupInstallFiles();
  SetTaskbarState(TaskbarProgress::kError);
  std::wstring text = Text(FailureTextKey(outcome));
  m_view->Run([text](InstallView& v) { v.ShowFailure(text); });
  UpdateWindowSate(kWindow_InstallFailed);
}

void InstallSession::OnClickRetryInstall() {
  LOG_INFO("OnClickRetryInstall");
  if (m_nWindowState.load() != kWindow_InstallFailed) return;
  CleanupInstallFiles();
  UpdateWindowSate(kWindow_Downloading);
  // The size is asked again (the server may have a new installer); the download follows.
  StartPreparation(false);
  StartTimer(kTimerFeedWait, 1000);  // the banner comes back
}

void InstallSession::OnClickDownloadByHand() {
  LOG_INFO("OnClickDownloadByHand");
  if (m_nWindowState.load() != kWindow_InstallFailed) return;
  // The configured address, never one a probe answered.
  m_services.openUrl(m_language->GetDownloadUrl());
  CleanupInstallFiles();
  SetProgress(0);
  UpdateWindowSate(kWindow_Init);
}

void InstallSession::ReadInstallProgress() {
  int percent = 0;
  if (!ReadProgressFile(m_strProgressFile, percent)) return;
  SetProgress(InstallProgressValue(m_nDownloadRatio, percent));
}

void InstallSession::InstallExeFinish() {
  LOG_INFO("InstallExeFinish");
  StopTimer(kTimerBannerRotate);
  StopTimer(kTimerInstallProgress);
  m_view->Run([](InstallView& v) { v.ShowFinishControls(); });
  // The window is never hidden here (only minimised), so there is nothing to show again.
  CleanupInstallFiles();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  SetTaskbarState(TaskbarProgress::kNoProgress);
  std::wstring url = m_language->GetInstalledUrl();
  if (!url.empty()) m_services.openUrl(url);
}

void InstallSession::OnClickStart() {
  bool elevated = m_language->IsRunAsAdmin();
  m_services.launchProgram(InstallPath() + m_language->GetProductExePath(), elevated);
  CloseWithoutQuestion();
}

}  // namespace zk
