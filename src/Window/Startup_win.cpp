// The program's start on Windows: the single instance (a named mutex, the title handed to the first
// copy's window), the main window from the skin resource (104) in the Win32 host, the message loop.
// No environment is sifted (a Windows program takes its trust and proxies from the system) and narrow
// text is UTF-8 whatever the code page (base/TextConvert.h).
#include "Window/Startup.h"

#include <cstdio>
#include <memory>
#include <string>

#include "base/TextConvert.h"
#include "log/Log.h"
#include "ui/SkinArchive.h"
#include "ui/Win32Host.h"
#include "Window/DuiFrameWnd.h"
#include "Window/SingleInstance.h"

namespace zk {
namespace {

// A GUI program has no console: the log carries the reason (standard error too, when there is one).
void Fail(const std::string& what) {
  LOG_INFO("start-up failed: %s", what.c_str());
  std::fprintf(stderr, "zkstub: %s\n", what.c_str());
}

}  // namespace

int RunStub() {
  CDuiFrameWnd window;
  window.InitWorkEnvironment();

  auto instance = std::make_unique<SingleInstance>(WideToUtf8(window.GetInstanceName()));
  if (!instance->Acquire()) {
    LOG_INFO("another copy is running; handing over to it");
    instance->SendTitle(WideToUtf8(window.GetWindowTitle()));
    return -1;
  }

  std::string error;
  auto skin = std::make_shared<ui::SkinArchive>();
  if (!ui::SkinArchive::FromSelf(*skin, &error) || !window.LoadSkin(skin, window.GetSkinFile(), &error)) {
    Fail("the window skin is not usable: " + error);
    return 1;
  }

  const std::string title = WideToUtf8(window.GetWindowTitle());
  ui::Win32Host host(window);
  if (!host.Create(title)) {
    Fail("cannot create the window");
    return 1;
  }
  // Create shows the window centred on the work area.
  // A later copy sends its title: bring our window forward when it is the same product and language.
  ui::Win32Host* hostPtr = &host;
  instance->Listen([hostPtr, title](const std::string& other) {
    if (other == title) hostPtr->Post([hostPtr] { hostPtr->Present(); });
  });
  host.Run();
  // Workers may still run, and the process ends without waiting for them: from here on none of them
  // reaches the window or the host (they keep the install session they use alive).
  window.EndSession();
  instance.reset();  // stops the hand-over window's thread before the host goes away
  return 0;
}

}  // namespace zk
