#include "ui/Layout.h"

#include <gtest/gtest.h>

#include "SkinFixtures.h"
#include "ui/SkinWindow.h"

namespace zk {
namespace ui {
namespace {

std::string Str(const Rect& r) {
  return std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) + "," +
         std::to_string(r.bottom);
}

std::unique_ptr<SkinWindow> Load(std::shared_ptr<SkinArchive> a, const std::string& top) {
  auto w = std::make_unique<SkinWindow>();
  std::string err;
  EXPECT_TRUE(w->LoadSkin(a, top, &err)) << err;
  return w;
}

// Flow rules on a small fixture: fixed sizes, shared leftovers (remainder to the last stretched child),
// padding, child padding, alignment, hidden children taking no space, floats placed relative to the
// parent, tab pages.
TEST(LayoutTest, FlowRules) {
  auto a = std::make_shared<SkinArchive>();
  a->Add("main.xml",
         "<Window size=\"100,61\"><VerticalLayout inset=\"1,1,1,1\" childpadding=\"2\" childalign=\"center\">"
         "<Control name=\"top\" height=\"10\" width=\"40\"/>"
         "<Control name=\"gone\" height=\"10\" visible=\"false\"/>"
         "<HorizontalLayout name=\"row\" childpadding=\"3\" childvalign=\"bottom\" padding=\"5,0,5,0\">"
         "  <Control name=\"a\" width=\"20\" height=\"8\"/><Control name=\"b\"/><Control name=\"c\" padding=\"1,2,3,4\"/>"
         "  <Control name=\"fl\" float=\"true\" pos=\"2,3,12,13\"/></HorizontalLayout>"
         "<TabLayout name=\"tab\" height=\"20\"><Control name=\"t0\"/><Control name=\"t1\" padding=\"1,1,1,1\"/></TabLayout>"
         "</VerticalLayout></Window>");
  auto w = Load(a, "main.xml");
  w->Layout();
  struct Case {
    const char* name;
    const char* rect;
  };
  // Inner 98x59; fixed 10 + 20, two gaps of 2 -> the row gets 25.
  const Case cases[] = {
      {"top", "30,1,70,11"},  {"gone", "0,0,0,0"},     {"row", "6,13,94,38"}, {"a", "6,30,26,38"},
      {"b", "29,13,58,38"},   {"c", "62,15,91,34"},    {"fl", "8,16,18,26"},  {"tab", "1,40,99,60"},
      {"t0", "1,40,99,60"},   {"t1", "0,0,0,0"},
  };
  for (const Case& c : cases) EXPECT_EQ(Str(w->FindControl(c.name)->GetPos()), c.rect) << c.name;

  w->FindControl("tab")->SelectItem(1);
  w->FindControl("top")->SetVisible(false);
  w->Layout();
  EXPECT_EQ(Str(w->FindControl("t1")->GetPos()), "2,41,98,59");
  EXPECT_EQ(Str(w->FindControl("t0")->GetPos()), "0,0,0,0");
  EXPECT_EQ(Str(w->FindControl("row")->GetPos()), "6,1,94,38");  // the hidden control gave its space away
}

// The shipped skin, both directions, each page with the panel closed and open: the rectangles the
// program and the banner rely on.
TEST(LayoutTest, ShippedSkinRectangles) {
  auto skin = test::ShippedSkin();
  ASSERT_TRUE(skin->Has("main.xml")) << "resources/skin is missing";
  struct Case {
    const char* top;
    int page;
    bool panel;
    const char* name;
    const char* rect;
  };
  const Case cases[] = {
      // left to right, page 0
      {"main.xml", 0, false, "switch", "1,1,649,359"},
      {"main.xml", 0, false, "minbtn", "591,12,611,32"},
      {"main.xml", 0, false, "closebtn", "619,12,639,32"},
      {"main.xml", 0, false, "btn_install", "241,195,409,241"},
      {"main.xml", 0, false, "btn_start", "0,0,0,0"},  // hidden until the finish page
      {"main.xml", 0, false, "lineLayout", "1,312,649,313"},
      {"main.xml", 0, false, "customLayout", "1,313,649,359"},
      {"main.xml", 0, false, "chk_agree", "21,326,41,346"},
      {"main.xml", 0, false, "btn_lisence", "41,321,429,351"},
      {"main.xml", 0, false, "chk_fold", "429,321,629,351"},
      {"main.xml", 0, false, "bottomLayout", "0,0,0,0"},
      // the panel open: the window is 75 higher and the page keeps its height
      {"main.xml", 0, true, "switch", "1,1,649,359"},
      {"main.xml", 0, true, "bottomLayout", "1,359,649,434"},
      {"main.xml", 0, true, "label_path", "41,381,189,413"},
      {"main.xml", 0, true, "edit_path", "204,381,504,413"},
      {"main.xml", 0, true, "btn_browse", "519,381,609,413"},
      // page 1
      {"main.xml", 1, false, "bannerLayout", "1,1,651,291"},
      {"main.xml", 1, false, "banner", "1,1,651,291"},
      {"main.xml", 1, false, "btn_hide", "509,315,599,347"},
      {"main.xml", 1, false, "progress_download", "51,317,484,323"},
      {"main.xml", 1, false, "label_install", "51,327,414,351"},
      {"main.xml", 1, false, "label_progress", "414,327,484,351"},
      {"main_rtl.xml", 1, false, "btn_hide", "51,315,141,347"},
      {"main_rtl.xml", 1, false, "progress_download", "166,317,599,323"},
      {"main_rtl.xml", 1, false, "label_progress", "166,327,236,351"},
      {"main_rtl.xml", 1, false, "label_install", "236,327,599,351"},
      {"main_rtl.xml", 0, true, "label_path", "531,381,609,413"},
      // hidden until the program shows a path error
      {"main_rtl.xml", 0, true, "label_tip", "0,0,0,0"},
      {"main.xml", 0, true, "label_tip", "0,0,0,0"},
      {"main.xml", 1, false, "buttonLayout", "0,0,0,0"},
      // right to left, page 0
      {"main_rtl.xml", 0, false, "closebtn", "11,12,31,32"},
      {"main_rtl.xml", 0, false, "minbtn", "39,12,59,32"},
      {"main_rtl.xml", 0, false, "chk_fold", "21,321,141,351"},
      {"main_rtl.xml", 0, false, "btn_lisence", "321,321,609,351"},
      {"main_rtl.xml", 0, false, "chk_agree", "609,326,629,346"},
      {"main_rtl.xml", 0, true, "btn_browse", "41,381,131,413"},
      {"main_rtl.xml", 0, true, "edit_path", "146,381,516,413"},
  };
  for (const Case& c : cases) {
    auto w = Load(skin, c.top);
    Size size = w->Attrs().size;
    EXPECT_EQ(size, (Size{650, 360}));
    w->FindControl("switch")->SelectItem(c.page);
    if (c.panel) {
      w->FindControl("bottomLayout")->SetVisible(true);
      size.cy += 75;
    }
    w->SetClientSize(size.cx, size.cy);
    w->Layout();
    Control* ctl = w->FindControl(c.name);
    ASSERT_NE(ctl, nullptr) << c.top << " " << c.name;
    EXPECT_EQ(Str(ctl->GetPos()), c.rect) << c.top << " page " << c.page << (c.panel ? " panel " : " ") << c.name;
  }
}

}  // namespace
}  // namespace ui
}  // namespace zk
