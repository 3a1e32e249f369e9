// The Win32 host's window, message loop, timers, queued calls, painting and input (Win32Host.h).
#include "ui/Win32Host_win.h"

#include <wincodec.h>
#include <windowsx.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "log/Log.h"
#include "ui/ImageCache.h"
#include "ui/PainterD2D.h"

using Microsoft::WRL::ComPtr;

namespace zk {
namespace ui {

namespace {

const wchar_t kWindowClass[] = L"ZkSkinWindow";
const wchar_t kQueueClass[] = L"ZkSkinWindowCalls";
const UINT kRunCall = WM_APP + 1;  // to the queue window: run the call at the head of the queue
const UINT kWake = WM_APP + 2;     // to the queue window: nothing, the loop looks at its quit flag
const int kProgramIcon = 101;      // the icon group of the program's resources
const UINT kMaxIconSide = 256;

template <typename Fn>
Fn SystemFunction(const wchar_t* module, const char* name) {
  HMODULE m = GetModuleHandleW(module);
  FARPROC proc = m ? GetProcAddress(m, name) : nullptr;
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(proc));
}

// The window's dots per inch: its monitor's (Windows 10 1607 and later), else the desktop's.
UINT DpiOf(HWND hwnd) {
  using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
  static const GetDpiForWindowFn getDpiForWindow = SystemFunction<GetDpiForWindowFn>(L"user32.dll", "GetDpiForWindow");
  if (getDpiForWindow && hwnd) {
    const UINT dpi = getDpiForWindow(hwnd);
    if (dpi) return dpi;
  }
  HDC dc = GetDC(nullptr);
  const int dpi = dc ? GetDeviceCaps(dc, LOGPIXELSX) : 96;
  if (dc) ReleaseDC(nullptr, dc);
  return dpi > 0 ? static_cast<UINT>(dpi) : 96;
}

Win32Host* HostOf(HWND hwnd) { return reinterpret_cast<Win32Host*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA)); }

int RoundDiv(int px, double scale) { return static_cast<int>(std::lround(px / scale)); }
int RoundMul(int logical, double scale) { return static_cast<int>(std::lround(logical * scale)); }

// A PNG picture's pixels as straight (not premultiplied) BGRA rows, as CreateIconIndirect wants
// them. False with `error` for anything but a PNG picture of at most kMaxIconSide pixels a side.
bool DecodeIconPng(const std::string& png, UINT& width, UINT& height, std::vector<BYTE>& bgra, std::string& error) {
  // The skin's pictures' checks first (signature, header, bounds, chunks up to the end): WIC never
  // sees a picture cut short.
  if (!ImageCache::CheckPngHeader(png, &error)) return false;
  ComPtr<IWICImagingFactory> wic;
  HRESULT hr = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&wic));
  ComPtr<IWICStream> stream;
  if (SUCCEEDED(hr)) hr = wic->CreateStream(&stream);
  if (SUCCEEDED(hr))
    hr = stream->InitializeFromMemory(reinterpret_cast<BYTE*>(const_cast<char*>(png.data())), static_cast<DWORD>(png.size()));
  if (FAILED(hr)) {
    error = "the picture decoder is missing";
    return false;
  }
  ComPtr<IWICBitmapDecoder> decoder;
  GUID format{};
  if (FAILED(wic->CreateDecoderFromStream(stream.Get(), nullptr, WICDecodeMetadataCacheOnDemand, &decoder)) ||
      FAILED(decoder->GetContainerFormat(&format)) || format != GUID_ContainerFormatPng) {
    error = "not a PNG picture";
    return false;
  }
  ComPtr<IWICBitmapFrameDecode> frame;
  if (FAILED(decoder->GetFrame(0, &frame)) || FAILED(frame->GetSize(&width, &height))) {
    error = "the PNG picture has no image";
    return false;
  }
  if (width == 0 || height == 0 || width > kMaxIconSide || height > kMaxIconSide) {
    error = "the picture is " + std::to_string(width) + "x" + std::to_string(height) + " (at most 256x256)";
    return false;
  }
  ComPtr<IWICFormatConverter> converter;
  bgra.assign(static_cast<size_t>(width) * height * 4, 0);
  if (FAILED(wic->CreateFormatConverter(&converter)) ||
      FAILED(converter->Initialize(frame.Get(), GUID_WICPixelFormat32bppBGRA, WICBitmapDitherTypeNone, nullptr, 0.0,
                                   WICBitmapPaletteTypeCustom)) ||
      FAILED(converter->CopyPixels(nullptr, width * 4, static_cast<UINT>(bgra.size()), bgra.data()))) {
    error = "the PNG picture does not decode";
    return false;
  }
  return true;
}

