// The real GTK host under a private X server (Xvfb): a click made by xdotool reaches the window's
// map, and a message box shown from a worker thread is answered with xdotool and the answer returns on
// that worker. Skipped with a message when Xvfb or xdotool is not installed.
#include "ui/GtkHost.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "SkinFixtures.h"

extern char** environ;

namespace zk {
namespace ui {
namespace {

bool OnPath(const char* tool) {
  std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

pid_t Spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

int RunTool(const std::vector<std::string>& args) {
  pid_t pid = Spawn(args);
  if (pid < 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ToolOutput(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// One private X server per test process, started on a display number it picks itself (-displayfd),
// so parallel test processes never collide. It ends by itself when this process's connection closes
// (-terminate). Returns false with `why` when it cannot run.
bool EnsureDisplay(std::string& why) {
  static int state = 0;  // 0 not tried, 1 ready, 2 failed
  static std::string failure;
  if (state == 1) return true;
  if (state == 2) {
    why = failure;
    return false;
  }
  state = 2;
  if (!OnPath("Xvfb") || !OnPath("xdotool")) {
    failure = why = "Xvfb or xdotool is not installed (scripts/setup.sh installs them)";
    return false;
  }
  int fds[2];
  if (pipe(fds) != 0) return false;
  // fork + exec rather than posix_spawn: the server must die with this process even when a test
  // crashes (PR_SET_PDEATHSIG), and must not hold this process's stdout open.
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);
    close(fds[0]);
    std::string fd = std::to_string(fds[1]);
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-terminate",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string number;
  char ch;
  while (pid > 0 && read(fds[0], &ch, 1) == 1 && ch != '\n') number += ch;
  close(fds[0]);
  if (pid <= 0 || number.empty()) {
    failure = why = "Xvfb did not start";
    if (pid > 0) kill(pid, SIGTERM);
    return false;
  }
  setenv("DISPLAY", (":" + number).c_str(), 1);
  setenv("NO_AT_BRIDGE", "1", 1);  // no accessibility bus on a private server
  setenv("GDK_BACKEND", "x11", 1);
  // No session bus: without these GLib would autolaunch a bus (dbus-launch stays connected to the
  // private server and outlives the test) and GTK would look for desktop portals.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/zk-ui-test-bus", 1);
  setenv("GTK_USE_PORTAL", "0", 1);
  setenv("GIO_USE_VFS", "local", 1);
  std::string err;
  if (!InitGtk(&err)) {
    failure = why = "GTK cannot open the private display: " + err;
    kill(pid, SIGTERM);
    return false;
  }
  state = 1;
  return true;
}

std::shared_ptr<SkinArchive> SmallSkin() {
  auto a = std::make_shared<SkinArchive>();
  a->Add("main.xml",
         "<Window size=\"300,200\" caption=\"30\"><Font id=\"0\" name=\"Segoe UI\" size=\"14\" default=\"true\"/>"
         "<VerticalLayout bkcolor=\"#FFFFFFFF\" inset=\"20,40,20,20\" childpadding=\"10\">"
         "<Button name=\"go\" height=\"40\" text=\"Go\" normalimage=\"img/b.png\" hotimage=\"img/h.png\"/>"
         "<Label name=\"info\" text=\"{c #FF0000}red{/c}\" showhtml=\"true\"/></VerticalLayout></Window>");
  a->Add("img/b.png", test::MakePng(8, 8, 0xFF2060C0));
  a->Add("img/h.png", test::MakePng(8, 8, 0xFF3070D0));
  return a;
}

class ClickWindow : public SkinWindow {
 public:
  std::vector<std::string> seen;
  void OnInitialized() override {
    Map().Add("click", "", [this](Notification& n) {
      seen.push_back(n.sender->Name());
      if (seen.size() == 2) Host()->Quit(0);
    });
    Host()->SetTimer(99, 20000);  // a safety net: never hang the suite
  }
  void OnTimer(int id) override {
    if (id == 99) Host()->Quit(2);
  }
};

// The window is drawn with Cairo alone: opening the display must not load an OpenGL driver (tens of
// MiB resident), and the switch that prevents it must not be left for started programs to inherit.
TEST(GtkHostTest, OpensTheDisplayWithoutLoadingAGlDriver) {
  std::string why;
  if (!EnsureDisplay(why)) GTEST_SKIP() << why;
  EXPECT_EQ(std::getenv("GDK_GL"), nullptr);
  std::ifstream in("/proc/self/maps");
  std::stringstream maps;
  maps << in.rdbuf();
  for (const char* library : {"_dri.so", "libLLVM"})
    EXPECT_EQ(maps.str().find(library), std::string::npos) << library << " is loaded";
}

TEST(GtkHostTest, XdotoolClickAndKeyboardReachTheWindow) {
  std::string why;
  if (!EnsureDisplay(why)) GTEST_SKIP() << why;
  ClickWindow w;
  std::string err;
  ASSERT_TRUE(w.LoadSkin(SmallSkin(), "main.xml", &err)) << err;
  GtkHost host(w);
  const std::string title = "zk-ui-click-" + std::to_string(getpid());
  ASSERT_TRUE(host.Create(title));
  host.CenterOnWorkArea();
  w.Layout();
  Rect go = w.FindControl("go")->GetPos();
  const int x = (go.left + go.right) / 2, y = (go.top + go.bottom) / 2;
  std::thread clicker([&] {
    std::string wid = ToolOutput("timeout 15 xdotool search --sync --onlyvisible --name '" + title + "' | head -n1");
    if (wid.empty()) return;
    RunTool({"xdotool", "mousemove", "--window", wid, std::to_string(x), std::to_string(y)});
    RunTool({"xdotool", "click", "1"});
    // Then without the mouse: move the pointer away, Tab to the button and press Space.
    RunTool({"xdotool", "mousemove", "0", "0"});
    RunTool({"xdotool", "windowfocus", "--sync", wid});
    RunTool({"xdotool", "key", "Tab", "space"});
  });
  int code = host.Run();
  clicker.join();
  EXPECT_EQ(code, 0) << "the clicks did not arrive";
  EXPECT_EQ(w.seen, (std::vector<std::string>{"go", "go"}));
}

class BoxWindow : public SkinWindow {
 public:
  void OnInitialized() override { Host()->SetTimer(99, 20000); }
  void OnTimer(int id) override {
    if (id == 99) Host()->Quit(2);
  }
};

TEST(GtkHostTest, WorkerThreadShowsMessageBoxAndGetsTheAnswer) {
  std::string why;
  if (!EnsureDisplay(why)) GTEST_SKIP() << why;
  BoxWindow w;
  std::string err;
  ASSERT_TRUE(w.LoadSkin(SmallSkin(), "main.xml", &err)) << err;
  GtkHost host(w);
  ASSERT_TRUE(host.Create("zk-ui-owner-" + std::to_string(getpid())));
  const std::string caption = "zk-ui-box-" + std::to_string(getpid());

  std::atomic<int> answer{-1};
  std::thread::id answeredOn;
  std::thread worker([&] {
    MessageBoxParams p;
    p.text = "Stop the download?";
    p.caption = caption;
    p.buttons = MsgButtons::kYesNo;
    p.icon = MsgIcon::kQuestion;
    MsgResult r = w.ShowMessageBox(p);
    answeredOn = std::this_thread::get_id();
    answer = static_cast<int>(r);
    host.Post([&] { host.Quit(0); });
  });
  std::thread answerer([&] {
    std::string wid = ToolOutput("timeout 15 xdotool search --sync --onlyvisible --name '" + caption + "' | head -n1");
    if (wid.empty()) return;
    RunTool({"xdotool", "windowfocus", "--sync", wid});
    // "_No" is the button's mnemonic; the default button would answer Yes.
    RunTool({"xdotool", "key", "--clearmodifiers", "alt+n"});
  });
  const std::thread::id workerId = worker.get_id();
  int code = host.Run();
  worker.join();
  answerer.join();
  EXPECT_EQ(code, 0) << "the message box was not answered";
  EXPECT_EQ(answer.load(), static_cast<int>(MsgResult::kNo));
  EXPECT_EQ(answeredOn, workerId);
}

class FolderWindow : public SkinWindow {
 public:
  std::string title;
  int chosen = -1;
  void OnInitialized() override {
    Host()->SetTimer(1, 50);
    Host()->SetTimer(99, 20000);
  }
  void OnTimer(int id) override {
    if (id == 99) Host()->Quit(2);
    if (id != 1) return;
    Host()->KillTimer(1);
    std::string path = "untouched";
    chosen = Host()->ChooseFolder(title, path) ? 1 : 0;
    if (path != "untouched") chosen = 2;  // a cancelled chooser must leave the path alone
    Host()->Quit(0);
  }
};

// The folder chooser carries the caller's title and reports a cancel as "nothing chosen".
TEST(GtkHostTest, FolderChooserIsTitledAndCancels) {
  std::string why;
  if (!EnsureDisplay(why)) GTEST_SKIP() << why;
  FolderWindow w;
  w.title = "zk-ui-folder-" + std::to_string(getpid());
  std::string err;
  ASSERT_TRUE(w.LoadSkin(SmallSkin(), "main.xml", &err)) << err;
  GtkHost host(w);
  ASSERT_TRUE(host.Create("zk-ui-owner2-" + std::to_string(getpid())));
  std::thread answerer([&] {
    std::string wid = ToolOutput("timeout 15 xdotool search --sync --onlyvisible --name '" + w.title + "' | head -n1");
    if (wid.empty()) return;
    RunTool({"xdotool", "windowfocus", "--sync", wid});
    RunTool({"xdotool", "key", "Escape"});
  });
  int code = host.Run();
  answerer.join();
  EXPECT_EQ(code, 0) << "the chooser with the title was not found or not closed";
  EXPECT_EQ(w.chosen, 0);
}

}  // namespace
}  // namespace ui
}  // namespace zk
