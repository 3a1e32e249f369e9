// The Win32 host under Wine, on the X display the test program runs with
// (cmake/windows/with-display.sh: a private Xvfb unless the caller has a display): timers, queued
// calls from other threads and their release when the window goes, sizes, input, the close request,
// icons, the MSAA objects read back through oleacc, and the dialogs' buttons read from a timer of the
// window (timers run inside a dialog's own loop).
// Without a desktop (no X server) the tests skip.
#include "ui/Win32Host.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <oleacc.h>
#include <commctrl.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#undef MessageBox

namespace zk {
namespace ui {
namespace {

// The tests run on a desktop of their own. Wine gives each desktop the display driver of the process
// that first used it, and a process keeps the driver of the first desktop it touched: the default
// desktop may belong to a program that ran without a display (the suite's own wine server), so this
// program starts a copy of itself on a new desktop, which takes this program's display (the private X
// server), and answers with the copy's exit code. It also keeps other programs' windows out of
// FindWindow. Without a display there is nothing to gain: the tests run here and skip.
class PrivateDesktop : public testing::Environment {
 public:
  void SetUp() override {
    if (!std::getenv("DISPLAY") || GetEnvironmentVariableW(L"ZK_TESTS_DESKTOP", nullptr, 0) > 0) return;
    std::wstring name = L"zk-tests-" + std::to_wstring(GetCurrentProcessId());
    HDESK desktop = CreateDesktopW(name.c_str(), nullptr, nullptr, 0, GENERIC_ALL, nullptr);
    if (!desktop) {
      std::fprintf(stderr, "no desktop of our own (error %lu): the default one is used\n", GetLastError());
      return;
    }
    SetEnvironmentVariableW(L"ZK_TESTS_DESKTOP", name.c_str());
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.lpDesktop = &name[0];
    PROCESS_INFORMATION pi{};
    std::wstring command = GetCommandLineW();
    if (!CreateProcessW(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
      std::fprintf(stderr, "the copy on our own desktop did not start (error %lu)\n", GetLastError());
      return;
    }
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(pi.hProcess, &code);
    std::fflush(stdout);
    ExitProcess(code);
  }
};
testing::Environment* const g_desktop = testing::AddGlobalTestEnvironment(new PrivateDesktop);

std::string Unique(const char* what) { return std::string("zk-") + what + "-" + std::to_string(GetCurrentProcessId()); }

std::shared_ptr<SkinArchive> SmallSkin() {
  auto a = std::make_shared<SkinArchive>();
  a->Add("main.xml",
         "<Window size=\"300,200\" caption=\"30\"><Font id=\"0\" name=\"Tahoma\" size=\"14\" default=\"true\"/>"
         "<VerticalLayout bkcolor=\"#FFFFFFFF\" inset=\"0,40,0,0\" childpadding=\"4\">"
         "<Button name=\"go\" height=\"30\" text=\"Go\"/>"
         "<CheckBox name=\"agree\" height=\"20\" tooltip=\"Agree\" selected=\"true\"/>"
         "<Button name=\"lic\" height=\"20\" role=\"link\" showhtml=\"true\" text=\"the {c #FF0000}licence{/c}\"/>"
         "<Progress name=\"bar\" height=\"6\" value=\"0\"/></VerticalLayout></Window>");
  return a;
}

// A window whose hooks the test fills in. Timer 99 is a safety net: a test never hangs the suite.
class ScriptWindow : public SkinWindow {
 public:
  std::vector<std::string> clicks;
  std::function<void()> init;
  std::function<void(int)> timer;
  std::function<void(int)> closeRequest;
  std::vector<Size> sizes;
  bool destroyed = false;