HICON IconFromPixels(UINT width, UINT height, const std::vector<BYTE>& bgra) {
  BITMAPV5HEADER bi{};
  bi.bV5Size = sizeof bi;
  bi.bV5Width = static_cast<LONG>(width);
  bi.bV5Height = -static_cast<LONG>(height);  // top-down rows
  bi.bV5Planes = 1;
  bi.bV5BitCount = 32;
  bi.bV5Compression = BI_BITFIELDS;
  bi.bV5RedMask = 0x00FF0000;
  bi.bV5GreenMask = 0x0000FF00;
  bi.bV5BlueMask = 0x000000FF;
  bi.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC dc = GetDC(nullptr);
  HBITMAP color = CreateDIBSection(dc, reinterpret_cast<BITMAPINFO*>(&bi), DIB_RGB_COLORS, &bits, nullptr, 0);
  ReleaseDC(nullptr, dc);
  if (!color) return nullptr;
  memcpy(bits, bgra.data(), bgra.size());
  HBITMAP mask = CreateBitmap(static_cast<int>(width), static_cast<int>(height), 1, 1, nullptr);
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmMask = mask;
  info.hbmColor = color;
  HICON icon = mask ? CreateIconIndirect(&info) : nullptr;
  DeleteObject(color);
  if (mask) DeleteObject(mask);
  return icon;
}

// The program's icon at `side` pixels. An icon group whose images are PNG pictures (what zkres makes
// of a picture) is read by the system itself from Windows Vista on; where that fails (Wine 8 reads no
// PNG icons) the group's largest image is decoded here. Null when the program has no such icon.
HICON ProgramIcon(HINSTANCE instance, int side) {
  HICON icon = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(kProgramIcon), IMAGE_ICON, side, side, LR_DEFAULTCOLOR));
  if (icon) return icon;
  auto resource = [instance](LPCWSTR name, LPCWSTR type, DWORD& size) -> const BYTE* {
    HRSRC r = FindResourceW(instance, name, type);
    HGLOBAL g = r ? LoadResource(instance, r) : nullptr;
    size = r ? SizeofResource(instance, r) : 0;
    return g ? static_cast<const BYTE*>(LockResource(g)) : nullptr;
  };
  // The group: 6 bytes of header, then 14 bytes per image (width, height, ..., size, id).
  DWORD size = 0;
  const BYTE* group = resource(MAKEINTRESOURCEW(kProgramIcon), MAKEINTRESOURCEW(14) /* RT_GROUP_ICON */, size);
  if (!group || size < 6) return nullptr;
  const unsigned count = group[4] | (group[5] << 8);
  int best = -1, bestSide = 0;
  for (unsigned i = 0; i < count && 6 + (i + 1) * 14 <= size; ++i) {
    const BYTE* e = group + 6 + i * 14;
    const int s = e[0] ? e[0] : 256;
    if (s > bestSide) {
      bestSide = s;
      best = e[12] | (e[13] << 8);
    }
  }
  if (best < 0) return nullptr;
  const BYTE* image = resource(MAKEINTRESOURCEW(best), MAKEINTRESOURCEW(3) /* RT_ICON */, size);
  static const BYTE kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (!image || size < 8 || memcmp(image, kPngSignature, 8) != 0) return nullptr;
  UINT width = 0, height = 0;
  std::vector<BYTE> pixels;
  std::string error;
  if (!DecodeIconPng(std::string(reinterpret_cast<const char*>(image), size), width, height, pixels, error)) {
    LOG_INFO("the program's icon is unusable: %s", error.c_str());
    return nullptr;
  }
  return IconFromPixels(width, height, pixels);
}

