// The modal dialogs of the Win32 host: message boxes as task dialogs with buttons of our own (so they
// speak the window's language, which MessageBoxW cannot), and the folder chooser of the shell.
#include "ui/Win32Host_win.h"

#include <commctrl.h>
#include <shobjidl.h>
#include <wrl/client.h>

#include <vector>

#include "log/Log.h"

using Microsoft::WRL::ComPtr;

namespace zk {
namespace ui {

namespace {

// A dialog text of ours ("_" marks the mnemonic, "__" is an underscore) in Windows' notation ("&"
// marks it, "&&" is an ampersand); an empty text takes the English one.
std::wstring ButtonText(const std::string& text, const char* english) {
  const std::wstring in = Utf16Of(text.empty() ? std::string(english) : text);
  std::wstring out;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == L'&') {
      out += L"&&";
    } else if (in[i] == L'_' && i + 1 < in.size()) {
      out += in[i + 1] == L'_' ? L'_' : L'&';
      if (in[i + 1] == L'_') ++i;
    } else {
      out += in[i];
    }
  }
  return out;
}

using TaskDialogIndirectFn = HRESULT(WINAPI*)(const TASKDIALOGCONFIG*, int*, int*, BOOL*);

// Task dialogs are in common controls 6, which the program's manifest asks for; a program without
// it (or a system without them) gets MessageBoxW and its system-language buttons.
TaskDialogIndirectFn TaskDialogFunction() {
  HMODULE comctl = GetModuleHandleW(L"comctl32.dll");
  if (!comctl) comctl = LoadLibraryW(L"comctl32.dll");
  FARPROC proc = comctl ? GetProcAddress(comctl, "TaskDialogIndirect") : nullptr;
  return reinterpret_cast<TaskDialogIndirectFn>(reinterpret_cast<void*>(proc));
}

HRESULT CALLBACK OnTaskDialogEvent(HWND hwnd, UINT notification, WPARAM, LPARAM, LONG_PTR) {
  // The box comes to the front even when the program is not the foreground one (a worker asks).
  if (notification == TDN_CREATED) SetForegroundWindow(hwnd);
  return S_OK;
}

}  // namespace

