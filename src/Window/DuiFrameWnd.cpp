// Start-up of the main window: construction, the work environment, the skin hooks, InitData and
// the toolkit hooks that route to the session, view, installer and banner files.
#include "Window/DuiFrameWnd.h"

#include <atomic>

#include "base/FileUtil.h"
#include "base/TextConvert.h"
#include "BuildSettings.h"
#include "common/WorkEnvironment.h"
#include "feed/BannerFeed.h"
#include "log/Log.h"
#include "system/SystemInfo.h"

using zk::ui::Notification;

namespace {

// The program's own window sets up its work environment once per process, whichever of the entry
// point, the skin-file hook and InitData comes first.
std::atomic<bool> g_workEnvironmentDone{false};

}  // namespace

CDuiFrameWnd::CDuiFrameWnd() : CDuiFrameWnd(Options()) {}

CDuiFrameWnd::CDuiFrameWnd(Options options)
    : m_options(std::move(options)),
      m_resources(m_options.resources ? *m_options.resources : zk::ResourceBlock::Self()),
      m_language(std::make_shared<LanguageManager>()) {
  // The notification map: clicks of every sender, the two check boxes and the path edit.
  Map().Add("click", "", [this](Notification& n) { OnClick(n); });
  Map().Add("selectchanged", "chk_fold", [this](Notification&) { OnFoldChanged(); });
  Map().Add("selectchanged", "chk_agree", [this](Notification&) { OnAgreeChanged(); });
  Map().Add("textchanged", "edit_path", [this](Notification&) { OnPathTextChanged(); });
}

CDuiFrameWnd::~CDuiFrameWnd() { EndSession(); }

void CDuiFrameWnd::InitWorkEnvironment() {
  if (m_bWorkEnvironmentDone) return;
  m_bWorkEnvironmentDone = true;
  if (m_options.workDir.empty()) {
    if (g_workEnvironmentDone.exchange(true)) return;
    zk::InitWorkEnvironment(m_strWorkDir, *m_language);
    return;
  }
  m_strWorkDir = m_options.workDir;
  if (m_strWorkDir.back() != L'/') m_strWorkDir += L'/';
  zk::PrepareWorkEnvironment(m_strWorkDir, m_resources, *m_language, m_options.uiLanguageCode);
}

void CDuiFrameWnd::LoadResZipFile() { zk::LoadResZipFile(m_strWorkDir, m_resources); }

void CDuiFrameWnd::LoadDomainFile() { m_language->SetCustom(zk::LoadDomainToken(m_resources)); }
std::wstring CDuiFrameWnd::GetInstanceName() const {
  std::wstring path = m_options.programPath.empty() ? zk::Utf8ToWide(zk::ProgramPath()) : m_options.programPath;
  std::wstring name = GetFileDescription(path);
  if (!name.empty()) return name;
  // The base name: after the last folder separator ("/", and on Windows "\" too), before the last
  // "." of the path (a dot in a folder name leaves the whole file name).
  auto slash = path.find_last_of(zk::kFolderSeparators);
  auto dot = path.rfind(L'.');
  std::size_t start = slash == std::wstring::npos ? 0 : slash + 1;
  std::size_t end = (dot == std::wstring::npos || (slash != std::wstring::npos && dot < slash)) ? path.size() : dot;
  return path.substr(start, end - start);
}

std::wstring CDuiFrameWnd::GetWindowTitle() const { return m_language->GetText(L"STR_MESSAGEBOX_TITLE"); }

std::string CDuiFrameWnd::GetSkinFile() {
  InitWorkEnvironment();
  return m_language->IsRightToLeft() ? "main_rtl.xml" : "main.xml";
}

void CDuiFrameWnd::OnInitialized() {
  if (Host()) {
    const std::string* icon = m_resources.Find(zk::kResIcon);
    if (icon ? !Host()->SetIcon(*icon) : !Host()->HasProgramIcon()) LOG_INFO("window icon not available");
    Host()->SetTitle(zk::WideToUtf8(GetWindowTitle()));
  }
  InitData();
  if (!m_pTaskbar && m_options.createTaskbar) {
    m_pTaskbar = TaskbarProgress::Create();
    m_pTaskbar->Attach(this);
    m_pTaskbar->SetState(TaskbarProgress::kNormal);
  }
  m_options.services.configureAnalytics(m_language->GetGaCategory());
}

void CDuiFrameWnd::InitData() {
  EndSession();
  m_pEditPath = m_pLabelTip = m_pChkFold = m_pLabelProgress = m_pProgress = nullptr;
  m_pTaskbar.reset();
  m_strInstallPath = GetProgFilesFolder();
  InitWorkEnvironment();
  LoadDomainFile();

  // The session reaches this window only through the link; the host posts its calls.
  auto post = [this](std::function<void()> fn) {
    if (zk::ui::IWindowHost* host = Host()) host->Post(std::move(fn));
  };
  auto onWindowThread = [this] {
    zk::ui::IWindowHost* host = Host();
    return host && host->IsWindowThread();
  };
  zk::InstallSession::Setup setup;
  setup.language = m_language;
  setup.services = m_options.services;
  setup.workDir = m_strWorkDir;
  setup.installPath = m_strInstallPath;
  m_session = zk::InstallSession::Create(std::move(setup), zk::ViewLink::Create(*this, post, onWindowThread));

  ApplyTexts();
  m_pLabelProgress = FindControl("label_progress");
  m_pLabelTip = FindControl("label_tip");
  m_pProgress = FindControl("progress_download");
  m_session->UpdateWindowSate(kWindow_Init);

  std::wstring program = m_options.programPath.empty() ? zk::Utf8ToWide(zk::ProgramPath()) : m_options.programPath;
  LOG_INFO_W(L"Windows Version:%ls", GetOsProductName().c_str());
  LOG_INFO("Windows Bit:%s", Is64BitWindows() ? "x64" : "x86");
  LOG_INFO_W(L"downloader version:%ls", GetFileVersion(program).c_str());
  LOG_INFO("DownloadRatio:%d  ==== ReadFileTimeout:%d", m_session->DownloadRatio(), m_session->ReadFileTimeout());
}

void CDuiFrameWnd::EndSession() {
  if (m_session) m_session->View().Cut();
}

void CDuiFrameWnd::Notify(Notification& n) {
  // Clicking into the read-only path edit opens the folder chooser instead.
  if (n.type == "setfocus" && n.sender && n.sender->Name() == "edit_path") {
    OnClickBrowse();
    if (zk::ui::Control* browse = FindControl("btn_browse")) SetFocus(browse);
    n.handled = true;
  }
}

void CDuiFrameWnd::OnCloseRequest(int param) {
  if (!m_session || m_session->OnCloseRequest(param)) SkinWindow::OnCloseRequest(param);
}

void CDuiFrameWnd::OnDestroyed() {
  if (Host()) {
    Host()->KillTimer(kTimerBannerRotate);
    Host()->KillTimer(kTimerInstallProgress);
    Host()->KillTimer(kTimerFeedWait);
  }
  EndSession();
  if (Host()) Host()->Quit(18);
}

void CDuiFrameWnd::OnDetached() { EndSession(); }

void CDuiFrameWnd::OnTimer(int id) {
  switch (id) {
    case kTimerBannerRotate: ShowNextBanner(); break;
    case kTimerInstallProgress:
      if (m_session) m_session->ReadInstallProgress();
      break;
    case kTimerFeedWait: StartBanner(); break;
    default: break;
  }
}