bool g_programIcon = false;

void RegisterClasses() {
  static bool done = false;
  if (done) return;
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = Win32Host::Native::WindowProc;
  wc.hInstance = instance;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.lpszClassName = kWindowClass;
  // The program's icon group (resource 101, which zkres replaces when branding); a program without
  // one keeps the system's.
  wc.hIcon = ProgramIcon(instance, GetSystemMetrics(SM_CXICON));
  wc.hIconSm = ProgramIcon(instance, GetSystemMetrics(SM_CXSMICON));
  g_programIcon = wc.hIcon != nullptr;
  RegisterClassExW(&wc);
  WNDCLASSEXW qc{};
  qc.cbSize = sizeof qc;
  qc.lpfnWndProc = Win32Host::Native::QueueProc;
  qc.hInstance = instance;
  qc.lpszClassName = kQueueClass;
  RegisterClassExW(&qc);
  done = true;
}

}  // namespace

std::wstring Utf16Of(const std::string& utf8) {
  if (utf8.empty()) return std::wstring();
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), &out[0], n);
  return out;
}

std::string Utf8Of(const wchar_t* utf16) {
  if (!utf16 || !*utf16) return std::string();
  const int n = WideCharToMultiByte(CP_UTF8, 0, utf16, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return std::string();
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16, -1, &out[0], n, nullptr, nullptr);
  out.resize(static_cast<size_t>(n - 1));
  return out;
}

