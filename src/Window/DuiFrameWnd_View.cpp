// View binding of the main window: the start-up texts and settings of the controls, the click
// dispatcher and notification handlers, the folder chooser, the path tip, the customise panel, the
// progress display, and the install session's view (pages, questions, taskbar, timers). Window
// thread only.
#include <cstdio>

#include "base/TextConvert.h"
#include "log/Log.h"
#include "system/SystemInfo.h"
#include "Window/DuiFrameWnd.h"
#include "ui/Markup.h"

using zk::ui::Control;
using zk::ui::Notification;

namespace {

// Height of the customise panel ("bottomLayout").
constexpr int kPanelHeight = 75;

}  // namespace

// Missing controls are skipped. The path edit is made read-only, so the folder chooser opened from
// Notify or the browse button is the only way to change it.
void CDuiFrameWnd::ApplyTexts() {
  auto text = [this](const wchar_t* key) { return m_language->GetText(key); };
  auto setText = [this](const char* name, const std::wstring& value) {
    if (Control* c = FindControl(name)) c->SetText(value);
  };
  setText("btn_install", text(L"STR_INSTALL"));
  setText("btn_hide", text(L"STR_HIDE"));
  setText("text_install", text(L"STR_INSTALLING"));
  setText("btn_start", text(L"STR_START"));
  setText("label_path", text(L"STR_INSTALL_PATH"));
  if (Control* tip = FindControl("control_tip")) {
    std::wstring picture = m_strWorkDir + L"language/" + m_language->GetLanguageName() + L"/install_tips.png";
    if (FileExists(picture)) tip->SetBkImage(zk::WideToUtf8(picture));
  }
  m_pEditPath = FindControl("edit_path");
  if (m_pEditPath) {
    // The session's path when a session exists, else the default install folder.
    m_pEditPath->SetText(InstallPath());
    m_pEditPath->SetReadOnly(true);
  }
  setText("btn_browse", text(L"STR_BROWSE"));
  setText("btn_lisence", text(L"STR_LISENCE"));
  setText("label_install", text(L"STR_INSTALLING"));
  setText("label_failed_tip", text(L"STR_INSTALL_FAILED_TIP"));
  setText("btn_retry_install", text(L"STR_RETRY_INSTALL"));
  setText("btn_download_manual", text(L"STR_DOWNLOAD_BY_HAND"));
  // The licence box starts checked; OnAgreeChanged at the end enables Install to match.
  if (Control* agree = FindControl("chk_agree")) agree->Selected(true, true);
  // Names for screen readers where the picture or the neighbouring text says what a control is.
  auto setTip = [this](const char* name, const std::wstring& value) {
    if (Control* c = FindControl(name)) c->SetTooltip(zk::WideToUtf8(value));
  };
  setTip("minbtn", text(L"STR_TIP_MINIMIZE"));
  setTip("closebtn", text(L"STR_TIP_CLOSE"));
  setTip("edit_path", text(L"STR_INSTALL_PATH"));
  // The licence text is turned into UTF-8, its markup removed, and turned back, so the tooltip
  // holds only plain text.
  setTip("chk_agree", zk::Utf8ToWide(zk::ui::StripMarkup(zk::WideToUtf8(text(L"STR_LISENCE")))));
  m_pChkFold = FindControl("chk_fold");
  if (m_pChkFold) {
    m_pChkFold->SetText(text(L"STR_CUSTOMIZE_INSTALL"));
    // The customise box always starts unchecked.
    m_pChkFold->Selected(false, true);
  }
  // The host's dialogs get their button texts and reading direction from the language; without a
  // host this is skipped.
  if (Host()) {
    zk::ui::DialogTexts dialogs;
    auto utf8 = [&text](const wchar_t* key) { return zk::WideToUtf8(text(key)); };
    dialogs.ok = utf8(L"STR_BTN_OK");
    dialogs.cancel = utf8(L"STR_BTN_CANCEL");
    dialogs.yes = utf8(L"STR_BTN_YES");
    dialogs.no = utf8(L"STR_BTN_NO");
    dialogs.abort = utf8(L"STR_BTN_ABORT");
    dialogs.retry = utf8(L"STR_BTN_RETRY");
    dialogs.ignore = utf8(L"STR_BTN_IGNORE");
    dialogs.select = utf8(L"STR_BTN_SELECT");
    dialogs.rtl = m_language->IsRightToLeft();
    Host()->SetDialogTexts(dialogs);
  }
  // The session's download URL is reset from the language each time the texts are applied.
  if (m_session) m_session->SetDownloadUrl(m_language->GetDownloadUrl());
  // A skin whose box starts selected sends no notification above: keep Install in line with it.
  OnAgreeChanged();
}

