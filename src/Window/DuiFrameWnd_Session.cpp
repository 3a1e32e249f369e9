// The install session: window states, the Install click, the preparation worker (redirect, size,
// free space), the download thread and its reports, the failure dialog, the close policy and the
// clean-up of the installer's files.
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "base/TextConvert.h"
#include "feed/BannerFeed.h"
#include "log/Log.h"
#include "Window/DuiFrameWnd.h"
#include "Window/InstallRules.h"

using zk::ui::Control;
using zk::ui::MsgButtons;
using zk::ui::MsgIcon;
using zk::ui::MsgResult;

// The context of one download thread: its reports name the window and the download they belong to.
struct CDuiFrameWnd::DownloadContext {
  // The window whose members the static event callback uses.
  CDuiFrameWnd* window;
  // Compared with m_downloadGeneration on every report, so a thread left over from an earlier
  // start is recognised.
  std::uint64_t generation;
  DownloadFailure failure;  // filled by the session before a failed end is reported
};

// The exchange turns a repeat of the current state into a no-op, so each state's work runs once
// per change. Worker threads call this too (installer and download ends), so control access goes
// through OnWindow. Without a "switch" control the new state is stored but nothing else happens.
void CDuiFrameWnd::UpdateWindowSate(int32_t state) {
  if (m_nWindowState.exchange(state) == state) return;
  bool hasSwitch = false;
  OnWindow([&] { hasSwitch = FindControl("switch") != nullptr; });
  if (!hasSwitch) return;
  switch (state) {
    case kWindow_Init:
      LOG_INFO("UpdateWindowSate:kWindow_Init");
      OnWindow([this] {
        FindControl("switch")->SelectItem(0);
        if (Control* start = FindControl("btn_start")) start->SetVisible(false);
      });
      break;
    case kWindow_Downloading:
      LOG_INFO("UpdateWindowSate:kWindow_Downloading");
      OnWindow([this] {
        // Leaving the home page unchecks the customise box before page 1 is shown.
        if (Control* fold = FindControl("chk_fold")) fold->Selected(false, true);
        FindControl("switch")->SelectItem(1);
      });
      SetProgress(0);
      break;
    case kWindow_Installing:
      LOG_INFO("UpdateWindowSate:kWindow_Installing");
      // StartInstallExe runs on whichever thread set the state, for example the download thread
      // after a successful download.
      StartInstallExe();
      break;
    case kWindow_Finish:
      LOG_INFO("UpdateWindowSate:kWindow_Finish");
      OnWindow([this] { FindControl("switch")->SelectItem(0); });
      // The finish state returns to page 0 and then runs the finish steps.
      InstallExeFinish();
      break;
    default:
      break;
  }
}

// The normalised path is stored even when it proves invalid; an invalid one only shows the tip and
// stops before any thread starts.
void CDuiFrameWnd::OnClickInstall() {
  LOG_INFO("OnClickInstall");
  ShowPathTip(std::wstring());
  std::wstring path = zk::NormaliseInstallPath(m_pEditPath ? m_pEditPath->GetTextW() : std::wstring());
  m_strInstallPath = path;
  LOG_INFO_W(L"sel path:%ls", path.c_str());
  if (!zk::IsInstallPathValid(path)) {
    ShowPathTip(m_language.GetText(L"STR_PATH_INVALID"));
    return;
  }
  LOG_INFO("sel path end");

  // The feed worker gets a copy of this target; the two pointers let it fill the banner count and
  // the ready flag that StartBanner checks on each feed-wait tick.
  BannerFeedTarget feed;
  feed.feedUrl = m_language.GetFeedUrl();
  feed.imageFolder = LanguageFolder();
  feed.bannerCount = &m_nBannerCount;
  feed.imagesReady = &m_bImagesReady;
  auto& services = m_options.services;
  services.startThread([feed, &services] { services.downloadBannerImages(feed); });

  // Set before the thread starts, so a close question asked in between already knows that the
  // preparation worker will start the download itself.
  m_bPreparing = true;
  services.startThread([this] {
    PrepareDownload();
    m_bPreparing = false;
  });

  LOG_INFO("send ga begin");
  services.sendGaAsync(0);
  LOG_INFO("send ga end");

  LOG_INFO("change page downloading begin");
  UpdateWindowSate(kWindow_Downloading);
  LOG_INFO("change page downloading end");
  // StartBanner is tried every second until the feed worker has the images.
  StartTimer(kTimerFeedWait, 1000);
}

