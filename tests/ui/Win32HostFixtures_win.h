// What the Win32 host's tests share: a small skin, a window whose hooks a test fills in, making the
// window (or skipping without a desktop) and pumping the thread's messages.
#pragma once

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ui/Win32Host.h"

#undef MessageBox

namespace zk {
namespace ui {
namespace test {

inline std::string Unique(const char* what) { return std::string("zk-") + what + "-" + std::to_string(GetCurrentProcessId()); }

inline std::shared_ptr<SkinArchive> SmallSkin() {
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
inline bool Open(ScriptWindow& w, Win32Host& host, const std::string& title) {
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

inline void Pump(int ms) {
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

}  // namespace test
}  // namespace ui
}  // namespace zk