  void OnInitialized() override {
    Map().Add("click", "", [this](Notification& n) { clicks.push_back(n.sender->Name()); });
    Host()->SetTimer(99, 20000);
    if (init) init();
  }
  void OnTimer(int id) override {
    if (id == 99) Host()->Quit(99);
    if (id != 99 && timer) timer(id);
  }
  void OnCloseRequest(int param) override {
    if (closeRequest) closeRequest(param);
    SkinWindow::OnCloseRequest(param);
  }
  void OnDestroyed() override {
    destroyed = true;
    SkinWindow::OnDestroyed();
  }
  void OnSize(int w, int h) override { sizes.push_back(Size{w, h}); }
};

// Loads the skin and makes the window; false (the test skips) when there is no desktop to make it on.
bool Open(ScriptWindow& w, Win32Host& host, const std::string& title) {
  std::string err;
  if (!w.LoadSkin(SmallSkin(), "main.xml", &err)) {
    ADD_FAILURE() << err;
    return false;
  }
  if (host.Create(title)) return true;
  std::fprintf(stderr, "the window cannot be made (error %lu, DISPLAY=%s)\n", GetLastError(),
               std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "none");
  return false;
}

#define OPEN_OR_SKIP(w, host, title) \
  if (!Open(w, host, title)) GTEST_SKIP() << "no desktop to make a window on (is Xvfb installed?)"

void Pump(int ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    Sleep(5);
  }
}

TEST(Win32HostOnWindows, TimersRestartStopAndRunOnTheWindowThread) {
  ScriptWindow w;
  Win32Host host(w);
  int ticks1 = 0, ticksAfterKill = 0;
  bool stopped = false, unknownKilled = true, wrongThread = false;
  w.init = [&] {
    EXPECT_FALSE(host.SetTimer(5, 0));  // no period, no timer
    host.SetTimer(1, 20);
    host.SetTimer(1, 20);  // the same id again: still one timer
  };
  w.timer = [&](int id) {
    wrongThread = wrongThread || !host.IsWindowThread();
    if (id == 1 && !stopped && ++ticks1 == 3) {
      stopped = host.KillTimer(1);
      unknownKilled = host.KillTimer(1) || host.KillTimer(12345);
      host.SetTimer(2, 200);  // long enough for a stray tick of timer 1 to show
    } else if (id == 1 && stopped) {
      ++ticksAfterKill;
    } else if (id == 2) {
      host.Quit(0);
    }
  };
  OPEN_OR_SKIP(w, host, Unique("timers"));
  EXPECT_EQ(host.Run(), 0);
  EXPECT_TRUE(stopped);
  EXPECT_FALSE(unknownKilled);
  EXPECT_EQ(ticksAfterKill, 0);
  EXPECT_FALSE(wrongThread);
}

TEST(Win32HostOnWindows, QueuedCallsRunInOrderOnTheWindowThread) {
  ScriptWindow w;
  Win32Host host(w);
  const int kThreads = 3, kCalls = 200;
  std::vector<std::vector<int>> seen(kThreads);
  std::atomic<bool> offThread{false};
  std::atomic<int> invoked{0};
  std::vector<std::thread> workers;
  // A call posted before the window exists runs once the loop does.
  bool early = false;
  host.Post([&] { early = true; });
  w.init = [&] {
    bool ranAtOnce = false;
    EXPECT_TRUE(host.Invoke([&] { ranAtOnce = true; }));  // the window thread never waits on itself
    EXPECT_TRUE(ranAtOnce);
    for (int t = 0; t < kThreads; ++t) {
      workers.emplace_back([&, t] {
        EXPECT_FALSE(host.IsWindowThread());
        for (int i = 0; i < kCalls; ++i) {
          host.Post([&, t, i] {
            if (!host.IsWindowThread()) offThread = true;
            seen[t].push_back(i);
          });
        }
        // Invoke returns after its call ran, so every Post before it has run too.
        bool ran = false;
        EXPECT_TRUE(host.Invoke([&] { ran = seen[t].size() == kCalls; }));
        EXPECT_TRUE(ran);
        if (++invoked == kThreads) host.Post([&] { host.Quit(0); });
      });
    }
  };
  OPEN_OR_SKIP(w, host, Unique("calls"));
  EXPECT_EQ(host.Run(), 0);
  for (auto& t : workers) t.join();
  EXPECT_TRUE(early);
  EXPECT_FALSE(offThread.load());
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<size_t>(kCalls));
    for (int i = 0; i < kCalls; ++i) ASSERT_EQ(seen[t][i], i) << "thread " << t;
  }
}

// Destroy drops what is queued, refuses new calls and releases a thread waiting in Invoke; so does
// the host's destructor without a Destroy.
TEST(Win32HostOnWindows, DestroyAndTheDestructorReleaseWaitersAndDropCalls) {
  for (const bool viaDestroy : {true, false}) {
    SCOPED_TRACE(viaDestroy ? "Destroy" : "destructor");
    ScriptWindow w;
    std::atomic<bool> invokeRan{false}, postRan{false}, waiting{false};
    std::atomic<int> invokeResult{-1};
    std::thread worker;
    {
      Win32Host host(w);
      OPEN_OR_SKIP(w, host, Unique("release"));
      worker = std::thread([&] {
        waiting = true;
        invokeResult = host.Invoke([&] { invokeRan = true; }) ? 1 : 0;
      });
      // The window thread never pumps while the worker waits: only the release can answer it.
      while (!waiting) Sleep(1);
      Sleep(100);
      host.Post([&] { postRan = true; });
      if (viaDestroy) {
        host.Destroy();
        EXPECT_TRUE(w.destroyed);
        EXPECT_EQ(host.Handle(), nullptr);
        host.Post([&] { postRan = true; });
        Pump(100);
      }
    }
    worker.join();
    Pump(100);
    EXPECT_EQ(invokeResult.load(), 0);
    EXPECT_FALSE(invokeRan.load());
    EXPECT_FALSE(postRan.load());
  }
}

TEST(Win32HostOnWindows, SizesAreLogicalPixelsTimesTheScale) {
  ScriptWindow w;
  Win32Host host(w);
  OPEN_OR_SKIP(w, host, Unique("sizes"));
  HWND hwnd = static_cast<HWND>(host.Handle());
  const double scale = host.Scale();
  auto clientRect = [&] {
    RECT rc{};
    GetClientRect(hwnd, &rc);
    return Size{rc.right, rc.bottom};
  };
  EXPECT_EQ(host.GetClientSize(), (Size{300, 200}));
  EXPECT_EQ(clientRect(), (Size{static_cast<int>(300 * scale + 0.5), static_cast<int>(200 * scale + 0.5)}));
  // The painter drew into the window: the skin's white background, read back from the screen.
  Pump(200);
  HDC dc = GetDC(hwnd);
  const COLORREF corner = GetPixel(dc, 3, 3);
  ReleaseDC(hwnd, dc);
  EXPECT_EQ(corner, RGB(255, 255, 255));
  host.ResizeClient(420, 260);
  Pump(50);
  EXPECT_EQ(host.GetClientSize(), (Size{420, 260}));
  EXPECT_EQ(clientRect(), (Size{static_cast<int>(420 * scale + 0.5), static_cast<int>(260 * scale + 0.5)}));
  // A size the system gives (a resize drag) reaches the skin in logical pixels.
  SetWindowPos(hwnd, nullptr, 0, 0, static_cast<int>(500 * scale + 0.5), static_cast<int>(240 * scale + 0.5),
               SWP_NOMOVE | SWP_NOZORDER);
  Pump(50);
  EXPECT_EQ(host.GetClientSize(), (Size{500, 240}));
  ASSERT_FALSE(w.sizes.empty());
  EXPECT_EQ(w.sizes.back(), (Size{500, 240}));
  // Centred on the work area.
  host.CenterOnWorkArea();
  RECT wr{};
  GetWindowRect(hwnd, &wr);
  MONITORINFO mi{};
  mi.cbSize = sizeof mi;
  GetMonitorInfoW(MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST), &mi);
  EXPECT_LE(std::abs((wr.left + wr.right) - (mi.rcWork.left + mi.rcWork.right)), 1);
  EXPECT_LE(std::abs((wr.top + wr.bottom) - (mi.rcWork.top + mi.rcWork.bottom)), 1);
  // Moved to a monitor of 144 dpi (Wine has one scale only, so the system's message is played
  // here): the window takes the size proposed for it, the skin keeps its logical size, and the
  // mouse's device pixels are divided back into logical ones.
  const int w150 = static_cast<int>(500 * 1.5), h150 = static_cast<int>(240 * 1.5);
  RECT proposed{wr.left, wr.top, wr.left + w150, wr.top + h150};
  SendMessageW(hwnd, WM_DPICHANGED, MAKEWPARAM(144, 144), reinterpret_cast<LPARAM>(&proposed));
  Pump(50);
  EXPECT_DOUBLE_EQ(host.Scale(), 1.5);
  EXPECT_EQ(clientRect(), (Size{w150, h150}));
  EXPECT_EQ(host.GetClientSize(), (Size{500, 240}));
  host.ResizeClient(300, 200);
  Pump(50);
  EXPECT_EQ(clientRect(), (Size{450, 300}));
  w.Layout();
  const Rect go = w.FindControl("go")->GetPos();
  const LPARAM at = MAKELPARAM((go.left + go.right) / 2 * 3 / 2, (go.top + go.bottom) / 2 * 3 / 2);
  PostMessageW(hwnd, WM_LBUTTONDOWN, MK_LBUTTON, at);
  PostMessageW(hwnd, WM_LBUTTONUP, 0, at);
  Pump(50);
  EXPECT_EQ(w.clicks, std::vector<std::string>{"go"});
  host.Minimize();
  Pump(50);
  EXPECT_TRUE(IsIconic(hwnd));
  host.Present();
  Pump(50);
  EXPECT_FALSE(IsIconic(hwnd));
}

