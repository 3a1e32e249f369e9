#include "Window/Startup.h"

#include <langinfo.h>

#include <clocale>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/FileUtil.h"
#include "base/TextConvert.h"
#include "log/Log.h"
#include "system/DesktopEntry.h"
#include "system/RootEnvironment.h"
#include "ui/GtkHost.h"
#include "ui/SkinArchive.h"
#include "Window/DuiFrameWnd.h"
#include "Window/SingleInstance.h"

namespace zk {
namespace {

// Narrow text is UTF-8 in this program, whatever locale the desktop session gave us.
void UseUtf8Locale() {
  std::setlocale(LC_ALL, "");
  const char* codeset = nl_langinfo(CODESET);
  if (!codeset || std::strcmp(codeset, "UTF-8") != 0) std::setlocale(LC_CTYPE, "C.UTF-8");
}

void Fail(const std::string& what) {
  LOG_INFO("start-up failed: %s", what.c_str());
  std::fprintf(stderr, "zkstub: %s\n", what.c_str());
}

}  // namespace

int RunStub() {
  // Before anything reads them: as root for another user, only root's own trust, proxy and module
  // settings count.
  const std::vector<std::string> ignored = KeepRootsOwnEnvironment();
  UseUtf8Locale();
  CDuiFrameWnd window;
  window.InitWorkEnvironment();
  for (const auto& name : ignored)
    LOG_INFO("environment variable %s ignored: running as root for another user, and /etc/environment does "
             "not set it to that value",
             name.c_str());

  auto instance = std::make_unique<SingleInstance>(WideToUtf8(window.GetInstanceName()));
  if (!instance->Acquire()) {
    std::string title = WideToUtf8(window.GetWindowTitle());
    LOG_INFO("another copy is running; handing over to it");
    instance->SendTitle(title);
    return -1;
  }

  // The window's application id (WM_CLASS, Wayland app_id) names the desktop entry that the launcher
  // progress is addressed to; the entry exists for as long as this run.
  const std::string appId = DesktopAppId();
  UseDesktopAppId(appId);
  std::string error;
  if (!ui::InitGtk(&error)) {
    Fail("cannot open the display: " + error);
    return 1;
  }
  auto skin = std::make_shared<ui::SkinArchive>();
  if (!ui::SkinArchive::FromSelf(*skin, &error) || !window.LoadSkin(skin, window.GetSkinFile(), &error)) {
    Fail("the window skin is not usable: " + error);
    return 1;
  }

  std::string title = WideToUtf8(window.GetWindowTitle());
  auto desktopEntry = DesktopEntry::Provide(appId, title, ProgramPath());
  if (desktopEntry) desktopEntry->RemoveOnSignals();
  ui::GtkHost host(window);
  if (!host.Create(title)) {
    Fail("cannot create the window");
    return 1;
  }
  host.CenterOnWorkArea();
  // A later copy sends its title: present our window when it is the same product and language.
  ui::GtkHost* hostPtr = &host;
  instance->Listen([hostPtr, title](const std::string& other) {
    if (other == title) hostPtr->Post([hostPtr] { hostPtr->Present(); });
  });
  host.Run();
  // Workers may still run, and the process ends without waiting for them: from here on none of them
  // reaches the window or the host (they keep the install session they use alive).
  window.EndSession();
  instance.reset();  // joins the listener before the host goes away
  return 0;
}

}  // namespace zk
