// Window logic without a display: notification routing, selection rules, keyboard driving, close and
// minimise, timers and queued calls of the in-memory host.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "SkinFixtures.h"
#include "ui/HeadlessHost.h"
#include "ui/SkinWindow.h"

namespace zk {
namespace ui {
namespace {

const char* kSkin =
    "<Window size=\"200,100\" caption=\"20\" sizebox=\"3\"><VerticalLayout>"
    "<HorizontalLayout height=\"20\"><Control/><Button name=\"minbtn\" width=\"10\"/><Button name=\"closebtn\" width=\"10\"/></HorizontalLayout>"
    "<HorizontalLayout height=\"20\">"
    "  <Button name=\"b1\" width=\"40\"/><CheckBox name=\"chk\" width=\"40\"/><Edit name=\"edit\" width=\"40\" readonly=\"true\"/>"
    "  <Button name=\"off\" width=\"40\" enabled=\"false\"/><Label name=\"lbl\" width=\"40\"/></HorizontalLayout>"
    "<HorizontalLayout height=\"20\">"
    "  <Option name=\"o0\" width=\"20\" group=\"g\" selected=\"true\" x-imageIndex=\"1\"/>"
    "  <Option name=\"o1\" width=\"20\" group=\"g\" x-imageIndex=\"2\"/><Option name=\"o2\" width=\"20\" group=\"g\"/>"
    "  <Option name=\"solo\" width=\"20\"/><Progress name=\"bar\" width=\"60\"/><Edit name=\"free\" maxchar=\"3\"/></HorizontalLayout>"
    "</VerticalLayout></Window>";

// Records everything it is told, in order, with the stage that saw it.
class RecordingWindow : public SkinWindow {
 public:
  std::vector<std::string> log;
  std::string swallow;  // the receiver marks notifications of this sender handled
  std::vector<int> timers;
  int closes = 0;
  bool allowClose = true;

