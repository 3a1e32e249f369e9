// The install session: window states, the Install click, the preparation worker (redirect, size,
// free space), the download thread and its reports, the failure dialog, the close policy and the
// clean-up of the installer's files. Log source "Window/DuiFrameWnd".
#include "Window/InstallSession.h"

#include <cstdint>

#include "base/TextConvert.h"
#include "feed/BannerFeed.h"
#include "log/Log.h"
#include "system/TaskbarProgress.h"
#include "ui/ImageCache.h"
#include "Window/InstallRules.h"

namespace zk {

using ui::MsgButtons;
using ui::MsgIcon;
using ui::MsgResult;

namespace {

// The context of one download thread: its reports name the session and the download they belong to.
// It lives on the download thread's stack for the whole blocking download call.
struct DownloadContext {
  std::shared_ptr<InstallSession> session;
  std::uint64_t generation;
  DownloadFailure failure;  // filled by the download before a failed end is reported
};

void OnDownloadReport(int32_t kind, int32_t value, int32_t extra, void* context) {
  auto* ctx = static_cast<DownloadContext*>(context);
  ctx->session->OnDownloadEvent(ctx->generation, kind, value, extra, &ctx->failure);
}

}  // namespace

std::shared_ptr<InstallSession> InstallSession::Create(Setup setup, std::shared_ptr<ViewLink> view) {
  return std::shared_ptr<InstallSession>(new InstallSession(std::move(setup), std::move(view)));
}

InstallSession::InstallSession(Setup setup, std::shared_ptr<ViewLink> view)
    : m_language(std::move(setup.language)),
      m_services(std::move(setup.services)),
      m_view(std::move(view)),
      m_strWorkDir(setup.workDir),
      m_strProgressFile(setup.workDir + L"temp.progress"),
      m_nDownloadRatio(m_language->GetDownloadRatio()),
      m_nReadFileTimeout(m_language->GetReadFileTimeout()),
      m_strInstallPath(std::move(setup.installPath)) {}

// --- the view, through the link

void InstallSession::SetProgress(int percent) {
  m_view->Run([percent](InstallView& v) { v.SetProgress(percent); });
}

void InstallSession::SetTaskbarState(int state) {
  m_view->Run([state](InstallView& v) { v.SetTaskbarState(state); });
}

void InstallSession::StartTimer(int id, unsigned periodMs) {
  m_view->Run([id, periodMs](InstallView& v) { v.StartTimer(id, periodMs); });
}

void InstallSession::StopTimer(int id) {
  m_view->Run([id](InstallView& v) { v.StopTimer(id); });
}

void InstallSession::CloseWithoutQuestion() {
  m_view->Run([](InstallView& v) { v.CloseWithoutQuestion(); });
}

// --- state

std::wstring InstallSession::DownloadUrl() const {
  std::lock_guard<std::mutex> lock(m_pathLock);
  return m_strDownloadUrl;
}

void InstallSession::SetDownloadUrl(const std::wstring& url) {
  std::lock_guard<std::mutex> lock(m_pathLock);
  m_strDownloadUrl = url;
}

std::wstring InstallSession::InstallPath() const {
  std::lock_guard<std::mutex> lock(m_pathLock);
  return m_strInstallPath;
}

std::wstring InstallSession::LanguageFolder() const {
  return m_strWorkDir + L"language/" + m_language->GetLanguageName() + L"/";
}

bool InstallSession::DownloadRunning() const {
  std::lock_guard<std::mutex> lock(m_downloadLock);
  return m_downloadPhase == kDownloadRunning;
}

void InstallSession::UpdateWindowSate(int32_t state) {
  if (m_nWindowState.exchange(state) == state) return;
  bool hasPages = false;
  m_view->Run([&](InstallView& v) { hasPages = v.HasPages(); });
  if (!hasPages) return;
  switch (state) {
    case kWindow_Init:
      LOG_INFO("UpdateWindowSate:kWindow_Init");
      m_view->Run([](InstallView& v) { v.ShowStatePage(kWindow_Init); });
      break;
    case kWindow_Downloading:
      LOG_INFO("UpdateWindowSate:kWindow_Downloading");
      m_view->Run([](InstallView& v) { v.ShowStatePage(kWindow_Downloading); });
      SetProgress(0);
      break;
    case kWindow_Installing:
      LOG_INFO("UpdateWindowSate:kWindow_Installing");
      StartInstallExe();
      break;
    case kWindow_Finish:
      LOG_INFO("UpdateWindowSate:kWindow_Finish");
      m_view->Run([](InstallView& v) { v.ShowStatePage(kWindow_Finish); });
      InstallExeFinish();
      break;
    case kWindow_InstallFailed:
      LOG_INFO("UpdateWindowSate:kWindow_InstallFailed");
      m_view->Run([](InstallView& v) { v.ShowStatePage(kWindow_InstallFailed); });
      break;
    default:
      break;
  }
}

// --- the Install click and the preparation

void InstallSession::OnClickInstall(const std::wstring& pathText) {
  LOG_INFO("OnClickInstall");
  m_view->Run([](InstallView& v) { v.ShowPathTip(std::wstring()); });
  std::wstring path = NormaliseInstallPath(pathText);
  {
    std::lock_guard<std::mutex> lock(m_pathLock);
    m_strInstallPath = path;
  }
  LOG_INFO_W(L"sel path:%ls", path.c_str());
  if (!IsInstallPathValid(path)) {
    std::wstring tip = Text(L"STR_PATH_INVALID");
    m_view->Run([tip](InstallView& v) { v.ShowPathTip(tip); });
    return;
  }
  LOG_INFO("sel path end");

  // The feed worker writes its results into the session, which it keeps alive.
  std::shared_ptr<InstallSession> self = shared_from_this();
  BannerFeedTarget feed;
  feed.feedUrl = m_language->GetFeedUrl();
  feed.imageFolder = LanguageFolder();
  feed.bannerCount = &m_nBannerCount;
  feed.imagesReady = &m_bImagesReady;
  // Banner pictures are decoded on the feed's thread; the window only takes the decoded result.
  feed.checkPicture = [](const std::wstring& path, std::string* why) {
    return zk::ui::ImageCache::Predecode(zk::WideToUtf8(path), why);
  };
  m_services.startThread([self, feed] { self->m_services.downloadBannerImages(feed); });

  StartPreparation(true);

  LOG_INFO("send ga begin");
  m_services.sendGaAsync(0);
  LOG_INFO("send ga end");

  LOG_INFO("change page downloading begin");
  UpdateWindowSate(kWindow_Downloading);
  LOG_INFO("change page downloading end");
  StartTimer(kTimerFeedWait, 1000);
}

void InstallSession::StartPreparation(bool resolveRedirect) {
  std::shared_ptr<InstallSession> self = shared_from_this();
  ++m_nPreparing;
  m_services.startThread([self, resolveRedirect] {
    if (resolveRedirect) self->PrepareDownload();
    else self->ProbeAndDownload();
    --self->m_nPreparing;
  });
}

void InstallSession::PrepareDownload() {
  std::wstring source = m_language->GetDownloadUrlEx();
  if (!source.empty()) {
    std::wstring host, path, location;
    SplitUrl(source, host, path);
    // The probe is plain HTTP: its answer may only point at the configured download host over TLS.
    // No answer, an empty one or any other address keeps the configured address.
    std::string why;
    if (!m_services.getRedirectUrl(host, path, location)) {
      LOG_INFO("redirect probe: no usable answer; keeping the configured address");
    } else if (!IsProbedUrlAcceptable(m_language->GetDownloadUrl(), location, why)) {
      LOG_INFO_W(L"redirect probe answer \"%ls\" ignored (%ls); keeping the configured address", location.c_str(),
                 Utf8ToWide(why).c_str());
    } else {
      SetDownloadUrl(location);
      LOG_INFO_W(L"get redirect Url:%ls", location.c_str());
    }
  }
  ProbeAndDownload();
}

void InstallSession::ProbeAndDownload() {
  m_bSizeAdopted = false;
  std::wstring url = DownloadUrl();
  LOG_INFO("get file size begin");
  std::int64_t size = m_services.getRemoteFileSize(url);
  LOG_INFO("get file size end");

  // There are no drive letters here: the free space is that of the file system holding the path.
  LOG_INFO("get disk size begin");
  std::uint32_t freeMB = 0;
  bool haveFree = m_services.getFreeSpaceMB(InstallPath(), freeMB);
  LOG_INFO("get disk size end");
  if (!haveFree) {
    LOG_INFO("OnClickInstall：GetFreeSize Failed");
    return;
  }

  std::int64_t sizeMB = size >> 20;
  std::int64_t required = RequiredSpaceMB(size);
  if (static_cast<std::int64_t>(freeMB) < required) {
    LOG_INFO("OnClickInstall：filesize:%dMB--FreeSize:%dMB", static_cast<int>(sizeMB), static_cast<int>(freeMB));
    ShowNoSpace(size);
    return;
  }
  m_nInstallerSize = size;
  std::wstring file = InstallerFile();
  m_services.judgeDeleteHistoryFile(url, size, file);
  StartDownload(url, file);
}

bool InstallSession::AdoptServerSize(std::int64_t bytes) {
  if (bytes <= 0 || m_bSizeAdopted.exchange(true)) return false;
  LOG_INFO("the server sends %lld bytes where the size probe said %lld: the server's size counts",
           static_cast<long long>(bytes), static_cast<long long>(m_nInstallerSize.load()));
  std::uint32_t freeMB = 0;
  if (m_services.getFreeSpaceMB(InstallPath(), freeMB) && static_cast<std::int64_t>(freeMB) < RequiredSpaceMB(bytes)) {
    LOG_INFO("OnClickInstall：filesize:%dMB--FreeSize:%dMB", static_cast<int>(bytes >> 20), static_cast<int>(freeMB));
    SetTaskbarState(TaskbarProgress::kError);
    ShowNoSpace(bytes);
    return true;
  }
  m_nInstallerSize = bytes;
  std::wstring url = DownloadUrl();
  std::wstring file = InstallerFile();
  m_services.judgeDeleteHistoryFile(url, bytes, file);
  return StartDownload(url, file);
}

void InstallSession::DiscardPartialDownload() {
  const std::wstring file = InstallerFile();
  if (!RemoveTemporaryFileWrap(file)) LOG_INFO("the partial download %s.tmp could not be removed", WideToUtf8(file).c_str());
}

// --- the download

bool InstallSession::StartDownload(const std::wstring& url, const std::wstring& file) {
  if (url.empty() || file.empty()) return false;
  std::uint64_t generation = 0;
  {
    // Never two downloads of the same file: a running one refuses a second start; a stopped one that
    // is still winding down may be replaced (its reports are then ignored).
    std::lock_guard<std::mutex> lock(m_downloadLock);
    if (m_downloadPhase == kDownloadRunning) {
      LOG_INFO("StartDownload: a download is already running");
      return false;
    }
    m_downloadPhase = kDownloadRunning;
    m_lastEnd = kDownloadStopped;
    generation = ++m_downloadGeneration;
  }
  std::shared_ptr<InstallSession> self = shared_from_this();
  m_services.startThread([self, url, file, generation] {
    DownloadContext context{self, generation, {}};
    DownloadRequest request;
    request.connections = 16;
    request.context = &context;
    request.url = url;
    request.filePath = file;
    request.expectedSize = self->m_nInstallerSize.load();
    request.failure = &context.failure;
    self->m_services.httpDownloadFile(request, &OnDownloadReport, nullptr);
  });
  return true;
}

std::uint64_t InstallSession::StopDownload() {
  std::uint64_t stopped = 0;
  {
    std::lock_guard<std::mutex> lock(m_downloadLock);
    if (m_downloadPhase == kDownloadRunning) {
      m_downloadPhase = kDownloadStopping;
      stopped = m_downloadGeneration;
    }
  }
  m_services.stopHttpDownload();
  return stopped;
}

void InstallSession::OnDownloadEvent(std::uint64_t generation, int32_t kind, int32_t value, int32_t extra,
                                     const DownloadFailure* failure) {
  {
    // Reports of a stopped download that a newer one replaced change nothing.
    std::lock_guard<std::mutex> lock(m_downloadLock);
    if (generation != m_downloadGeneration) {
      if (kind == kDownloadEnd) LOG_INFO("download of an earlier attempt ended with %d", value);
      return;
    }
    if (kind == kDownloadEnd) {
      // A stop that nobody here asked for (the engine gave up on its own) is a failure the user
      // hears about, never a download that silently stops.
      if (value == kDownloadStopped && m_downloadPhase == kDownloadRunning) {
        LOG_INFO("download ended with %d without being stopped: failed", value);
        value = kDownloadFailed;
      }
      m_downloadPhase = kDownloadIdle;
      m_lastEnd = value == kDownloadIncomplete ? kDownloadFailed : value;
    }
  }
  switch (kind) {
    case kDownloadProgress:
      SetProgress(DownloadProgressValue(m_nDownloadRatio, value));
      break;
    case kDownloadEnd: {
      LOG_INFO("download ended with %d after %d s", value, extra);
      if (value == kDownloadFailed && failure && failure->noSpace) {
        LOG_INFO("HttpDownloadEnd：no space: %s", failure->text.c_str());
        SetTaskbarState(TaskbarProgress::kError);
        // What the download wrote gives the space back; nothing of it can be resumed on a full disk.
        DiscardPartialDownload();
        // Retrying cannot help a full disk: the user is told how much space the installation needs.
        // Without any size the message could name no figure; the failure dialog says it instead.
        const std::int64_t needed = failure->fileSize > 0 ? failure->fileSize : m_nInstallerSize.load();
        if (needed > 0) {
          ShowNoSpace(needed);
          break;
        }
      }
      if (value == kDownloadFailed && failure && failure->sizeChanged) {
        LOG_INFO("HttpDownloadEnd：size changed: %s", failure->text.c_str());
        if (AdoptServerSize(failure->fileSize)) break;
      }
      OnDownloadEnd(value);
      break;
    }
    default:
      break;
  }
}

void InstallSession::OnDownloadEnd(int32_t code) {
  switch (code) {
    case kDownloadOk: DownloadSuccess(); break;
    case kDownloadFailed: DownloadFailed(); break;
    case kDownloadIncomplete:
      LOG_INFO("HttpDownloadEnd：Incomplete");
      DownloadFailed();
      break;
    default: break;  // stopped: whoever stopped it decides what comes next
  }
}

void InstallSession::DownloadSuccess() {
  LOG_INFO("HttpDownloadEnd：Success");
  m_services.sendGaAsync(1);
  // The bar shows the download's end before the installer stage starts: an installer that fails at
  // once shows its failure (and the taskbar's error state) after it, never under it.
  SetProgress(m_nDownloadRatio);
  UpdateWindowSate(kWindow_Installing);
}

void InstallSession::DownloadFailed() {
  LOG_INFO("HttpDownloadEnd：Failed");
  SetTaskbarState(TaskbarProgress::kError);
  std::wstring text = Text(L"STR_NETWORK_ERROR") + L"\n\n" + Text(L"STR_OPERATE_TIP");
  switch (m_view->Ask(text, MsgButtons::kAbortRetryIgnore, MsgIcon::kWarning)) {
    case MsgResult::kAbort:
      DiscardPartialDownload();
      CloseWithoutQuestion();
      break;
    case MsgResult::kRetry:
      CleanupInstallFiles();
      // A download started meanwhile (a close answered No while this box was open) is replaced, not
      // left running with the retry refused.
      StopDownload();
      // The server may have changed the file (or answered the last probe with an error page): the
      // size is asked again before the download.
      ++m_nPreparing;
      ProbeAndDownload();
      --m_nPreparing;
      break;
    case MsgResult::kIgnore:
      // The browser gets the configured address, never one a probe answered.
      m_services.openUrl(m_language->GetDownloadUrl());
      CleanupInstallFiles();
      DiscardPartialDownload();
      SetProgress(0);
      UpdateWindowSate(kWindow_Init);
      break;
    default:
      break;  // the window is gone
  }
}

void InstallSession::ShowNoSpace(std::int64_t installerBytes) {
  std::wstring unit = Text(L"STR_MB");
  if (unit.empty()) unit = L"MB";
  std::wstring message = Text(L"STR_STORAGE") + L" " + std::to_wstring(RequiredSpaceMB(installerBytes)) + L" " + unit;
  if (m_view->Ask(message, MsgButtons::kOk, MsgIcon::kNone) == MsgResult::kOk) {
    SetProgress(0);
    UpdateWindowSate(kWindow_Init);
  }
}

// --- the close policy

bool InstallSession::OnCloseRequest(int param) {
  if (param == kCloseWithoutQuestion) {
    CleanupInstallFiles();
    return true;
  }
  bool finishShown = false, hasPages = false;
  int page = -1;
  m_view->Run([&](InstallView& v) {
    finishShown = v.StartButtonShown();
    hasPages = v.HasPages();
    page = v.CurrentPage();
  });
  if (finishShown) {
    CleanupInstallFiles();
    return true;
  }
  if (!hasPages || m_bCloseQuestionOpen) return false;  // handled: the window stays

  m_bCloseQuestionOpen = true;
  std::wstring text = Text(L"STR_CLOSE_TIP1");
  bool busyPage = page == 1;
  if (busyPage) {
    text = Text(L"STR_CLOSE_TIP2");
    StopDownload();
  }
  MsgResult answer = m_view->Ask(text, MsgButtons::kYesNo, MsgIcon::kQuestion);
  m_bCloseQuestionOpen = false;

  if (answer == MsgResult::kYes) {
    CleanupInstallFiles();
    return true;
  }
  if (answer == MsgResult::kNo && busyPage && m_nWindowState.load() == kWindow_Downloading) {
    // Resume what was stopped. While the preparation worker still probes, it starts the download
    // itself once its checks pass; starting one here would skip them. A download that failed and
    // waits for the answer to its own dialog is that dialog's to restart.
    bool failurePending = false;
    {
      std::lock_guard<std::mutex> lock(m_downloadLock);
      failurePending = m_downloadPhase == kDownloadIdle && m_lastEnd == kDownloadFailed;
    }
    if (!Preparing() && !failurePending) StartDownload(DownloadUrl(), InstallerFile());
  }
  return false;
}

void InstallSession::CleanupInstallFiles() {
  KillSilentInstallProcess();
  RemoveFileIfAny(InstallerFile());
  RemoveFileIfAny(m_strProgressFile);
}

void InstallSession::KillSilentInstallProcess() {
  ProcessId pid = 0;
  if (m_services.findProcessByName(L"zorkan-download.tmp", pid)) {
    LOG_INFO("KillSilentInstallProcess");
    m_services.killProcess(pid);
  }
}

}  // namespace zk