// Mouse and keyboard messages reach the skin in logical pixels: a click on the button, then Tab to
// it and Space. A close request from the system goes through the window's close policy.
TEST(Win32HostOnWindows, InputAndTheCloseRequestReachTheSkin) {
  ScriptWindow w;
  Win32Host host(w);
  int closeParam = -1;
  w.closeRequest = [&](int param) { closeParam = param; };
  OPEN_OR_SKIP(w, host, Unique("input"));
  HWND hwnd = static_cast<HWND>(host.Handle());
  w.Layout();
  const Rect go = w.FindControl("go")->GetPos();
  const double scale = host.Scale();
  const LPARAM at = MAKELPARAM(static_cast<int>((go.left + go.right) / 2 * scale), static_cast<int>((go.top + go.bottom) / 2 * scale));
  PostMessageW(hwnd, WM_MOUSEMOVE, 0, at);
  PostMessageW(hwnd, WM_LBUTTONDOWN, MK_LBUTTON, at);
  PostMessageW(hwnd, WM_LBUTTONUP, 0, at);
  Pump(100);
  EXPECT_EQ(w.clicks, std::vector<std::string>{"go"});
  // The keyboard: the focus to the first control, Space clicks it.
  w.SetFocus(nullptr);
  SetFocus(hwnd);
  PostMessageW(hwnd, WM_KEYDOWN, VK_TAB, 0);
  PostMessageW(hwnd, WM_KEYDOWN, VK_SPACE, 0);
  Pump(100);
  EXPECT_EQ(w.clicks, (std::vector<std::string>{"go", "go"}));
  PostMessageW(hwnd, WM_CLOSE, 0, 0);
  Pump(200);
  EXPECT_EQ(closeParam, 0);
  EXPECT_TRUE(w.destroyed);
  EXPECT_FALSE(IsWindow(hwnd));
}

