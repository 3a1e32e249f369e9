/*
 * The same contract on Windows: a session-local named mutex marks the first copy, and a
 * message-only window on its own thread receives the title as a tagged WM_COPYDATA. The
 * constructor derives both names from the instance name. Acquire must succeed before Listen, which
 * creates the window on that thread and waits until it exists. SendTitle finds the window by its
 * class and sends synchronously with a timeout. The destructor posts WM_CLOSE, which ends the
 * thread's message loop, then joins the thread and closes the mutex.
 */
#include "Window/SingleInstance.h"

#include <windows.h>

#include <future>

#include "base/TextConvert.h"
#include "log/Log.h"

namespace zk {
namespace {

constexpr std::size_t kMaxTitle = 4096;
// Marks our hand-over among the WM_COPYDATA messages a window may receive.
constexpr ULONG_PTR kTitleMessage = 0x5A4B5449;  // "ZKTI"
// A first copy that does not answer within this time is taken as hung; the later copy gives up.
constexpr UINT kSendTimeoutMs = 5000;

// Instance names come from the program's version record; a kernel object name must hold no "\".
std::wstring SafeName(const std::string& name) {
  std::wstring wide;
  // Text that is not valid UTF-8 becomes the name "_".
  if (!TryUtf8ToWide(name, wide)) wide = L"_";
  for (wchar_t& c : wide)
    if (c < 0x20 || c == L'\\' || c == 0x7f) c = L'_';
  // Object and class names are limited (MAX_PATH, 256): keep long names recognisable and unique.
  if (wide.size() > 120) {
    std::uint64_t h = 1469598103934665603ull;
    for (wchar_t c : wide) {
      h ^= static_cast<std::uint64_t>(c);
      h *= 1099511628211ull;
    }
    // The hash is written in decimal here, so a long name becomes 100 characters, "-" and up to 20
    // digits.
    wide = wide.substr(0, 100) + L"-" + std::to_wstring(h);
  }
  return wide;
}

}  // namespace

struct SingleInstance::Handles {
  std::wstring mutexName;
  std::wstring windowClass;
  HANDLE mutex = nullptr;
  HWND window = nullptr;

  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // CreateWindowExW passes `this` as lpCreateParams; it is stored here so that later messages
    // find the object. Messages that arrive earlier see a null self.
    if (message == WM_NCCREATE) {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
      ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<SingleInstance*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    switch (message) {
      case WM_COPYDATA: {
        auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
        if (!self || !data || data->dwData != kTitleMessage) return FALSE;
        std::string title(static_cast<const char*>(data->lpData), data->lpData ? data->cbData : 0);
        if (title.size() > kMaxTitle) title.resize(kMaxTitle);
        if (self->onTitle_) self->onTitle_(title);
        // TRUE is what SendTitle waits for as proof that this program's handler took the title.
        return TRUE;
      }
      // DestroyWindow leads to WM_DESTROY, whose quit message ends the GetMessageW loop in
      // Listen's thread.
      case WM_CLOSE:
        ::DestroyWindow(window);
        return 0;
      case WM_DESTROY:
        ::PostQuitMessage(0);
        return 0;
      default:
        return ::DefWindowProcW(window, message, wParam, lParam);
    }
  }
};

SingleInstance::SingleInstance(std::string name, std::string /*runtimeDir*/) : handles_(std::make_unique<Handles>()) {
  std::wstring safe = SafeName(name);
  // "Local\\" keeps the mutex within the user's session.
  handles_->mutexName = L"Local\\zorkan_down." + safe;
  handles_->windowClass = L"zorkan_down." + safe;
  // lockPath_ and socketPath_ carry the mutex and class names here; they are used only in log
  // text.
  lockPath_ = WideToUtf8(handles_->mutexName);
  socketPath_ = WideToUtf8(handles_->windowClass);
}

SingleInstance::~SingleInstance() {
  if (thread_.joinable()) {
    ::PostMessageW(handles_->window, WM_CLOSE, 0, 0);
    thread_.join();
  }
  if (handles_->mutex) ::CloseHandle(handles_->mutex);
}

bool SingleInstance::Acquire() {
  // A second call on the same object keeps the mutex it already holds.
  if (handles_->mutex) return true;
  HANDLE mutex = ::CreateMutexW(nullptr, FALSE, handles_->mutexName.c_str());
  // Read at once, before any other call can change the last error.
  DWORD error = ::GetLastError();
  if (!mutex) {
    LOG_INFO("single instance: cannot create the mutex %s (error %lu)", lockPath_.c_str(),
             static_cast<unsigned long>(error));
    return false;
  }
  // Another copy in this session already made the mutex; the handle to it is let go.
  if (error == ERROR_ALREADY_EXISTS) {
    ::CloseHandle(mutex);
    return false;
  }
  handles_->mutex = mutex;
  return true;
}

bool SingleInstance::Listen(TitleCallback onTitle) {
  if (!handles_->mutex || thread_.joinable()) return false;
  onTitle_ = std::move(onTitle);
  std::promise<HWND> made;
  std::future<HWND> window = made.get_future();
  // The window must be created on the thread that runs its message loop, since its messages are
  // delivered only to that thread. `made` is captured by reference, which holds because Listen
  // waits on the future before it returns.
  thread_ = std::thread([this, &made] {
    HINSTANCE module = ::GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &Handles::WindowProc;
    wc.hInstance = module;
    wc.lpszClassName = handles_->windowClass.c_str();
    ::RegisterClassExW(&wc);  // may exist from an earlier object of this process
    // HWND_MESSAGE makes an invisible message-only window, which FindWindowExW in SendTitle finds
    // by its class.
    HWND hwnd = ::CreateWindowExW(0, handles_->windowClass.c_str(), L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  module, this);
    made.set_value(hwnd);
    if (!hwnd) return;
    MSG msg;
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) ::DispatchMessageW(&msg);
  });
  // Blocks until the thread has either created the window or failed to.
  handles_->window = window.get();
  if (!handles_->window) {
    LOG_INFO("single instance: cannot make the hand-over window (error %lu)",
             static_cast<unsigned long>(::GetLastError()));
    // After a failed creation the thread returns right after set_value, so this join does not wait
    // long.
    thread_.join();
    return false;
  }
  return true;
}

// The hand-over window's thread serves (see Listen).
void SingleInstance::Serve() {}

bool SingleInstance::SendTitle(const std::string& title) const {
  // With no first copy listening there is no such window, and the title is not delivered.
  HWND first = ::FindWindowExW(HWND_MESSAGE, nullptr, handles_->windowClass.c_str(), nullptr);
  if (!first) return false;
  std::string text = title.substr(0, kMaxTitle);
  COPYDATASTRUCT data{};
  data.dwData = kTitleMessage;
  data.cbData = static_cast<DWORD>(text.size());
  // An empty title is sent as a null pointer with size 0, which the receiving handler turns into
  // an empty string.
  data.lpData = text.empty() ? nullptr : const_cast<char*>(text.data());
  DWORD_PTR answer = 0;
  // SMTO_ABORTIFHUNG gives up early on a hung receiver; otherwise the call waits at most
  // kSendTimeoutMs. WM_COPYDATA copies the bytes into the receiver's process, so a local buffer is
  // enough.
  return ::SendMessageTimeoutW(first, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data), SMTO_ABORTIFHUNG,
                               kSendTimeoutMs, &answer) != 0 &&
         answer == TRUE;
}

}  // namespace zk
