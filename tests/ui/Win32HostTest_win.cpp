// The Win32 host under Wine, on the X display the test program runs with
// (cmake/windows/with-display.sh: the suite's private Xvfb, or one of the program's own): timers,
// queued calls from other threads and their release when the window goes, sizes and scales, input,
// the close request and icons. Where Wine's desktop has no display driver (a wine server started
// without a display) no window can be made and the tests skip, saying so.
#include "ui/Win32Host.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Win32HostFixtures_win.h"

namespace zk {
namespace ui {
namespace {

using namespace test;  // NOLINT: the fixtures of these tests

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
  // The painter drew into the window: the skin's white background, read back from the window's own
  // picture (PrintWindow: other programs' windows on the shared display may cover the screen there).
  Pump(200);
  HDC dc = GetDC(hwnd);
  HDC memory = CreateCompatibleDC(dc);
  HBITMAP bitmap = CreateCompatibleBitmap(dc, 16, 16);
  HGDIOBJ old = SelectObject(memory, bitmap);
  EXPECT_TRUE(PrintWindow(hwnd, memory, PW_CLIENTONLY));
  const COLORREF corner = GetPixel(memory, 3, 3);
  SelectObject(memory, old);
  DeleteObject(bitmap);
  DeleteDC(memory);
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

// Typed characters reach a focused edit box as the skin's characters: UTF-16 pairs joined into one
// character, Space once (as a key, not again as its character), control characters left out, and
// Backspace as a key.
TEST(Win32HostOnWindows, TypedCharactersReachAFocusedEditBox) {
  ScriptWindow w;
  Win32Host host(w);
  auto skin = std::make_shared<SkinArchive>();
  skin->Add("main.xml",
            "<Window size=\"300,100\"><Font id=\"0\" name=\"Tahoma\" size=\"14\" default=\"true\"/>"
            "<VerticalLayout bkcolor=\"#FFFFFFFF\"><Edit name=\"edit\" height=\"30\"/></VerticalLayout></Window>");
  std::string err;
  ASSERT_TRUE(w.LoadSkin(skin, "main.xml", &err)) << err;
  if (!host.Create(Unique("typing"))) GTEST_SKIP() << "no desktop to make a window on (is Xvfb installed?)";
  HWND hwnd = static_cast<HWND>(host.Handle());
  Control* edit = w.FindControl("edit");
  w.SetFocus(edit);
  struct Key {
    UINT msg;
    WPARAM code;
  } const keys[] = {
      {WM_CHAR, L'a'},   {WM_KEYDOWN, VK_SPACE}, {WM_CHAR, L' '},    {WM_CHAR, 0xE9},  // "a é"
      {WM_CHAR, 0x01},                                                               // Ctrl+A: left out
      {WM_CHAR, 0xD83D}, {WM_CHAR, 0xDE00},                                          // U+1F600 in two halves
      {WM_CHAR, 0xDE00},                                                             // a lone half: left out
      {WM_CHAR, L'b'},   {WM_KEYDOWN, VK_BACK},                                      // typed, then taken back
      {WM_CHAR, 0xD83D}, {WM_CHAR, 0xDE00},  {WM_KEYDOWN, VK_BACK},                  // the whole pair taken back
  };
  for (const Key& k : keys) PostMessageW(hwnd, k.msg, k.code, 0);
  Pump(100);
  EXPECT_EQ(edit->GetText(), "a \u00e9\U0001F600");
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

}  // namespace
}  // namespace ui
}  // namespace zk