TEST(Win32HostOnWindows, IconFromThePngPictureOrTheProgramsResource) {
  ScriptWindow w;
  Win32Host host(w);
  OPEN_OR_SKIP(w, host, Unique("icon"));
  HWND hwnd = static_cast<HWND>(host.Handle());
  // The test program carries the program's resources: its icon group 101 is the window's.
  EXPECT_NE(GetClassLongPtrW(hwnd, GCLP_HICON), 0u);
  static const char kPng[] =
      "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x02\x00\x00\x00\x02\x08\x06\x00"
      "\x00\x00\x72\xb6\x0d\x24\x00\x00\x00\x11\x49\x44\x41\x54\x78\x9c\x63\x50\x48\x38\xf0\x1f\x84\x19\x60\x0c\x00"
      "\x4a\xf4\x08\xfd\xd9\xe5\x94\x8f\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82";
  const std::string png(kPng, sizeof kPng - 1);
  EXPECT_TRUE(host.SetIcon(png));
  EXPECT_NE(SendMessageW(hwnd, WM_GETICON, ICON_BIG, 0), 0);
  const LRESULT before = SendMessageW(hwnd, WM_GETICON, ICON_BIG, 0);
  struct Case {
    const char* what;
    std::string bytes;
  } const refused[] = {
      {"empty", std::string()},
      {"not a picture", "hello"},
      {"cut short", png.substr(0, 40)},
  };
  for (const Case& c : refused) {
    EXPECT_FALSE(host.SetIcon(c.bytes)) << c.what;
    EXPECT_EQ(SendMessageW(hwnd, WM_GETICON, ICON_BIG, 0), before) << c.what << ": the icon stays";
  }
}