// Runs on the preparation worker. A redirect replaces the download URL only when the lookup
// succeeds; otherwise the URL set earlier is kept.
void CDuiFrameWnd::PrepareDownload() {
  auto& services = m_options.services;
  std::wstring source = m_language.GetDownloadUrlEx();
  if (!source.empty()) {
    std::wstring host, path, location;
    SplitUrl(source, host, path);
    if (services.getRedirectUrl(host, path, location)) {
      SetDownloadUrl(location);
      LOG_INFO_W(L"get redirect Url:%ls", location.c_str());
    }
  }
  std::wstring url = DownloadUrl();
  LOG_INFO("get file size begin");
  std::int64_t size = services.getRemoteFileSize(url);
  LOG_INFO("get file size end");

  // There are no drive letters here: the free space is that of the file system holding the path.
  LOG_INFO("get disk size begin");
  std::uint32_t freeMB = 0;
  bool haveFree = services.getFreeSpaceMB(m_strInstallPath, freeMB);
  LOG_INFO("get disk size end");
  // When the free space cannot be read, preparation ends here: no download starts and no message
  // is shown.
  if (!haveFree) {
    LOG_INFO("OnClickInstall：GetFreeSize Failed");
    return;
  }

  // Used only for the log: 157286400 bytes shift down by 20 to 150 MB.
  std::int64_t sizeMB = size >> 20;
  std::int64_t required = zk::RequiredSpaceMB(size);
  // Free space below RequiredSpaceMB of the file size shows the storage message instead of
  // downloading.
  if (static_cast<std::int64_t>(freeMB) < required) {
    LOG_INFO("OnClickInstall：filesize:%dMB--FreeSize:%dMB", static_cast<int>(sizeMB), static_cast<int>(freeMB));
    ShowNoSpace(size);
    return;
  }
  m_nInstallerSize = size;
  std::wstring file = InstallerFile();
  services.judgeDeleteHistoryFile(url, static_cast<int32_t>(size), file);
  StartDownload(url, file);
}

bool CDuiFrameWnd::StartDownload(const std::wstring& url, const std::wstring& file) {
  if (url.empty() || file.empty()) return false;
  // Never two downloads of the same file: a running one refuses a second start; a stopped one that
  // is still winding down may be replaced.
  int phase = m_downloadPhase.load();
  // Idle or stopping becomes running; running refuses. A failed weak exchange reloads phase, so
  // the loop checks the new value again before retrying.
  do {
    if (phase == kDownloadRunning) {
      LOG_INFO("StartDownload: a download is already running");
      return false;
    }
  } while (!m_downloadPhase.compare_exchange_weak(phase, kDownloadRunning));
  // Bumped only after the phase is claimed; from now on reports of any older thread are ignored by
  // OnDownloadEvent.
  std::uint64_t generation = ++m_downloadGeneration;
  auto& services = m_options.services;
  services.startThread([this, url, file, generation, &services] {
    // The context lives on the download thread's stack for as long as httpDownloadFile runs, and
    // its address is what the callback receives.
    DownloadContext context{this, generation, {}};
    DownloadRequest request;
    request.connections = 16;
    request.context = &context;
    request.url = url;
    request.filePath = file;
    request.expectedSize = m_nInstallerSize.load();
    request.failure = &context.failure;
    services.httpDownloadFile(request, &CDuiFrameWnd::OnDownloadEvent, nullptr);
  });
  return true;
}

// Moves the phase to stopping only when a download is running; the stop request goes out in either
// case, and the result tells whether one was running.
bool CDuiFrameWnd::StopDownload() {
  int expected = kDownloadRunning;
  bool wasRunning = m_downloadPhase.compare_exchange_strong(expected, kDownloadStopping);
  m_options.services.stopHttpDownload();
  return wasRunning;
}

// Static callback called on the download thread with the context given in StartDownload.
void CDuiFrameWnd::OnDownloadEvent(int32_t kind, int32_t value, int32_t extra, void* context) {
  auto* ctx = static_cast<DownloadContext*>(context);
  CDuiFrameWnd* self = ctx->window;
  // Reports of a stopped download that a newer one replaced change nothing.
  if (ctx->generation != self->m_downloadGeneration.load()) {
    if (kind == kDownloadEnd) LOG_INFO("download of an earlier attempt ended with %d", value);
    return;
  }
  switch (kind) {
    case kDownloadProgress:
      self->SetProgress(zk::DownloadProgressValue(self->m_nDownloadRatio, value));
      break;
    case kDownloadEnd:
      // Any end of the current download returns the phase to idle, which lets Retry or a resumed
      // close start a new download.
      self->m_downloadPhase = kDownloadIdle;
      LOG_INFO("download ended with %d after %d s", value, extra);
      if (value == kDownloadFailed && ctx->failure.noSpace) {
        // Retrying cannot help a full disk: the user is told how much space the installation needs.
        LOG_INFO("HttpDownloadEnd：no space: %s", ctx->failure.text.c_str());
        self->SetTaskbarState(TaskbarProgress::kError);
        // The size reported with the failure is used when known, else the size probed before the
        // download.
        self->ShowNoSpace(ctx->failure.fileSize > 0 ? ctx->failure.fileSize : self->m_nInstallerSize.load());
        break;
      }
      self->OnDownloadEnd(value);
      break;
    default:
      break;
  }
}