Win32Host::Win32Host(SkinWindow& window) : skin_(window), native_(new Native()) {
  const HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  native_->comInitialised = SUCCEEDED(hr);  // S_FALSE too: every success is paired with CoUninitialize
  if (FAILED(hr)) LOG_INFO("COM is not usable on the window thread (0x%08lx)", static_cast<unsigned long>(hr));
  RegisterClasses();
  native_->queueWnd = CreateWindowExW(0, kQueueClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                      GetModuleHandleW(nullptr), nullptr);
  if (native_->queueWnd) {
    SetWindowLongPtrW(native_->queueWnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  } else {
    LOG_INFO("the window thread's call window cannot be made (error %lu)", GetLastError());
  }
  const HWND queue = native_->queueWnd;
  // The wake-up runs on the posting thread; a handle of a window already destroyed only makes
  // PostMessage fail, and by then the queue is closed anyway.
  calls_ = CallQueue::Create([queue] { PostMessageW(queue, kRunCall, 0, 0); });
}

Win32Host::~Win32Host() {
  calls_->Close();
  KillAllTimers();
  if (native_->hwnd && !destroyed_) {
    destroyed_ = true;
    if (native_->accessible) AccessibleDetach(*native_->accessible);
    native_->target.Reset();
    DestroyWindow(native_->hwnd);
    native_->hwnd = nullptr;
  }
  if (skin_.Host() == this) skin_.Detach();
  if (native_->queueWnd) DestroyWindow(native_->queueWnd);
  // COM objects go before COM itself.
  native_->target.Reset();
  native_->icon.reset();
  if (native_->comInitialised) CoUninitialize();
}

bool Win32Host::Create(const std::string& title) {
  if (!skin_.IsLoaded() || native_->hwnd || destroyed_) return false;
  const WindowAttrs& attrs = skin_.Attrs();
  // Made hidden and small, then sized once its monitor's scale is known.
  HWND hwnd = CreateWindowExW(WS_EX_APPWINDOW, kWindowClass, Utf16Of(title).c_str(), WS_POPUP | WS_MINIMIZEBOX | WS_SYSMENU,
                              0, 0, 1, 1, nullptr, nullptr, GetModuleHandleW(nullptr), this);
  if (!hwnd) {
    LOG_INFO("the window cannot be made (error %lu)", GetLastError());
    return false;
  }
  native_->hwnd = hwnd;
  native_->scale = DpiOf(hwnd) / 96.0;
  SetWindowPos(hwnd, nullptr, 0, 0, RoundMul(attrs.size.cx, native_->scale), RoundMul(attrs.size.cy, native_->scale),
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  skin_.SetClientSize(attrs.size.cx, attrs.size.cy);
  native_->accessible = NewWinAccessibleTree(skin_, *this, hwnd, &native_->scale);
  skin_.Attach(this);
  if (destroyed_) return true;  // OnInitialized may close the window at once
  // Shown where it stays: centred before it is shown, not moved there afterwards (Windows shows a
  // window at once, so a later move is seen as a jump from the corner).
  CenterOnWorkArea();
  ShowWindow(hwnd, SW_SHOW);
  UpdateWindow(hwnd);
  SetForegroundWindow(hwnd);
  SetFocus(hwnd);
  return true;
}

int Win32Host::Run() {
  MSG msg;
  while (!quitRequested_) {
    const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
    if (got == 0) {  // WM_QUIT: someone ended the thread's loop
      quitCode_ = static_cast<int>(msg.wParam);
      break;
    }
    if (got < 0) {
      LOG_INFO("the message loop fails (error %lu)", GetLastError());
      break;
    }
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return quitCode_;
}

void* Win32Host::Handle() const { return native_->hwnd; }

double Win32Host::Scale() const { return native_->scale; }

void Win32Host::Invalidate() {
  if (!native_->hwnd || destroyed_) return;
  InvalidateRect(native_->hwnd, nullptr, FALSE);
  if (native_->accessible) AccessibleChanged(native_->accessible);
}

Size Win32Host::GetClientSize() const { return skin_.ClientSize(); }

void Win32Host::ResizeClient(int width, int height) {
  if (!native_->hwnd || destroyed_) return;
  // A popup window has no frame: its window rectangle is its client area. Tell the skin now; the
  // WM_SIZE that follows confirms it.
  SetWindowPos(native_->hwnd, nullptr, 0, 0, RoundMul(width, native_->scale), RoundMul(height, native_->scale),
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  skin_.SetClientSize(width, height);
}

void Win32Host::Minimize() {
  if (native_->hwnd && !destroyed_) ShowWindow(native_->hwnd, SW_MINIMIZE);
}

void Win32Host::Present() {
  if (!native_->hwnd || destroyed_) return;
  ShowWindow(native_->hwnd, IsIconic(native_->hwnd) ? SW_RESTORE : SW_SHOW);
  SetForegroundWindow(native_->hwnd);
  BringWindowToTop(native_->hwnd);
}

void Win32Host::CenterOnWorkArea() {
  if (!native_->hwnd || destroyed_) return;
  MONITORINFO mi{};
  mi.cbSize = sizeof mi;
  if (!GetMonitorInfoW(MonitorFromWindow(native_->hwnd, MONITOR_DEFAULTTONEAREST), &mi)) return;
  const RECT& wa = mi.rcWork;
  RECT wr{};
  GetWindowRect(native_->hwnd, &wr);
  const int w = wr.right - wr.left, h = wr.bottom - wr.top;
  int x = wa.left + (wa.right - wa.left - w) / 2;
  int y = wa.top + (wa.bottom - wa.top - h) / 2;
  // Keep the window inside the work area, left and top edges first.
  if (x + w > wa.right) x = wa.right - w;
  if (y + h > wa.bottom) y = wa.bottom - h;
  if (x < wa.left) x = wa.left;
  if (y < wa.top) y = wa.top;
  SetWindowPos(native_->hwnd, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

bool Win32Host::HasProgramIcon() const { return g_programIcon; }

bool Win32Host::SetIcon(const std::string& png) {
  if (!native_->hwnd || destroyed_) return false;
  UINT width = 0, height = 0;
  std::vector<BYTE> pixels;
  std::string error;
  if (!DecodeIconPng(png, width, height, pixels, error)) {
    LOG_INFO("window icon unusable: %s", error.c_str());
    return false;
  }
  UniqueIcon icon(IconFromPixels(width, height, pixels));
  if (!icon) {
    LOG_INFO("window icon unusable: no icon can be made (error %lu)", GetLastError());
    return false;
  }
  // One picture for both sizes: the system scales it for the title bar and the taskbar. The window
  // shows the new icon before the old one goes.
  SendMessageW(native_->hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon.get()));
  SendMessageW(native_->hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon.get()));
  native_->icon = std::move(icon);
  return true;
}

void Win32Host::SetTitle(const std::string& title) {
  if (native_->hwnd && !destroyed_) SetWindowTextW(native_->hwnd, Utf16Of(title).c_str());
}

void Win32Host::Destroy() {
  if (!native_->hwnd || destroyed_) return;
  destroyed_ = true;
  calls_->Close();
  KillAllTimers();
  if (native_->accessible) AccessibleDetach(*native_->accessible);
  native_->target.Reset();
  HWND hwnd = native_->hwnd;
  native_->hwnd = nullptr;
  DestroyWindow(hwnd);
  skin_.OnDestroyed();
}

void Win32Host::Quit(int code) {
  quitCode_ = code;
  quitRequested_ = true;
  // GetMessage may be waiting: give it a message so that the loop looks at the flag. Inside a modal
  // dialog the loop ends once the dialog has.
  if (native_->queueWnd) PostMessageW(native_->queueWnd, kWake, 0, 0);
}

bool Win32Host::SetTimer(int id, unsigned periodMs) {
  if (destroyed_ || periodMs == 0 || !native_->queueWnd) return false;
  // The same id again replaces the timer (and restarts its period).
  if (!::SetTimer(native_->queueWnd, static_cast<UINT_PTR>(static_cast<unsigned>(id)), periodMs, nullptr)) {
    LOG_INFO("timer %d cannot be set (error %lu)", id, GetLastError());
    return false;
  }
  timers_[id] = periodMs;
  return true;
}

bool Win32Host::KillTimer(int id) {
  auto it = timers_.find(id);
  if (it == timers_.end()) return false;
  ::KillTimer(native_->queueWnd, static_cast<UINT_PTR>(static_cast<unsigned>(id)));
  timers_.erase(it);
  return true;
}

void Win32Host::KillAllTimers() {
  for (const auto& t : timers_) ::KillTimer(native_->queueWnd, static_cast<UINT_PTR>(static_cast<unsigned>(t.first)));
  timers_.clear();
}

void Win32Host::Post(std::function<void()> fn) { calls_->Post(std::move(fn)); }

bool Win32Host::Invoke(std::function<void()> fn) { return calls_->Invoke(std::move(fn)); }

bool Win32Host::IsWindowThread() const { return calls_->IsOwnerThread(); }

// --- the call window

LRESULT CALLBACK Win32Host::Native::QueueProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  Win32Host* h = HostOf(hwnd);
  if (h) {
    switch (msg) {
      case kRunCall:
        h->calls_->RunOne();
        return 0;
      case kWake:
        return 0;
      case WM_TIMER: {
        const int id = static_cast<int>(static_cast<unsigned>(wp));
        // A tick already queued when the timer was killed is not delivered.
        if (h->timers_.count(id) && !h->destroyed_) h->skin_.OnTimer(id);
        return 0;
      }
      default:
        break;
    }
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

// --- the skin's window

LRESULT CALLBACK Win32Host::Native::WindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    return DefWindowProcW(hwnd, msg, wp, lp);
  }
  Win32Host* h = HostOf(hwnd);
  if (!h || h->destroyed_ || h->native_->hwnd != hwnd) {
    if (msg == WM_NCDESTROY) SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
    return DefWindowProcW(hwnd, msg, wp, lp);
  }
  Native& n = *h->native_;
  SkinWindow& skin = h->skin_;
  auto logicalX = [&](LPARAM l) { return RoundDiv(GET_X_LPARAM(l), n.scale); };
  auto logicalY = [&](LPARAM l) { return RoundDiv(GET_Y_LPARAM(l), n.scale); };
  switch (msg) {
    case WM_PAINT: {
      PAINTSTRUCT ps;
      BeginPaint(hwnd, &ps);
      if (!n.target) {
        ID2D1Factory* factory = SharedD2DFactory();
        RECT rc{};
        GetClientRect(hwnd, &rc);
        const HRESULT hr =
            factory ? factory->CreateHwndRenderTarget(
                          D2D1::RenderTargetProperties(),
                          D2D1::HwndRenderTargetProperties(hwnd, D2D1::SizeU(static_cast<UINT32>(rc.right), static_cast<UINT32>(rc.bottom))),
                          n.target.ReleaseAndGetAddressOf())
                    : E_NOINTERFACE;
        if (FAILED(hr)) {
          static bool logged = false;
          if (!logged) LOG_INFO("no Direct2D target for the window (0x%08lx): nothing is drawn", static_cast<unsigned long>(hr));
          logged = true;
          n.target.Reset();
        }
      }
      if (n.target) {
        // The target's units are the skin's logical pixels.
        n.target->SetDpi(static_cast<float>(96.0 * n.scale), static_cast<float>(96.0 * n.scale));
        n.target->BeginDraw();
        PaintWindow(skin, n.target.Get());
        const HRESULT hr = n.target->EndDraw();
        if (hr == static_cast<HRESULT>(D2DERR_RECREATE_TARGET)) {
          // The device went away (a driver update, a remote session): a new target next time.
          n.target.Reset();
          InvalidateRect(hwnd, nullptr, FALSE);
        } else if (!h->painted_) {
          // One line when the window first shows its content: the start-up benchmark measures to it.
          h->painted_ = true;
          LOG_INFO("first frame painted");
        }
      }
      EndPaint(hwnd, &ps);
      return 0;
    }
    case WM_ERASEBKGND:
      return 1;  // the painter covers the whole client area
    case WM_PRINTCLIENT: {
      // A picture of the window into a device context (PrintWindow, the system's thumbnails): the
      // same painter through a DC render target.
      ID2D1Factory* factory = SharedD2DFactory();
      Microsoft::WRL::ComPtr<ID2D1DCRenderTarget> dcTarget;
      const D2D1_RENDER_TARGET_PROPERTIES props = D2D1::RenderTargetProperties(
          D2D1_RENDER_TARGET_TYPE_DEFAULT, D2D1::PixelFormat(DXGI_FORMAT_B8G8R8A8_UNORM, D2D1_ALPHA_MODE_IGNORE));
      RECT rc{};
      GetClientRect(hwnd, &rc);
      if (factory && SUCCEEDED(factory->CreateDCRenderTarget(&props, &dcTarget)) &&
          SUCCEEDED(dcTarget->BindDC(reinterpret_cast<HDC>(wp), &rc))) {
        dcTarget->SetDpi(static_cast<float>(96.0 * n.scale), static_cast<float>(96.0 * n.scale));
        dcTarget->BeginDraw();
        PaintWindow(skin, dcTarget.Get());
        dcTarget->EndDraw();
      }
      return 0;
    }
    case WM_SIZE: {
      const int w = LOWORD(lp), hgt = HIWORD(lp);
      if (n.target) n.target->Resize(D2D1::SizeU(static_cast<UINT32>(w), static_cast<UINT32>(hgt)));
      if (wp != SIZE_MINIMIZED && w > 0 && hgt > 0) skin.SetClientSize(RoundDiv(w, n.scale), RoundDiv(hgt, n.scale));
      return 0;
    }
    case WM_DPICHANGED: {
      // The window moved to a monitor of another scale: take the size the system proposes (the same
      // logical size there).
      n.scale = HIWORD(wp) / 96.0;
      const RECT* r = reinterpret_cast<const RECT*>(lp);
      SetWindowPos(hwnd, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top, SWP_NOZORDER | SWP_NOACTIVATE);
      InvalidateRect(hwnd, nullptr, FALSE);
      return 0;
    }
    case WM_NCHITTEST: {
      POINT p{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)};
      ScreenToClient(hwnd, &p);
      const int x = RoundDiv(p.x, n.scale), y = RoundDiv(p.y, n.scale);
      if (skin.HitTest(x, y)) return HTCLIENT;
      // The skin's resize band and caption: the system moves and sizes the window from there.
      switch (skin.ResizeEdgeAt(x, y)) {
        case 1: return HTLEFT;
        case 2: return HTTOP;
        case 4: return HTRIGHT;
        case 8: return HTBOTTOM;
        case 1 | 2: return HTTOPLEFT;
        case 4 | 2: return HTTOPRIGHT;
        case 1 | 8: return HTBOTTOMLEFT;
        case 4 | 8: return HTBOTTOMRIGHT;
        default: break;
      }
      return skin.InCaption(x, y) ? HTCAPTION : HTCLIENT;
    }
    case WM_LBUTTONDOWN:
      SetFocus(hwnd);
      if (skin.MouseDown(logicalX(lp), logicalY(lp))) SetCapture(hwnd);
      return 0;
    case WM_LBUTTONUP:
      skin.MouseUp(logicalX(lp), logicalY(lp));
      if (GetCapture() == hwnd) ReleaseCapture();
      return 0;
    case WM_MOUSEMOVE:
      if (!n.trackingLeave) {
        TRACKMOUSEEVENT t{};
        t.cbSize = sizeof t;
        t.dwFlags = TME_LEAVE;
        t.hwndTrack = hwnd;
        n.trackingLeave = TrackMouseEvent(&t) != FALSE;
      }
      skin.MouseMove(logicalX(lp), logicalY(lp));
      return 0;
    case WM_MOUSELEAVE:
      n.trackingLeave = false;
      skin.MouseLeave();
      return 0;
    case WM_ACTIVATE:
      if (LOWORD(wp) != WA_INACTIVE) SetFocus(hwnd);
      return 0;
    case WM_SETFOCUS:
      h->Invalidate();  // the focused control's mark, and the screen reader's focus
      return 0;
    case WM_KILLFOCUS:
    case WM_CANCELMODE:
      skin.CancelMouse();
      h->Invalidate();
      if (msg == WM_CANCELMODE) return DefWindowProcW(hwnd, msg, wp, lp);
      return 0;
    case WM_KEYDOWN: {
      const bool shift = GetKeyState(VK_SHIFT) < 0;
      bool handled = false;
      switch (wp) {
        case VK_TAB: handled = skin.KeyDown(Key::kTab, shift); break;
        case VK_SPACE: handled = skin.KeyDown(Key::kSpace, shift); break;
        case VK_RETURN: handled = skin.KeyDown(Key::kReturn, shift); break;
        case VK_BACK: handled = skin.KeyDown(Key::kBackSpace, shift); break;
        default: break;
      }
      return handled ? 0 : DefWindowProcW(hwnd, msg, wp, lp);
    }
    case WM_CHAR: {
      const wchar_t unit = static_cast<wchar_t>(wp);
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        n.highSurrogate = unit;
        return 0;
      }
      char32_t ch = unit;
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        if (!n.highSurrogate) return 0;
        ch = 0x10000 + ((static_cast<char32_t>(n.highSurrogate) - 0xD800) << 10) + (unit - 0xDC00);
      }
      n.highSurrogate = 0;
      // Control characters (Tab, Return, Backspace, Ctrl+letter) and Space came as keys above.
      if (ch > 0x20 && ch != 0x7F) skin.KeyDown(Key::kChar, GetKeyState(VK_SHIFT) < 0, ch);
      return 0;
    }
    case WM_CLOSE:
      // A close request from the desktop (the taskbar, Alt+F4) goes through the window's close policy.
      skin.Close(0);
      return 0;
    case WM_GETOBJECT:
      if (n.accessible) {
        const LRESULT r = AccessibleGetObject(*n.accessible, wp, lp);
        if (r) return r;
      }
      break;
    default:
      break;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace ui
}  // namespace zk