// --- accessibility, read back as a screen reader reads it

struct Variant {
  VARIANT v;
  Variant() { VariantInit(&v); }
  explicit Variant(long child) {
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = child;
  }
  ~Variant() { VariantClear(&v); }
};

std::string Text(HRESULT hr, BSTR b) {
  std::string out = SUCCEEDED(hr) && b ? std::string("") : std::string("<none>");
  if (b) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, b, -1, nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<size_t>(n > 0 ? n - 1 : 0), '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, b, -1, &s[0], n, nullptr, nullptr);
    out = s;
    SysFreeString(b);
  }
  return out;
}

struct AccInfo {
  std::string name, value, action;
  long role = 0, state = 0;
};

AccInfo Read(IAccessible* acc, long child) {
  AccInfo info;
  Variant self(child), role, state;
  using Getter = HRESULT (STDMETHODCALLTYPE IAccessible::*)(VARIANT, BSTR*);
  auto text = [&](Getter get) {
    BSTR b = nullptr;
    const HRESULT hr = (acc->*get)(self.v, &b);
    return Text(hr, b);
  };
  info.name = text(&IAccessible::get_accName);
  info.value = text(&IAccessible::get_accValue);
  info.action = text(&IAccessible::get_accDefaultAction);
  if (SUCCEEDED(acc->get_accRole(self.v, &role.v))) info.role = role.v.lVal;
  if (SUCCEEDED(acc->get_accState(self.v, &state.v))) info.state = state.v.lVal;
  return info;
}

// The name of an object handed out as IDispatch.
std::string NameOf(IDispatch* object) {
  IAccessible* acc = nullptr;
  if (!object || FAILED(object->QueryInterface(__uuidof(IAccessible), reinterpret_cast<void**>(&acc)))) return "<no object>";
  const std::string name = Read(acc, CHILDID_SELF).name;
  acc->Release();
  return name;
}

struct WinEvent {
  DWORD event;
  LONG child;
};
std::vector<WinEvent> g_events;
HWND g_eventWindow = nullptr;

void CALLBACK OnWinEvent(HWINEVENTHOOK, DWORD event, HWND hwnd, LONG object, LONG child, DWORD, DWORD) {
  if (hwnd == g_eventWindow && object == OBJID_CLIENT) g_events.push_back({event, child});
}

bool Saw(DWORD event, LONG child) {
  for (const WinEvent& e : g_events)
    if (e.event == event && e.child == child) return true;
  return false;
}