// Dispatches by sender name; the session actions do nothing while no session exists, and any other
// sender with an "imageIndex" attribute is treated as a banner dot.
void CDuiFrameWnd::OnClick(Notification& n) {
  if (!n.sender) return;
  const std::string& name = n.sender->Name();
  if (name == "btn_install") {
    if (m_session) m_session->OnClickInstall(m_pEditPath ? m_pEditPath->GetTextW() : std::wstring());
  } else if (name == "btn_browse") {
    OnClickBrowse();
  } else if (name == "btn_hide" || name == "btn_failed_min") {
    if (Host()) Host()->Minimize();
  } else if (name == "btn_failed_close") {
    Close(kCloseButtonParam);  // the failure page's own close button, as the home page's
  } else if (name == "btn_start") {
    if (m_session) m_session->OnClickStart();
  } else if (name == "btn_retry_install") {
    if (m_session) m_session->OnClickRetryInstall();
  } else if (name == "btn_download_manual") {
    if (m_session) m_session->OnClickDownloadByHand();
  } else if (name == "btn_lisence") {
    m_options.services.openUrl(m_language->GetLicenceUrl());
  } else if (n.sender->HasCustomAttribute("imageIndex")) {
    OnBannerDotClick(n.sender);
  }
}

void CDuiFrameWnd::OnClickBrowse() {
  if (!Host()) return;
  std::string path;
  // A cancelled chooser leaves the path and the tip as they were.
  if (!Host()->ChooseFolder(zk::WideToUtf8(m_language->GetText(L"STR_SELECT_FOLDER")), path)) return;
  if (m_pEditPath) m_pEditPath->SetText(path);
  ShowPathTip(std::wstring());
}

void CDuiFrameWnd::OnFoldChanged() {
  Control* fold = m_pChkFold ? m_pChkFold : FindControl("chk_fold");
  if (!fold) return;
  bool open = fold->IsSelected();
  if (Control* panel = FindControl("bottomLayout")) panel->SetVisible(open);
  if (Host()) {
    zk::ui::Size size = Host()->GetClientSize();
    // Each change grows or shrinks the client area by the panel height: 400 high becomes 475 when
    // opened and 400 again when closed.
    Host()->ResizeClient(size.cx, size.cy + (open ? kPanelHeight : -kPanelHeight));
  }
}

void CDuiFrameWnd::OnAgreeChanged() {
  Control* agree = FindControl("chk_agree");
  Control* install = FindControl("btn_install");
  if (agree && install) install->SetEnabled(agree->IsSelected());
}

void CDuiFrameWnd::OnPathTextChanged() { ShowPathTip(std::wstring()); }

void CDuiFrameWnd::ShowPathTip(const std::wstring& text) {
  Control* tip = m_pLabelTip ? m_pLabelTip : FindControl("label_tip");
  if (tip) {
    tip->SetText(text);
    tip->SetVisible(!text.empty());
  }
  Control* fold = m_pChkFold ? m_pChkFold : FindControl("chk_fold");
  // Showing a non-empty message also checks the customise box if it is unchecked; an empty text
  // only hides the tip.
  if (!text.empty() && fold && !fold->IsSelected()) fold->Selected(true, true);
}

