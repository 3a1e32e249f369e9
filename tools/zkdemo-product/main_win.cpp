// The demo product on Windows: one window that shows the product's name and the domain token that
// the stub leaves in the file "domain" beside the installed program.
//
//   zorkan-notes.exe            opens the window
//   zorkan-notes.exe --info     writes "<name>\n<domain token>\n" to standard output and exits
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

const wchar_t kProductName[] = L"Zorkan Notes";
// ReadDomain reads at most this many bytes in one call, so a longer token is cut before the
// line-end search.
constexpr DWORD kMaxDomainBytes = 256;

std::wstring ProgramFolder() {
  std::wstring path(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, &path[0], static_cast<DWORD>(path.size()));
  // GetModuleFileNameW returns 0 on failure and the full buffer size when it had to cut the path;
  // either leaves the path empty, which yields ".".
  path.resize(n < path.size() ? n : 0);
  auto slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? L"." : path.substr(0, slash);
}

// The token as the stub writes it: raw bytes, no line end. Empty when the
// file is absent; only the first line of at most kMaxDomainBytes bytes is shown.
std::wstring ReadDomain() {
  const std::wstring file = ProgramFolder() + L"\\domain";
  HANDLE h = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  // An absent file gives an empty token, which the window shows as (none).
  if (h == INVALID_HANDLE_VALUE) return {};
  char bytes[kMaxDomainBytes];
  DWORD got = 0;
  if (!ReadFile(h, bytes, sizeof(bytes), &got, nullptr)) got = 0;
  CloseHandle(h);
  std::string token(bytes, got);
  // With a CR or LF only what precedes it stays; with neither, npos keeps the whole token.
  token = token.substr(0, token.find_first_of("\r\n"));
  if (token.empty()) return {};
  // The stub writes UTF-8; a token in the system's code page (an older stub) reads as well.
  for (UINT codePage : {CP_UTF8, CP_ACP}) {
    // This call only measures; MB_ERR_INVALID_CHARS makes it fail on bytes invalid in this code
    // page, which moves on to the next one, and when both fail the text is (unreadable).
    int n = MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, token.data(), static_cast<int>(token.size()), nullptr, 0);
    if (n <= 0) continue;
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    // The bytes already passed the check, so this call fills exactly n characters.
    MultiByteToWideChar(codePage, 0, token.data(), static_cast<int>(token.size()), &wide[0], n);
    return wide;
  }
  return L"(unreadable)";
}

std::string Utf8(const std::wstring& w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), &s[0], n, nullptr, nullptr);
  return s;
}

// WriteFile sends the UTF-8 bytes unchanged whatever the console's code page; a missing standard
// output handle or a failed write gives exit code 1.
int PrintInfo(const std::wstring& domain) {
  const std::string text = Utf8(kProductName) + "\n" + Utf8(domain) + "\n";
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD written = 0;
  if (!out || out == INVALID_HANDLE_VALUE ||
      !WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr))
    return 1;
  return 0;
}

struct View {
  std::wstring domainLine;
  HFONT titleFont = nullptr;
};

LRESULT CALLBACK WndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  // Null until WM_NCCREATE stores the &view passed to CreateWindowExW, so earlier creation
  // messages see no view and painting checks for it.
  auto* view = reinterpret_cast<View*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  switch (msg) {
    case WM_NCCREATE: {
      auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
      // DefWindowProcW must still handle WM_NCCREATE or creation stops, hence break rather than
      // return.
      break;
    }
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(hwnd, &ps);
      RECT rc;
      GetClientRect(hwnd, &rc);
      FillRect(dc, &rc, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
      SetBkMode(dc, TRANSPARENT);
      RECT top = rc, bottom = rc;
      // For a client height of 180 the title is bottom-aligned in 0..90 and the domain line starts
      // at 98.
      top.bottom = (rc.top + rc.bottom) / 2;
      bottom.top = top.bottom + 8;
      // The device context's earlier font is kept in old and put back before EndPaint.
      HGDIOBJ old = SelectObject(dc, view && view->titleFont ? view->titleFont : GetStockObject(DEFAULT_GUI_FONT));
      SetTextColor(dc, RGB(0x26, 0x63, 0xbf));
      DrawTextW(dc, kProductName, -1, &top, DT_CENTER | DT_BOTTOM | DT_SINGLELINE);
      SelectObject(dc, GetStockObject(DEFAULT_GUI_FONT));
      SetTextColor(dc, RGB(0, 0, 0));
      // DT_NOPREFIX shows an ampersand in the token as itself instead of underlining the next
      // character.
      if (view) DrawTextW(dc, view->domainLine.c_str(), -1, &bottom, DT_CENTER | DT_TOP | DT_SINGLELINE | DT_NOPREFIX);
      SelectObject(dc, old);
      EndPaint(hwnd, &ps);
      return 0;
    }
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR cmdLine, int show) {
  const std::wstring domain = ReadDomain();
  if (cmdLine && std::wstring(cmdLine).find(L"--info") != std::wstring::npos) return PrintInfo(domain);

  View view;
  view.domainLine = L"Domain: " + (domain.empty() ? std::wstring(L"(none)") : domain);
  // A negative height asks for a character height of 28 units rather than a cell height.
  view.titleFont = CreateFontW(-28, 0, 0, 0, FW_BOLD, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                               CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH, L"Tahoma");
  WNDCLASSW wc{};
  wc.lpfnWndProc = WndProc;
  wc.hInstance = instance;
  wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  wc.lpszClassName = L"ZorkanNotes";
  if (!RegisterClassW(&wc)) return 1;
  HWND hwnd = CreateWindowExW(0, wc.lpszClassName, kProductName, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                              420, 220, nullptr, nullptr, instance, &view);
  if (!hwnd) return 1;
  ShowWindow(hwnd, show);
  UpdateWindow(hwnd);
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  // The loop ends only after WM_DESTROY, so no paint uses the font any more.
  if (view.titleFont) DeleteObject(view.titleFont);
  return 0;
}