TEST(Win32HostOnWindows, ControlsAreMsaaObjectsOfTheClientArea) {
  ScriptWindow w;
  Win32Host host(w);
  OPEN_OR_SKIP(w, host, Unique("msaa"));
  HWND hwnd = static_cast<HWND>(host.Handle());
  SetFocus(hwnd);
  // The announcements a screen reader hears, delivered to this thread's loop.
  g_events.clear();
  g_eventWindow = hwnd;
  HWINEVENTHOOK hook = SetWinEventHook(EVENT_OBJECT_REORDER, EVENT_OBJECT_VALUECHANGE, nullptr, OnWinEvent,
                                       GetCurrentProcessId(), 0, WINEVENT_OUTOFCONTEXT);
  ASSERT_NE(hook, nullptr);
  IAccessible* root = nullptr;
  ASSERT_EQ(AccessibleObjectFromWindow(hwnd, static_cast<DWORD>(OBJID_CLIENT), __uuidof(IAccessible),
                                       reinterpret_cast<void**>(&root)),
            S_OK);
  ASSERT_NE(root, nullptr);
  long count = 0;
  ASSERT_EQ(root->get_accChildCount(&count), S_OK);
  ASSERT_EQ(count, 4);

  // The same roles, names, states and action as the ATK objects on Linux (children by position).
  struct Want {
    long child;
    const char* name;
    long role;
    long statesOn, statesOff;
    const char* action;
    const char* value;
  } const wants[] = {
      {1, "Go", ROLE_SYSTEM_PUSHBUTTON, STATE_SYSTEM_FOCUSABLE, STATE_SYSTEM_UNAVAILABLE | STATE_SYSTEM_INVISIBLE, "click", "<none>"},
      {2, "Agree", ROLE_SYSTEM_CHECKBUTTON, STATE_SYSTEM_CHECKED, STATE_SYSTEM_UNAVAILABLE, "click", "<none>"},
      {3, "the licence", ROLE_SYSTEM_LINK, STATE_SYSTEM_LINKED, STATE_SYSTEM_UNAVAILABLE, "click", "<none>"},
      {4, "<none>", ROLE_SYSTEM_PROGRESSBAR, STATE_SYSTEM_READONLY, STATE_SYSTEM_FOCUSABLE, "<none>", "0"},
  };
  for (const Want& want : wants) {
    SCOPED_TRACE(want.child);
    const AccInfo info = Read(root, want.child);
    EXPECT_EQ(info.name, want.name);
    EXPECT_EQ(info.role, want.role);
    EXPECT_EQ(info.state & want.statesOn, want.statesOn);
    EXPECT_EQ(info.state & want.statesOff, 0);
    EXPECT_EQ(info.action, want.action);
    EXPECT_EQ(info.value, want.value);
  }
  // A child object of its own: its parent is the client area, its place in screen pixels.
  IDispatch* goDispatch = nullptr;
  Variant first(1);
  ASSERT_EQ(root->get_accChild(first.v, &goDispatch), S_OK);
  IAccessible* go = nullptr;
  ASSERT_EQ(goDispatch->QueryInterface(__uuidof(IAccessible), reinterpret_cast<void**>(&go)), S_OK);
  goDispatch->Release();
  EXPECT_EQ(Read(go, CHILDID_SELF).name, "Go");
  long x = 0, y = 0, cw = 0, ch = 0;
  Variant self(CHILDID_SELF);
  ASSERT_EQ(go->accLocation(&x, &y, &cw, &ch, self.v), S_OK);
  EXPECT_EQ(cw, static_cast<long>(300 * host.Scale() + 0.5));
  EXPECT_EQ(ch, static_cast<long>(30 * host.Scale() + 0.5));
  Variant hit;
  ASSERT_EQ(root->accHitTest(x + cw / 2, y + ch / 2, &hit.v), S_OK);
  ASSERT_EQ(hit.v.vt, VT_DISPATCH);
  EXPECT_EQ(NameOf(hit.v.pdispVal), "Go");

  // The default action clicks (from the loop), and focuses the button.
  ASSERT_EQ(go->accDoDefaultAction(self.v), S_OK);
  Pump(100);
  EXPECT_EQ(w.clicks, std::vector<std::string>{"go"});
  EXPECT_NE(Read(go, CHILDID_SELF).state & STATE_SYSTEM_FOCUSED, 0);
  Variant focus;
  ASSERT_EQ(root->get_accFocus(&focus.v), S_OK);
  ASSERT_EQ(focus.v.vt, VT_DISPATCH);
  EXPECT_EQ(NameOf(focus.v.pdispVal), "Go");
  // The model's changes show: the box unticked, the bar's value, a hidden control gone.
  w.FindControl("agree")->Selected(false);
  w.FindControl("bar")->SetValue(40);
  w.FindControl("lic")->SetVisible(false);
  Pump(100);
  EXPECT_EQ(Read(root, 2).state & STATE_SYSTEM_CHECKED, 0);
  ASSERT_EQ(root->get_accChildCount(&count), S_OK);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(Read(root, 3).value, "40");
  // Each change was announced, with an id that leads back to the object.
  LONG goId = 0;
  for (const WinEvent& e : g_events)
    if (e.event == EVENT_OBJECT_FOCUS && e.child < 0) goId = e.child;
  ASSERT_NE(goId, 0) << "no focus event for the button";
  IAccessible* fromEvent = nullptr;
  Variant eventChild;
  ASSERT_EQ(AccessibleObjectFromEvent(hwnd, static_cast<DWORD>(OBJID_CLIENT), goId, &fromEvent, &eventChild.v), S_OK);
  EXPECT_EQ(Read(fromEvent, eventChild.v.lVal).name, "Go");
  fromEvent->Release();
  EXPECT_TRUE(Saw(EVENT_OBJECT_REORDER, CHILDID_SELF)) << "the hidden link";
  bool stateChanged = false, valueChanged = false;
  for (const WinEvent& e : g_events) {
    stateChanged = stateChanged || (e.event == EVENT_OBJECT_STATECHANGE && e.child < 0 && e.child != goId);
    valueChanged = valueChanged || (e.event == EVENT_OBJECT_VALUECHANGE && e.child < 0);
  }
  EXPECT_TRUE(stateChanged) << "the unticked box";
  EXPECT_TRUE(valueChanged) << "the bar's value";
  UnhookWinEvent(hook);
  // A disabled button has no action to run.
  w.FindControl("go")->SetEnabled(false);
  EXPECT_NE(Read(go, CHILDID_SELF).state & STATE_SYSTEM_UNAVAILABLE, 0);
  EXPECT_NE(go->accDoDefaultAction(self.v), S_OK);
  // Once the window is gone the objects a reader still holds answer "disconnected".
  host.Destroy();
  long after = 0;
  EXPECT_EQ(go->get_accChildCount(&after), CO_E_OBJNOTCONNECTED);
  EXPECT_EQ(root->get_accChildCount(&after), CO_E_OBJNOTCONNECTED);
  go->Release();
  root->Release();
}