void CDuiFrameWnd::SetProgress(int p) {
  Control* bar = m_pProgress ? m_pProgress : FindControl("progress_download");
  // Right-to-left skins fill the bar from the other side: 30 is set as 70.
  if (bar) bar->SetValue(m_language->IsRightToLeft() ? 100 - p : p);
  Control* label = m_pLabelProgress ? m_pLabelProgress : FindControl("label_progress");
  if (label) {
    char buf[32];
    // The label shows the value as given, e.g. "30 %".
    std::snprintf(buf, sizeof(buf), "%d %%", p);
    label->SetText(std::string(buf));
  }
  if (m_pTaskbar) {
    m_pTaskbar->SetState(TaskbarProgress::kNormal);
    // A negative value shows as 0 on the taskbar.
    m_pTaskbar->SetValue(p < 0 ? 0 : static_cast<std::uint64_t>(p), 100);
  }
}

// --- the install session's view

bool CDuiFrameWnd::HasPages() const { return FindControl("switch") != nullptr; }

int CDuiFrameWnd::CurrentPage() const {
  Control* pages = FindControl("switch");
  // -1 means there are no pages to read.
  return pages ? pages->CurSel() : -1;
}

// Page 0 is the home page, 1 the download page and 2 the failure page. Finish shows page 0 but
// leaves Start as it is.
void CDuiFrameWnd::ShowStatePage(int state) {
  Control* pages = FindControl("switch");
  if (!pages) return;
  switch (state) {
    case kWindow_Init:
      pages->SelectItem(0);
      if (Control* start = FindControl("btn_start")) start->SetVisible(false);
      break;
    case kWindow_Downloading:
      if (Control* fold = FindControl("chk_fold")) fold->Selected(false, true);
      pages->SelectItem(1);
      break;
    case kWindow_Finish:
      pages->SelectItem(0);
      break;
    case kWindow_InstallFailed:
      pages->SelectItem(2);
      if (Control* retry = FindControl("btn_retry_install")) SetFocus(retry);  // Enter retries
      break;
    default:
      break;
  }
}

void CDuiFrameWnd::ShowFinishControls() {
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
}

void CDuiFrameWnd::ShowFailure(const std::wstring& text) {
  if (Control* label = FindControl("label_failed")) label->SetText(text);
}

bool CDuiFrameWnd::StartButtonShown() const {
  Control* start = FindControl("btn_start");
  return start && start->IsVisible();
}

// Modal question with the window title as caption and the language's reading direction; the result
// tells which button closed it.
zk::ui::MsgResult CDuiFrameWnd::Ask(const std::wstring& text, zk::ui::MsgButtons buttons, zk::ui::MsgIcon icon) {
  zk::ui::MessageBoxParams params;
  params.text = zk::WideToUtf8(text);
  params.caption = zk::WideToUtf8(m_language->GetText(L"STR_MESSAGEBOX_TITLE"));
  params.buttons = buttons;
  params.icon = icon;
  params.rtl = m_language->IsRightToLeft();
  return ShowMessageBox(params);
}

void CDuiFrameWnd::SetTaskbarState(int state) {
  // Does nothing when the window has no taskbar.
  if (m_pTaskbar) m_pTaskbar->SetState(state);
}

void CDuiFrameWnd::StartTimer(int id, unsigned periodMs) {
  // Without a host no timer runs, so the polls and the rotation never fire.
  if (Host()) Host()->SetTimer(id, periodMs);
}

void CDuiFrameWnd::StopTimer(int id) {
  if (Host()) Host()->KillTimer(id);
}

// Goes through OnCloseRequest with the no-question code, which deletes the installer's files
// before closing.
void CDuiFrameWnd::CloseWithoutQuestion() { Close(kCloseWithoutQuestion); }
