// The accessible model of the shipped skin, headless: which controls stand as objects, with which
// role, name and states; page switches change the tree; the action clicks only what a user could.
#include "ui/Accessible.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "SkinFixtures.h"
#include "ui/HeadlessHost.h"
#include "ui/SkinWindow.h"

namespace zk {
namespace ui {
namespace {

// Maps each AccRole to the text used in the tree strings below; a value outside the listed cases
// falls through to "?".
const char* RoleName(AccRole r) {
  switch (r) {
    case AccRole::kPanel: return "panel";
    case AccRole::kPushButton: return "push button";
    case AccRole::kCheckBox: return "check box";
    case AccRole::kRadioButton: return "radio button";
    case AccRole::kLink: return "link";
    case AccRole::kLabel: return "label";
    case AccRole::kProgressBar: return "progress bar";
    case AccRole::kTextEntry: return "text entry";
  }
  return "?";
}

// Records the sender name of each "click" notification, in arrival order; other notification types
// are ignored.
class ClickLog : public SkinWindow {
 public:
  std::vector<std::string> clicks;
  void Notify(Notification& n) override {
    if (n.type == "click") clicks.push_back(n.sender->Name());
  }
};

// "role:name" of every object, depth first, children indented by one "." per level.
void Describe(const SkinWindow& w, const Control* c, int depth, std::vector<std::string>& out) {
  for (Control* child : AccessibleChildren(w, c)) {
    out.push_back(std::string(depth, '.') + RoleName(AccessibleRoleOf(*child)) + ":" + AccessibleNameOf(*child));
    // Each listed child must report the control it was listed under as its parent, so top-level
    // objects must report nullptr.
    EXPECT_EQ(AccessibleParent(*child), c) << child->Name();
    Describe(w, child, depth + 1, out);
  }
}

// Loads a skin file from the shipped skin, main.xml by default. A load failure is reported with
// its error text but construction goes on, so later checks fail too.
struct Shipped {
  ClickLog w;
  std::unique_ptr<HeadlessHost> host;
  explicit Shipped(const char* file = "main.xml") {
    std::string err;
    EXPECT_TRUE(w.LoadSkin(test::ShippedSkin(), file, &err)) << err;
    host = std::make_unique<HeadlessHost>(w);
    w.Layout();
  }
  std::vector<std::string> Tree() {
    std::vector<std::string> out;
    // Starting from nullptr lists the top-level objects at depth 0, so their lines carry no dots.
    Describe(w, nullptr, 0, out);
    return out;
  }
};

TEST(AccessibleTest, ShippedSkinPagesAsTheUserSeesThem) {
  Shipped s;
  EXPECT_EQ(s.Tree(), (std::vector<std::string>{
                          "panel:", ".push button:Minimize", ".push button:Close", ".push button:Install",
                          ".panel:", "..check box:",
                          "..link:I've read and agreed to Zorkan License Agreement",
                          "..check box:Customize Installation"}));
  // The customise panel opens below the pages; the banner page replaces the home page.
  s.w.FindControl("bottomLayout")->SetVisible(true);
  // Item 1 of "switch" is the page that replaces the home page, so its progress bar, labels and
  // Hide button now head the tree.
  s.w.FindControl("switch")->SelectItem(1);
  s.w.FindControl("buttonLayout")->SetVisible(true);
  // Hidden options drop out of the tree, leaving two radio buttons; option_1's tooltip "2" becomes
  // an accessible name.
  for (int i = 2; i < 10; ++i) s.w.FindControl("option_" + std::to_string(i))->SetVisible(false);
  s.w.FindControl("option_1")->SetTooltip("2");
  EXPECT_EQ(s.Tree(), (std::vector<std::string>{
                          "panel:", ".panel:", ".progress bar:", ".label:Installing...", ".label:0 %",
                          ".push button:Hide", ".panel:", "..radio button:", "..radio button:2",
                          "panel:", ".label:Installation Path", ".text entry:/opt/", ".push button:Browse"}));
  // Before this the text entry was named by its text, "/opt/"; a tooltip now gives the name
  // instead.
  s.w.FindControl("edit_path")->SetTooltip("Installation Path");
  EXPECT_EQ(AccessibleNameOf(*s.w.FindControl("edit_path")), "Installation Path");
}

TEST(AccessibleTest, StatesFollowTheControlsAndTheKeyboardFocus) {
  Shipped s;
  Control* agree = s.w.FindControl("chk_agree");
  Control* install = s.w.FindControl("btn_install");
  AccStates a = AccessibleStatesOf(s.w, *agree);
  // The shipped skin starts with chk_agree checked, enabled and shown, but not yet holding the
  // keyboard focus.
  EXPECT_TRUE(a.checkable && a.checked && a.enabled && a.showing && a.focusable);
  EXPECT_FALSE(a.focused);
  s.w.Activate(agree);
  EXPECT_FALSE(AccessibleStatesOf(s.w, *agree).checked);

  // A disabled button stays showing but loses focusable, and the accessible action refuses it.
  install->SetEnabled(false);
  AccStates i = AccessibleStatesOf(s.w, *install);
  EXPECT_FALSE(i.enabled || i.focusable || i.checkable);
  EXPECT_TRUE(i.showing);
  EXPECT_FALSE(DoAccessibleAction(s.w, *install));
  // clicks may already hold earlier entries, so only the last entry is checked for btn_install.
  EXPECT_TRUE(s.w.clicks.empty() || s.w.clicks.back() != "btn_install");

  install->SetEnabled(true);
  // Cleared so that the next check sees only the click made by the action.
  s.w.clicks.clear();
  EXPECT_TRUE(DoAccessibleAction(s.w, *install));
  EXPECT_EQ(s.w.clicks, std::vector<std::string>{"btn_install"});
  EXPECT_TRUE(AccessibleStatesOf(s.w, *install).focused) << "the keyboard focus follows the action";
  // progress_download has no action, so the call returns false.
  EXPECT_FALSE(DoAccessibleAction(s.w, *s.w.FindControl("progress_download"))) << "no action, and hidden";
  EXPECT_STREQ(AccessibleActionOf(*install), "click");
  EXPECT_STREQ(AccessibleActionOf(*s.w.FindControl("label_install")), "");

  // Tab moves the keyboard focus, and the accessible focus with it.
  s.w.KeyDown(Key::kTab, false);
  Control* focused = s.w.Focused();
  ASSERT_NE(focused, nullptr);
  // Tab must move the focus off btn_install, which the earlier action focused.
  EXPECT_NE(focused, install);
  EXPECT_TRUE(AccessibleStatesOf(s.w, *focused).focused);
  EXPECT_FALSE(AccessibleStatesOf(s.w, *install).focused);

  Control* edit = s.w.FindControl("edit_path");
  // edit_path starts read-only in the shipped skin, so it only reports editable after
  // SetReadOnly(false).
  EXPECT_FALSE(AccessibleStatesOf(s.w, *edit).editable);
  edit->SetReadOnly(false);
  EXPECT_TRUE(AccessibleStatesOf(s.w, *edit).editable);
}

// The mirrored window fills its bar from the right: the value is read from that end.
TEST(AccessibleTest, ProgressValueAsTheBarShowsIt) {
  Shipped ltr;
  ltr.w.FindControl("progress_download")->SetValue(30);
  EXPECT_EQ(AccessibleValueOf(ltr.w, *ltr.w.FindControl("progress_download")), 30);
  // The mirrored skin reports the same 30 as 70, read from the opposite end of the bar.
  Shipped rtl("main_rtl.xml");
  rtl.w.FindControl("progress_download")->SetValue(30);
  EXPECT_EQ(AccessibleValueOf(rtl.w, *rtl.w.FindControl("progress_download")), 70);
}

}  // namespace
}  // namespace ui
}  // namespace zk
