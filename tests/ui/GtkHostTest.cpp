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

#include <algorithm>
#include <atomic>
#include <functional>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "SkinFixtures.h"
#include "ui/GtkAccessible.h"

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

// Walks the dialogs on the screen from a timer of the window (timers run inside a dialog's own
// loop), records their button texts and direction, and answers them.
class DialogTextsWindow : public SkinWindow {
 public:
  std::vector<std::string> seen;  // "yes|no" of each message box, "select|cancel|rtl" of the chooser
  int step = 0;
  void OnInitialized() override {
    Host()->SetTimer(1, 50);
    Host()->SetTimer(99, 20000);
  }
  void OnTimer(int id) override {
    if (id == 99) Host()->Quit(2);
    if (id == 2) Answer();
    if (id != 1) return;
    Host()->KillTimer(1);
    Host()->SetTimer(2, 50);
    MessageBoxParams p;
    p.text = "Quit?";
    p.caption = "zk-ui-texts";
    p.buttons = MsgButtons::kYesNo;
    ShowMessageBox(p);  // no texts given: the English ones
    DialogTexts t;
    t.yes = "_Ja";
    t.no = "_Nein";
    t.cancel = "_Abbrechen";
    t.select = "_Ausw\u00e4hlen";
    t.rtl = true;
    Host()->SetDialogTexts(t);
    ShowMessageBox(p);
    std::string path;
    Host()->ChooseFolder("zk-ui-texts-folder", path);
    Host()->Quit(0);
  }
  static std::string LabelOf(GtkWidget* dialog, int response) {
    GtkWidget* b = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
    const char* label = b && GTK_IS_BUTTON(b) ? gtk_button_get_label(GTK_BUTTON(b)) : nullptr;
    return label ? label : "?";
  }
  void Answer() {
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l; l = l->next) {
      GtkWidget* w = GTK_WIDGET(l->data);
      if (!gtk_widget_get_visible(w) || !GTK_IS_DIALOG(w)) continue;
      if (GTK_IS_MESSAGE_DIALOG(w)) {
        seen.push_back(LabelOf(w, static_cast<int>(MsgResult::kYes)) + "|" + LabelOf(w, static_cast<int>(MsgResult::kNo)));
        gtk_dialog_response(GTK_DIALOG(w), static_cast<int>(MsgResult::kNo));
      } else if (GTK_IS_FILE_CHOOSER(w)) {
        seen.push_back(LabelOf(w, GTK_RESPONSE_ACCEPT) + "|" + LabelOf(w, GTK_RESPONSE_CANCEL) + "|" +
                       (gtk_widget_get_direction(w) == GTK_TEXT_DIR_RTL ? "rtl" : "ltr"));
        gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_CANCEL);
      }
      break;
    }
    g_list_free(tops);
  }
};

// Message boxes and the folder chooser show the texts the window gave (English without them), and
// the chooser reads right to left for a right-to-left language.
TEST(GtkHostTest, DialogsShowTheWindowsButtonTexts) {
  std::string why;
  if (!EnsureDisplay(why)) GTEST_SKIP() << why;
  DialogTextsWindow w;
  std::string err;
  ASSERT_TRUE(w.LoadSkin(SmallSkin(), "main.xml", &err)) << err;
  GtkHost host(w);
  ASSERT_TRUE(host.Create("zk-ui-owner3-" + std::to_string(getpid())));
  EXPECT_EQ(host.Run(), 0);
  EXPECT_EQ(w.seen, (std::vector<std::string>{"_Yes|_No", "_Ja|_Nein", "_Ausw\u00e4hlen|_Abbrechen|rtl"}));
}

// The window's ATK objects, read in-process as the accessibility bridge reads them: the controls
// as children of the drawing area with role, name and states, the click action, the bar's value,
// and the signals that announce a hidden control and a moved focus.
class AtkWindow : public SkinWindow {
 public:
  std::vector<std::string> clicks;
  std::function<void()> check;
  void OnInitialized() override {
    Map().Add("click", "", [this](Notification& n) { clicks.push_back(n.sender->Name()); });
    Host()->SetTimer(1, 50);
    Host()->SetTimer(99, 20000);
  }
  void OnTimer(int id) override {
    if (id == 99) Host()->Quit(2);
    if (id != 1) return;
    Host()->KillTimer(1);
    check();
  }
};

void Pump(int ms) {
  const gint64 until = g_get_monotonic_time() + ms * 1000;
  while (g_get_monotonic_time() < until) {
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    g_usleep(5000);
  }
}

AtkObject* ChildNamed(AtkObject* parent, const char* name) {
  for (int i = 0; i < atk_object_get_n_accessible_children(parent); ++i) {
    AtkObject* c = atk_object_ref_accessible_child(parent, i);
    if (c && std::string(atk_object_get_name(c) ? atk_object_get_name(c) : "") == name) {
      g_object_unref(c);  // the area keeps its own reference
      return c;
    }
    if (c) g_object_unref(c);
  }
  return nullptr;
}

bool HasState(AtkObject* o, AtkStateType t) {
  AtkStateSet* s = atk_object_ref_state_set(o);
  bool on = atk_state_set_contains_state(s, t);
  g_object_unref(s);
  return on;
}

