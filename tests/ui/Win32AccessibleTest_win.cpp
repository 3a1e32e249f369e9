// The Win32 host's MSAA objects read back as a screen reader reads them (oleacc, WinEvents), on the
// same model and with the same roles, names, states and action as the ATK objects on Linux.
#include "ui/Win32Host.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <oleacc.h>

#include <string>
#include <vector>

#include "Win32HostFixtures_win.h"

namespace zk {
namespace ui {
namespace {

using namespace test;  // NOLINT: the fixtures of these tests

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

}  // namespace
}  // namespace ui
}  // namespace zk