// --- dialogs

BOOL CALLBACK AddButtonText(HWND child, LPARAM data) {
  wchar_t cls[64] = L"", text[128] = L"";
  GetClassNameW(child, cls, 64);
  GetWindowTextW(child, text, 128);
  if (lstrcmpiW(cls, L"Button") == 0 && IsWindowVisible(child) && text[0]) {
    char utf8[512] = "";
    WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8, sizeof utf8, nullptr, nullptr);
    reinterpret_cast<std::vector<std::string>*>(data)->push_back(utf8);
  }
  return TRUE;
}

// Collects the texts of the push buttons of a top-level window.
std::vector<std::string> ButtonsOf(HWND dialog) {
  std::vector<std::string> texts;
  EnumChildWindows(dialog, AddButtonText, reinterpret_cast<LPARAM>(&texts));
  return texts;
}

std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : "|") + s;
  return out;
}

// Message boxes show the window's texts (English without them), right to left when asked; the
// folder chooser's accept button carries the window's text and a cancel chooses nothing.
TEST(Win32HostOnWindows, DialogsShowTheWindowsButtonTexts) {
  ScriptWindow w;
  Win32Host host(w);
  const std::string caption = Unique("texts"), folderTitle = Unique("texts-folder");
  std::vector<std::string> seen;  // the buttons of each dialog, and "rtl" for a mirrored one
  std::vector<MsgResult> answers;
  bool chosen = true;
  std::string path = "untouched";
  w.init = [&] { host.SetTimer(1, 50); };
  w.timer = [&](int id) {
    if (id == 2) {
      // Inside the dialog's loop: find it, read it, answer No (or cancel the chooser).
      for (const std::string& title : {caption, folderTitle}) {
        HWND d = FindWindowW(nullptr, std::wstring(title.begin(), title.end()).c_str());
        if (!d || !IsWindowVisible(d)) continue;
        std::string entry = Join(ButtonsOf(d));
        if (GetWindowLongW(d, GWL_EXSTYLE) & WS_EX_LAYOUTRTL) entry += "|rtl";
        seen.push_back(entry);
        PostMessageW(d, WM_COMMAND, title == caption ? IDNO : IDCANCEL, 0);
      }
      return;
    }
    if (id != 1) return;
    host.KillTimer(1);
    host.SetTimer(2, 100);
    MessageBoxParams p;
    p.text = "Quit?";
    p.caption = caption;
    p.buttons = MsgButtons::kYesNo;
    p.icon = MsgIcon::kQuestion;
    answers.push_back(host.MessageBox(p));
    DialogTexts t;
    t.yes = "_Ja";
    t.no = "_Nein";
    t.cancel = "_Abbrechen";
    t.select = "_Ausw\u00e4hlen";
    host.SetDialogTexts(t);
    p.rtl = true;
    answers.push_back(host.MessageBox(p));
    chosen = host.ChooseFolder(folderTitle, path);
    host.Quit(0);
  };
  OPEN_OR_SKIP(w, host, Unique("owner"));
  EXPECT_EQ(host.Run(), 0);
  EXPECT_EQ(answers, (std::vector<MsgResult>{MsgResult::kNo, MsgResult::kNo}));
  ASSERT_EQ(seen.size(), 3u) << Join(seen);
  EXPECT_EQ(seen[0], "&Yes|&No");
  EXPECT_EQ(seen[1], "&Ja|&Nein|rtl");
  EXPECT_NE(seen[2].find("&Ausw\u00e4hlen"), std::string::npos) << seen[2];
  EXPECT_FALSE(chosen);
  EXPECT_EQ(path, "untouched");
}