TEST(GtkHostTest, ControlsAreAtkObjectsOfTheDrawingArea) {
  std::string why;
  if (!EnsureDisplay(why)) GTEST_SKIP() << why;
  auto a = std::make_shared<SkinArchive>();
  a->Add("main.xml",
         "<Window size=\"300,200\"><Font id=\"0\" name=\"Sans\" size=\"14\" default=\"true\"/>"
         "<VerticalLayout bkcolor=\"#FFFFFFFF\" childpadding=\"4\">"
         "<Button name=\"go\" height=\"30\" text=\"Go\"/>"
         "<CheckBox name=\"agree\" height=\"20\" tooltip=\"Agree\" selected=\"true\"/>"
         "<Button name=\"lic\" height=\"20\" role=\"link\" showhtml=\"true\" text=\"the {c #FF0000}licence{/c}\"/>"
         "<Progress name=\"bar\" height=\"6\" value=\"0\"/></VerticalLayout></Window>");
  std::vector<std::string> events;  // outlives the host: its objects report "defunct" as it goes
  AtkWindow w;
  std::string err;
  ASSERT_TRUE(w.LoadSkin(a, "main.xml", &err)) << err;
  GtkHost host(w);
  w.check = [&] {
    GtkWidget* area = gtk_bin_get_child(GTK_BIN(host.Widget()));
    AtkObject* root = gtk_widget_get_accessible(area);
    ASSERT_EQ(atk_object_get_n_accessible_children(root), 4);
    AtkObject* go = ChildNamed(root, "Go");
    AtkObject* agree = ChildNamed(root, "Agree");
    AtkObject* lic = ChildNamed(root, "the licence");
    ASSERT_TRUE(go && agree && lic);
    AtkObject* bar = atk_object_ref_accessible_child(root, 3);
    g_object_unref(bar);
    EXPECT_EQ(atk_object_get_role(go), ATK_ROLE_PUSH_BUTTON);
    EXPECT_EQ(atk_object_get_role(agree), ATK_ROLE_CHECK_BOX);
    EXPECT_EQ(atk_object_get_role(lic), ATK_ROLE_LINK);
    EXPECT_EQ(atk_object_get_role(bar), ATK_ROLE_PROGRESS_BAR);
    EXPECT_EQ(atk_object_get_parent(go), root);
    EXPECT_EQ(atk_object_get_index_in_parent(agree), 1);
    EXPECT_TRUE(HasState(agree, ATK_STATE_CHECKED));
    EXPECT_TRUE(HasState(go, ATK_STATE_SHOWING) && HasState(go, ATK_STATE_ENABLED));
    gint x = 0, y = 0, cw = 0, ch = 0;
    atk_component_get_extents(ATK_COMPONENT(go), &x, &y, &cw, &ch, ATK_XY_WINDOW);
    EXPECT_EQ(cw, 300);
    EXPECT_EQ(ch, 30);
    ASSERT_TRUE(ATK_IS_ACTION(go));
    EXPECT_FALSE(ATK_IS_ACTION(bar));
    EXPECT_STREQ(atk_action_get_name(ATK_ACTION(go), 0), "click");
    ASSERT_TRUE(ATK_IS_VALUE(bar));

    g_signal_connect(root, "children-changed::remove", G_CALLBACK(+[](AtkObject*, guint i, gpointer, gpointer d) {
                       static_cast<std::vector<std::string>*>(d)->push_back("remove " + std::to_string(i));
                     }), &events);
    g_signal_connect(agree, "state-change", G_CALLBACK(+[](AtkObject*, const gchar* name, gboolean on, gpointer d) {
                       static_cast<std::vector<std::string>*>(d)->push_back(std::string("agree ") + name + (on ? "+" : "-"));
                     }), &events);
    g_signal_connect(go, "state-change", G_CALLBACK(+[](AtkObject*, const gchar* name, gboolean on, gpointer d) {
                       static_cast<std::vector<std::string>*>(d)->push_back(std::string("go ") + name + (on ? "+" : "-"));
                     }), &events);

    // No window manager on the private server: give the window the input focus directly.
    gdk_window_focus(gtk_widget_get_window(host.Widget()), GDK_CURRENT_TIME);
    gtk_widget_grab_focus(area);
    Pump(200);
    EXPECT_TRUE(atk_action_do_action(ATK_ACTION(go), 0));
    Pump(200);
    EXPECT_EQ(w.clicks, std::vector<std::string>{"go"});
    EXPECT_TRUE(HasState(go, ATK_STATE_FOCUSED));
    w.FindControl("agree")->Selected(false);
    w.FindControl("bar")->SetValue(40);
    w.FindControl("lic")->SetVisible(false);
    Pump(200);
    gdouble value = -1;
    atk_value_get_value_and_text(ATK_VALUE(bar), &value, nullptr);
    EXPECT_EQ(value, 40.0);
    EXPECT_EQ(atk_object_get_n_accessible_children(root), 3);
    w.FindControl("go")->SetEnabled(false);
    EXPECT_FALSE(atk_action_do_action(ATK_ACTION(go), 0));
    host.Quit(0);
  };
  ASSERT_TRUE(host.Create("zk-ui-atk-" + std::to_string(getpid())));
  EXPECT_EQ(host.Run(), 0);
  auto has = [&](const std::string& e) { return std::find(events.begin(), events.end(), e) != events.end(); };
  EXPECT_TRUE(has("go focused+")) << testing::PrintToString(events);
  EXPECT_TRUE(has("agree checked-")) << testing::PrintToString(events);
  EXPECT_TRUE(has("remove 2")) << testing::PrintToString(events);
}

}  // namespace
}  // namespace ui
}  // namespace zk
