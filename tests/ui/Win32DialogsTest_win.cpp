// The Win32 host's dialogs, read from a timer of the window (timers run inside a dialog's own loop):
// the buttons' texts, the direction, and the answers, also for a worker thread that asks.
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