// A worker thread asks through the window's own message box and gets the answer on its thread.
TEST(Win32HostOnWindows, WorkerThreadShowsMessageBoxAndGetsTheAnswer) {
  ScriptWindow w;
  Win32Host host(w);
  const std::string caption = Unique("worker-box");
  std::atomic<int> answer{-1};
  std::thread worker;
  w.init = [&] {
    host.SetTimer(2, 100);
    worker = std::thread([&] {
      MessageBoxParams p;
      p.text = "Stop the download?";
      p.caption = caption;
      p.buttons = MsgButtons::kAbortRetryIgnore;
      p.icon = MsgIcon::kError;
      answer = static_cast<int>(w.ShowMessageBox(p));
      host.Post([&] { host.Quit(0); });
    });
  };
  w.timer = [&](int id) {
    if (id != 2) return;
    HWND d = FindWindowW(nullptr, std::wstring(caption.begin(), caption.end()).c_str());
    if (d && IsWindowVisible(d)) PostMessageW(d, WM_COMMAND, IDIGNORE, 0);
  };
  OPEN_OR_SKIP(w, host, Unique("worker-owner"));
  EXPECT_EQ(host.Run(), 0);
  worker.join();
  EXPECT_EQ(answer.load(), static_cast<int>(MsgResult::kIgnore));
}

}  // namespace
}  // namespace ui
}  // namespace zk