  void OnInitialized() override {
    log.push_back("init");
    Map().Add("click", "b1", [this](Notification& n) { log.push_back("map:b1:" + n.type); });
    Map().Add("click", "", [this](Notification& n) { log.push_back("map:any:" + n.sender->Name()); });
    Map().Add("selectchanged", "", [this](Notification& n) {
      log.push_back("map:sel:" + n.sender->Name() + (n.sender->IsSelected() ? "=1" : "=0"));
    });
    Map().Add("textchanged", "", [this](Notification& n) { log.push_back("map:text:" + n.sender->GetText()); });
  }
  void Notify(Notification& n) override {
    log.push_back("recv:" + n.type + ":" + (n.sender ? n.sender->Name() : ""));
    if (n.sender && n.sender->Name() == swallow) n.handled = true;
  }
  void OnTimer(int id) override { timers.push_back(id); }
  void OnCloseRequest(int param) override {
    log.push_back("close:" + std::to_string(param));
    ++closes;
    if (allowClose) SkinWindow::OnCloseRequest(param);
  }
  void OnDestroyed() override {
    log.push_back("destroyed");
    SkinWindow::OnDestroyed();
  }
};

struct Fixture {
  RecordingWindow w;
  std::unique_ptr<HeadlessHost> host;
  Fixture() {
    auto a = std::make_shared<SkinArchive>();
    a->Add("main.xml", kSkin);
    std::string err;
    EXPECT_TRUE(w.LoadSkin(a, "main.xml", &err)) << err;
    host = std::make_unique<HeadlessHost>(w);
    w.Layout();
    w.log.clear();
  }
  void Click(const std::string& name) {
    w.Layout();
    Rect r = w.FindControl(name)->GetPos();
    w.MouseMove(r.left + 1, r.top + 1);
    w.MouseDown(r.left + 1, r.top + 1);
    w.MouseUp(r.left + 1, r.top + 1);
  }
  std::string Log() {
    std::string s;
    for (auto& l : w.log) s += l + " ";
    w.log.clear();
    return s;
  }
};

TEST(WindowLogicTest, ReceiverFirstThenFirstMatchingMapEntryThenBuiltIns) {
  Fixture f;
  f.Click("b1");
  EXPECT_EQ(f.Log(), "recv:setfocus:b1 recv:click:b1 map:b1:click ");
  // A check box: focus, click, then the selection change.
  f.Click("chk");
  EXPECT_EQ(f.Log(), "recv:setfocus:chk recv:click:chk map:any:chk recv:selectchanged:chk map:sel:chk=1 ");
  EXPECT_TRUE(f.w.FindControl("chk")->IsSelected());
  // The receiver can stop the rest of the route.
  f.w.swallow = "chk";
  f.Click("chk");
  EXPECT_EQ(f.Log(), "recv:click:chk recv:selectchanged:chk ");
  EXPECT_FALSE(f.w.FindControl("chk")->IsSelected());

  // Built-ins run after the map: "minbtn" minimises at once, "closebtn" posts Close(1).
  f.Click("minbtn");
  EXPECT_TRUE(f.host->Minimized());
  f.Click("closebtn");
  EXPECT_EQ(f.Log(), "recv:setfocus:minbtn recv:click:minbtn map:any:minbtn recv:setfocus:closebtn recv:click:closebtn "
                     "map:any:closebtn ");
  EXPECT_EQ(f.w.closes, 0);  // queued, not run inside the click
  f.w.allowClose = false;
  f.host->RunPending();
  EXPECT_EQ(f.Log(), "close:1 ");
  EXPECT_FALSE(f.host->Destroyed());
  f.w.allowClose = true;
  f.w.Close(0);
  f.host->RunPending();
  EXPECT_EQ(f.Log(), "close:0 destroyed ");
  EXPECT_TRUE(f.host->Destroyed());
  EXPECT_EQ(f.host->QuitCode(), 0);
}

TEST(WindowLogicTest, MouseRulesForPressHoverAndDisabledControls) {
  Fixture f;
  Rect b1 = f.w.FindControl("b1")->GetPos();
  f.w.MouseMove(b1.left + 2, b1.top + 2);
  EXPECT_EQ(f.w.Hot(), f.w.FindControl("b1"));
  f.w.MouseDown(b1.left + 2, b1.top + 2);
  EXPECT_EQ(f.w.Pushed(), f.w.FindControl("b1"));
  // Released outside the pressed button: no click.
  f.w.MouseUp(b1.right + 50, b1.top + 2);
  EXPECT_EQ(f.w.Pushed(), nullptr);
  EXPECT_EQ(f.Log(), "recv:setfocus:b1 ");
  // Disabled controls and labels do not take the mouse; an empty spot in the caption band drags.
  Rect off = f.w.FindControl("off")->GetPos();
  EXPECT_EQ(f.w.HitTest(off.left + 1, off.top + 1), nullptr);
  f.Click("off");
  f.Click("lbl");
  EXPECT_EQ(f.Log(), "");
  EXPECT_TRUE(f.w.InCaption(5, 5));
  EXPECT_FALSE(f.w.InCaption(f.w.FindControl("closebtn")->GetPos().left + 1, 5));
  EXPECT_FALSE(f.w.InCaption(5, 25));
  EXPECT_EQ(f.w.ResizeEdgeAt(1, 1), 1 | 2);
  EXPECT_EQ(f.w.ResizeEdgeAt(199, 50), 4);
  EXPECT_EQ(f.w.ResizeEdgeAt(100, 50), 0);
  // A button hidden while pressed gives no click and is forgotten.
  Rect b = f.w.FindControl("b1")->GetPos();
  f.w.MouseDown(b.left + 1, b.top + 1);
  f.w.FindControl("b1")->SetVisible(false);
  EXPECT_EQ(f.w.Pushed(), nullptr);
  EXPECT_FALSE(f.w.MouseUp(b.left + 1, b.top + 1));
  EXPECT_EQ(f.Log(), "");
}

TEST(WindowLogicTest, OptionGroupsKeepOneSelected) {
  Fixture f;
  Control* o0 = f.w.FindControl("o0");
  Control* o1 = f.w.FindControl("o1");
  Control* o2 = f.w.FindControl("o2");
  Control* solo = f.w.FindControl("solo");
  f.Click("o1");
  EXPECT_TRUE(o1->IsSelected());
  EXPECT_FALSE(o0->IsSelected());
  EXPECT_EQ(f.Log(), "recv:setfocus:o1 recv:click:o1 map:any:o1 recv:selectchanged:o0 map:sel:o0=0 "
                     "recv:selectchanged:o1 map:sel:o1=1 ");
  // Clicking the selected option keeps it selected and sends no selection change.
  f.Click("o1");
  EXPECT_TRUE(o1->IsSelected());
  EXPECT_EQ(f.Log(), "recv:click:o1 map:any:o1 ");
  // The program selects silently; the group still follows.
  o2->Selected(true, false);
  EXPECT_FALSE(o1->IsSelected());
  EXPECT_EQ(f.Log(), "");
  EXPECT_EQ(o1->GetCustomAttribute("imageIndex"), "2");
  // An option without a group toggles like a check box.
  f.Click("solo");
  f.Click("solo");
  EXPECT_FALSE(solo->IsSelected());
  EXPECT_TRUE(o2->IsSelected());
  // Unselecting a check box / option by the program with notification reports it once.
  Control* chk = f.w.FindControl("chk");
  f.Log();
  chk->Selected(true);
  chk->Selected(true);
  EXPECT_EQ(f.Log(), "recv:selectchanged:chk map:sel:chk=1 ");
}

TEST(WindowLogicTest, ProgressValueStaysInRange) {
  Fixture f;
  Control* bar = f.w.FindControl("bar");
  struct Case {
    int set, expect;
  };
  for (Case c : {Case{0, 0}, Case{45, 45}, Case{100, 100}, Case{101, 100}, Case{-5, 0}}) {
    bar->SetValue(c.set);
    EXPECT_EQ(bar->Value(), c.expect) << c.set;
  }
  bar->SetRange(50, 10);  // reversed bounds are put in order; the value follows into range
  EXPECT_EQ(bar->Min(), 10);
  EXPECT_EQ(bar->Max(), 50);
  EXPECT_EQ(bar->Value(), 10);
}

TEST(WindowLogicTest, KeyboardDrivesTheWindowWithoutAMouse) {
  Fixture f;
  // Tab order is tree order over visible, enabled buttons, check boxes, options and edits.
  std::vector<std::string> order;
  for (int i = 0; i < 11; ++i) {
    f.w.KeyDown(Key::kTab, false);
    order.push_back(f.w.Focused()->Name());
  }
  EXPECT_EQ(order, (std::vector<std::string>{"minbtn", "closebtn", "b1", "chk", "edit", "o0", "o1", "o2", "solo",
                                             "free", "minbtn"}));
  f.w.KeyDown(Key::kTab, true);
  EXPECT_EQ(f.w.Focused()->Name(), "free");
  f.Log();
  f.w.SetFocus(f.w.FindControl("chk"));
  f.w.KeyDown(Key::kSpace, false);
  f.w.KeyDown(Key::kReturn, false);
  EXPECT_EQ(f.Log(), "recv:setfocus:chk recv:click:chk map:any:chk recv:selectchanged:chk map:sel:chk=1 "
                     "recv:click:chk map:any:chk recv:selectchanged:chk map:sel:chk=0 ");
  // Typing into an edit: read-only ones ignore it, others append up to maxchar and report each change.
  f.w.SetFocus(f.w.FindControl("edit"));
  EXPECT_FALSE(f.w.KeyDown(Key::kChar, false, U'x'));
  f.w.SetFocus(f.w.FindControl("free"));
  f.Log();
  for (char32_t ch : {U'a', U'\u00e9', U'c', U'd'}) f.w.KeyDown(Key::kChar, false, ch);
  f.w.KeyDown(Key::kBackSpace, false);
  EXPECT_EQ(f.w.FindControl("free")->GetText(), "a\xC3\xA9");
  EXPECT_EQ(f.Log(), "recv:textchanged:free map:text:a recv:textchanged:free map:text:a\xC3\xA9 "
                     "recv:textchanged:free map:text:a\xC3\xA9" "c recv:textchanged:free map:text:a\xC3\xA9 ");
  // Hiding the focused control drops the focus.
  f.w.FindControl("free")->SetVisible(false);
  EXPECT_EQ(f.w.Focused(), nullptr);
}

TEST(WindowLogicTest, TimersAndQueuedCallsOfTheHost) {
  Fixture f;
  EXPECT_TRUE(f.host->SetTimer(11, 4000));
  EXPECT_TRUE(f.host->SetTimer(11, 1000));  // restart with another period
  EXPECT_EQ(f.host->TimerPeriod(11), 1000u);
  EXPECT_TRUE(f.host->FireTimer(11));
  EXPECT_TRUE(f.host->KillTimer(11));
  EXPECT_FALSE(f.host->KillTimer(11));
  EXPECT_FALSE(f.host->FireTimer(11));
  EXPECT_EQ(f.w.timers, std::vector<int>{11});

  // A worker's message box waits for the window thread and gets the answer back on its own thread.
  f.host->QueueMessageBoxAnswer(MsgResult::kRetry);
  std::atomic<int> answer{-1};
  std::thread worker([&] {
    MessageBoxParams p;
    p.text = "Download failed";
    p.buttons = MsgButtons::kAbortRetryIgnore;
    answer = static_cast<int>(f.w.ShowMessageBox(p));
  });
  while (f.host->RunPending() == 0) std::this_thread::yield();
  worker.join();
  EXPECT_EQ(answer.load(), static_cast<int>(MsgResult::kRetry));
  ASSERT_EQ(f.host->MessageBoxes().size(), 1u);
  EXPECT_EQ(f.host->MessageBoxes()[0].buttons, MsgButtons::kAbortRetryIgnore);

  // A worker waiting in Invoke is released with false when the host goes away first.
  std::atomic<int> invoked{-1};
  std::atomic<bool> ran{false};
  std::thread waiter([&] { invoked = f.host->Invoke([&] { ran = true; }) ? 1 : 0; });
  while (f.host->PendingCalls() == 0) std::this_thread::yield();  // queued, its thread now waits
  f.host.reset();
  waiter.join();
  EXPECT_EQ(invoked.load(), 0);
  EXPECT_FALSE(ran.load());
  // Without a host a message box answers "none" at once.
  EXPECT_EQ(f.w.ShowMessageBox(MessageBoxParams{}), MsgResult::kNone);
}

}  // namespace
}  // namespace ui
}  // namespace zk