void CDuiFrameWnd::OnDownloadEnd(int32_t code) {
  switch (code) {
    case kDownloadOk: DownloadSuccess(); break;
    case kDownloadFailed: DownloadFailed(); break;
    // An incomplete download closes the window without a question; any other code is left to
    // whoever stopped the download.
    case kDownloadIncomplete: Close(kCloseWithoutQuestion); break;
    default: break;  // stopped: whoever stopped it decides what comes next
  }
}

void CDuiFrameWnd::DownloadSuccess() {
  LOG_INFO("HttpDownloadEnd：Success");
  m_options.services.sendGaAsync(1);
  // The installing state starts the installer first, then the bar is set to the download ratio,
  // the part of the bar that belongs to downloading.
  UpdateWindowSate(kWindow_Installing);
  SetProgress(m_nDownloadRatio);
}

void CDuiFrameWnd::DownloadFailed() {
  LOG_INFO("HttpDownloadEnd：Failed");
  SetTaskbarState(TaskbarProgress::kError);
  std::wstring text = m_language.GetText(L"STR_NETWORK_ERROR") + L"\n\n" + m_language.GetText(L"STR_OPERATE_TIP");
  // Ask blocks until the user answers.
  switch (Ask(text, MsgButtons::kAbortRetryIgnore, MsgIcon::kWarning)) {
    case MsgResult::kAbort:
      Close(kCloseWithoutQuestion);
      break;
    case MsgResult::kRetry:
      // Retry deletes the partial files and restarts with the same URL and file; the phase is
      // already idle from the end report, so StartDownload accepts it.
      CleanupInstallFiles();
      m_options.services.stopHttpDownload();
      StartDownload(DownloadUrl(), InstallerFile());
      break;
    case MsgResult::kIgnore:
      // Ignore opens the download URL for a manual download and returns to the home page with the
      // bar at 0.
      m_options.services.openUrl(DownloadUrl());
      CleanupInstallFiles();
      SetProgress(0);
      UpdateWindowSate(kWindow_Init);
      break;
    default:
      break;  // the window is gone
  }
}

void CDuiFrameWnd::ShowNoSpace(std::int64_t installerBytes) {
  std::wstring unit = m_language.GetText(L"STR_MB");
  if (unit.empty()) unit = L"MB";
  // For example "STR_STORAGE 300 MB", with 300 from RequiredSpaceMB and "MB" when the language has
  // no unit text.
  std::wstring message =
      m_language.GetText(L"STR_STORAGE") + L" " + std::to_wstring(zk::RequiredSpaceMB(installerBytes)) + L" " + unit;
  if (Ask(message, MsgButtons::kOk, MsgIcon::kNone) == MsgResult::kOk) {
    SetProgress(0);
    UpdateWindowSate(kWindow_Init);
  }
}

// Closing without a question, or closing once Start is visible, closes at once after clean-up.
// Otherwise the user is asked, and m_bCloseQuestionOpen drops further requests while that question
// is open.
void CDuiFrameWnd::OnCloseRequest(int param) {
  if (param == kCloseWithoutQuestion) {
    CleanupInstallFiles();
    SkinWindow::OnCloseRequest(param);
    return;
  }
  Control* start = FindControl("btn_start");
  if (start && start->IsVisible()) {
    CleanupInstallFiles();
    SkinWindow::OnCloseRequest(param);
    return;
  }
  Control* pages = FindControl("switch");
  if (!pages || m_bCloseQuestionOpen) return;  // handled: the window stays

  m_bCloseQuestionOpen = true;
  std::wstring text = m_language.GetText(L"STR_CLOSE_TIP1");
  // Page 1 is the download page: the download is stopped while the question is shown.
  bool busyPage = pages->CurSel() == 1;
  if (busyPage) {
    text = m_language.GetText(L"STR_CLOSE_TIP2");
    StopDownload();
  }
  MsgResult answer = Ask(text, MsgButtons::kYesNo, MsgIcon::kQuestion);
  m_bCloseQuestionOpen = false;

  // Yes closes after clean-up. No on the download page resumes the download, unless the
  // preparation worker will still start it.
  if (answer == MsgResult::kYes) {
    CleanupInstallFiles();
    SkinWindow::OnCloseRequest(param);
  } else if (answer == MsgResult::kNo && busyPage && m_nWindowState.load() == kWindow_Downloading) {
    // Resume what was stopped. While the preparation worker still probes, it starts the download
    // itself; starting one here as well would fetch the same file twice.
    if (!m_bPreparing.load()) StartDownload(DownloadUrl(), InstallerFile());
  }
}

void CDuiFrameWnd::CleanupInstallFiles() {
  // The silent installer is ended first, then its installer file and progress file are deleted.
  KillSilentInstallProcess();
  ::unlink(zk::WideToUtf8(InstallerFile()).c_str());
  ::unlink(zk::WideToUtf8(m_strProgressFile).c_str());
}

void CDuiFrameWnd::KillSilentInstallProcess() {
  pid_t pid = 0;
  if (m_options.services.findProcessByName(L"zorkan-download.tmp", pid)) {
    LOG_INFO("KillSilentInstallProcess");
    m_options.services.killProcess(pid);
  }
}