MsgResult Win32Host::MessageBox(const MessageBoxParams& p) {
  HWND owner = native_->hwnd && !destroyed_ ? native_->hwnd : nullptr;
  const std::wstring text = Utf16Of(p.text), caption = Utf16Of(p.caption);
  skin_.CancelMouse();
  struct Button {
    MsgResult result;
    std::wstring text;
  };
  std::vector<Button> buttons;
  const DialogTexts& t = dialogTexts_;
  MsgResult onClose = MsgResult::kNone;  // what closing the box answers; kNone: it cannot be closed
  MsgResult def = MsgResult::kOk;
  UINT classic = 0;
  switch (p.buttons) {
    case MsgButtons::kOk:
      buttons = {{MsgResult::kOk, ButtonText(t.ok, "OK")}};
      onClose = MsgResult::kOk;
      classic = MB_OK;
      break;
    case MsgButtons::kOkCancel:
      buttons = {{MsgResult::kOk, ButtonText(t.ok, "OK")}, {MsgResult::kCancel, ButtonText(t.cancel, "Cancel")}};
      onClose = MsgResult::kCancel;
      classic = MB_OKCANCEL;
      break;
    case MsgButtons::kYesNo:
      buttons = {{MsgResult::kYes, ButtonText(t.yes, "_Yes")}, {MsgResult::kNo, ButtonText(t.no, "_No")}};
      def = MsgResult::kYes;
      classic = MB_YESNO;
      break;
    case MsgButtons::kAbortRetryIgnore:
      buttons = {{MsgResult::kAbort, ButtonText(t.abort, "_Abort")},
                 {MsgResult::kRetry, ButtonText(t.retry, "_Retry")},
                 {MsgResult::kIgnore, ButtonText(t.ignore, "_Ignore")}};
      def = MsgResult::kRetry;
      classic = MB_ABORTRETRYIGNORE;
      break;
  }

  static const TaskDialogIndirectFn taskDialog = TaskDialogFunction();
  if (!taskDialog) {
    static bool logged = false;
    if (!logged) LOG_INFO("no task dialogs (common controls 6): message boxes carry the system's button texts");
    logged = true;
    UINT flags = classic | MB_SETFOREGROUND;
    switch (p.icon) {
      case MsgIcon::kInformation: flags |= MB_ICONINFORMATION; break;
      case MsgIcon::kWarning: flags |= MB_ICONWARNING; break;
      case MsgIcon::kQuestion: flags |= MB_ICONQUESTION; break;
      case MsgIcon::kError: flags |= MB_ICONERROR; break;
      case MsgIcon::kNone: break;
    }
    if (p.rtl) flags |= MB_RTLREADING | MB_RIGHT;
    const int r = ::MessageBoxW(owner, text.c_str(), caption.c_str(), flags);
    return r >= IDOK && r <= IDNO ? static_cast<MsgResult>(r) : MsgResult::kNone;
  }

  // The button ids are the classic results (IDOK 1 ... IDNO 7), the numbers of MsgResult.
  std::vector<TASKDIALOG_BUTTON> list;
  for (const Button& b : buttons) list.push_back({static_cast<int>(b.result), b.text.c_str()});
  TASKDIALOGCONFIG config{};
  config.cbSize = sizeof config;
  config.hwndParent = owner;
  config.hInstance = GetModuleHandleW(nullptr);
  config.pszWindowTitle = caption.c_str();
  config.pszContent = text.c_str();
  config.cButtons = static_cast<UINT>(list.size());
  config.pButtons = list.data();
  config.nDefaultButton = static_cast<int>(def);
  config.pfCallback = OnTaskDialogEvent;
  config.dwFlags = TDF_POSITION_RELATIVE_TO_WINDOW;
  // Escape and the close box answer what the classic box answers; Yes/No and Abort/Retry/Ignore need
  // one of their buttons.
  if (onClose != MsgResult::kNone) config.dwFlags |= TDF_ALLOW_DIALOG_CANCELLATION;
  if (p.rtl) config.dwFlags |= TDF_RTL_LAYOUT;
  switch (p.icon) {
    case MsgIcon::kInformation: config.pszMainIcon = TD_INFORMATION_ICON; break;
    case MsgIcon::kWarning: config.pszMainIcon = TD_WARNING_ICON; break;
    case MsgIcon::kError: config.pszMainIcon = TD_ERROR_ICON; break;
    case MsgIcon::kQuestion:
      // Task dialogs have no question mark of their own: the system's icon.
      config.dwFlags |= TDF_USE_HICON_MAIN;
      config.hMainIcon = LoadIconW(nullptr, IDI_QUESTION);
      break;
    case MsgIcon::kNone: break;
  }
  int pressed = 0;
  const HRESULT hr = taskDialog(&config, &pressed, nullptr, nullptr);
  if (FAILED(hr)) {
    LOG_INFO("the message box cannot be shown (0x%08lx)", static_cast<unsigned long>(hr));
    return MsgResult::kNone;
  }
  if (pressed == IDCANCEL && p.buttons == MsgButtons::kOk) return MsgResult::kOk;  // Escape on a lone OK
  for (const Button& b : buttons)
    if (static_cast<int>(b.result) == pressed) return b.result;
  return onClose;
}

bool Win32Host::ChooseFolder(const std::string& title, std::string& path) {
  HWND owner = native_->hwnd && !destroyed_ ? native_->hwnd : nullptr;
  ComPtr<IFileOpenDialog> dialog;
  HRESULT hr = CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&dialog));
  if (FAILED(hr)) {
    LOG_INFO("the folder chooser cannot be made (0x%08lx)", static_cast<unsigned long>(hr));
    return false;
  }
  FILEOPENDIALOGOPTIONS options = 0;
  dialog->GetOptions(&options);
  dialog->SetOptions(options | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST | FOS_NOCHANGEDIR);
  dialog->SetTitle(Utf16Of(title).c_str());
  // The accept button in the window's language; Cancel is the system's own (the dialog has no way
  // to name it).
  dialog->SetOkButtonLabel(ButtonText(dialogTexts_.select, "_Select Folder").c_str());
  skin_.CancelMouse();
  hr = dialog->Show(owner);
  if (hr == HRESULT_FROM_WIN32(ERROR_CANCELLED)) return false;
  ComPtr<IShellItem> item;
  if (SUCCEEDED(hr)) hr = dialog->GetResult(&item);
  wchar_t* chosen = nullptr;
  if (SUCCEEDED(hr)) hr = item->GetDisplayName(SIGDN_FILESYSPATH, &chosen);
  if (FAILED(hr)) {
    LOG_INFO("the folder chooser failed (0x%08lx)", static_cast<unsigned long>(hr));
    return false;
  }
  path = Utf8Of(chosen);
  CoTaskMemFree(chosen);
  // No trailing separator, except on a drive's root ("C:\"), which needs it.
  while (path.size() > 3 && (path.back() == '\\' || path.back() == '/')) path.pop_back();
  return true;
}

}  // namespace ui
}  // namespace zk
