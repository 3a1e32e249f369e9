/*
 * Tests the skin loader by packing XML into an in-memory archive with Pack, loading it through
 * SkinWindow::LoadSkin and checking either the control tree built or the error text. One test
 * reads back includes, tab selection, option state, custom attributes, progress clamping and
 * colours. A table of broken skins checks that each error names the file, element and attribute,
 * and that the window stays unloaded. The last test checks the nesting limit, with controls pulled
 * in by Include counted toward it.
 */
#include "ui/SkinLoader.h"

#include <gtest/gtest.h>

#include <vector>

#include "SkinFixtures.h"

namespace zk {
namespace ui {
namespace {

// page.xml is added only when given, so a reference to it from a case without a page fails as not
// found; img/a.png is a valid 4x4 PNG and img/bad.png is text without the PNG signature, for the
// "is not a PNG file" error.
std::shared_ptr<SkinArchive> Pack(const std::string& main, const std::string& page = "") {
  auto a = std::make_shared<SkinArchive>();
  a->Add("main.xml", main);
  if (!page.empty()) a->Add("page.xml", page);
  a->Add("img/a.png", test::MakePng(4, 4, 0xFF0000FF));
  a->Add("img/bad.png", "GIF89a not a png");
  return a;
}

// Every wrapped skin has size 200,100 and one font with id 1, so font="1" resolves while font="4"
// reports a missing <Font>.
std::string Top(const std::string& body) {
  return "<Window size=\"200,100\"><Font id=\"1\" name=\"Segoe UI\" size=\"14\"/>" + body + "</Window>";
}

TEST(SkinLoaderTest, BuildsTreeWithIncludesAndAttributes) {
  auto a = Pack(Top("<VerticalLayout><TabLayout name=\"tab\" selected=\"1\"><Include source=\"page.xml\"/>"
                    "<Control name=\"p1\"/></TabLayout></VerticalLayout>"),
                "<HorizontalLayout name=\"p0\" childpadding=\"3\">"
                "<Option name=\"o\" group=\"g\" selected=\"true\" normalimage=\"img\\a.png\" x-imageIndex=\"7\"/>"
                "<Progress name=\"bar\" min=\"10\" max=\"20\" value=\"99\" round=\"3,3\" bkcolor=\"#C3DBFF\"/>"
                "<Edit name=\"e\" readonly=\"true\" maxchar=\"9\" font=\"1\"/></HorizontalLayout>");
  SkinWindow w;
  std::string err;
  ASSERT_TRUE(w.LoadSkin(a, "main.xml", &err)) << err;
  Control* tab = w.FindControl("tab");
  ASSERT_NE(tab, nullptr);
  // The included HorizontalLayout p0 is page 0 and Control p1 is page 1, so selected="1" shows p1
  // and hides p0.
  EXPECT_EQ(tab->CurSel(), 1);
  EXPECT_FALSE(w.FindControl("p0")->IsVisible());
  EXPECT_TRUE(w.FindControl("p1")->IsVisible());
  Control* o = w.FindControl("o");
  EXPECT_EQ(o->Kind(), ControlKind::kOption);
  EXPECT_TRUE(o->IsSelected());
  // An attribute prefixed with x- is accepted as a custom attribute and looked up without the
  // prefix.
  EXPECT_EQ(o->GetCustomAttribute("imageIndex"), "7");
  // The image path is returned as written, backslash included, not in its normalised form.
  EXPECT_EQ(o->StateImage(Control::ImageState::kNormal), "img\\a.png");
  Control* bar = w.FindControl("bar");
  EXPECT_EQ(bar->Value(), 20);  // clamped into the range
  // A six-digit #RRGGBB colour comes back with an opaque FF alpha in the top byte.
  EXPECT_EQ(bar->BkColor(), 0xFFC3DBFFu);
  EXPECT_EQ(w.FindControl("e")->MaxChar(), 9);
  EXPECT_EQ(w.Attrs().size, (Size{200, 100}));
  EXPECT_EQ(w.FindControl("nothing"), nullptr);
}

TEST(SkinLoaderTest, StrictErrorsNameFileElementAndAttribute) {
  struct Case {
    std::string main, page, expected;
  };
  // Each expected text is matched with find as a substring, so a short fragment may stand for the
  // whole message.
  const Case cases[] = {
      {Top("<Control colour=\"#FF0000\"/>"), "", "main.xml: <Control>: attribute \"colour\": unknown attribute"},
      {Top("<VerticalLayout><Label name=\"l\" hotimage=\"img/a.png\"/></VerticalLayout>"), "",
       "main.xml: <Label name=\"l\">: attribute \"hotimage\": unknown attribute"},
      {Top("<Include source=\"page.xml\"/>"), "<HorizontalLayout><Buton/></HorizontalLayout>",
       "page.xml: <Buton>: unknown element"},
      {Top("<Include source=\"page.xml\"/>"), "<Button name=\"b\" width=\"wide\"/>",
       "page.xml: <Button name=\"b\">: attribute \"width\": bad number \"wide\""},
      {Top("<Control bkcolor=\"red\"/>"), "", "attribute \"bkcolor\": expected #AARRGGBB"},
      {Top("<Control bkimage=\"img/none.png\"/>"), "", "picture \"img/none.png\" not found"},
      {Top("<Control bkimage=\"img/bad.png\"/>"), "", "is not a PNG file"},
      {Top("<Label font=\"4\"/>"), "", "attribute \"font\": no <Font> with id 4"},
      {Top("<Include source=\"missing.xml\"/>"), "", "\"missing.xml\" not found"},
      {Top("<Include source=\"page.xml\"/>"), "<VerticalLayout><Include source=\"page.xml\"/></VerticalLayout>",
       "page.xml: <Include>: attribute \"source\": \"page.xml\" includes itself"},
      {Top("<VerticalLayout><Control name=\"x\"/><Control name=\"x\"/></VerticalLayout>"), "", "used twice"},
      {Top("<Control><Control/></Control>"), "", "<Control> cannot hold controls"},
      {Top("<Control/><Control/>"), "", "exactly one root control"},
      {"<Window><Control/></Window>", "", "main.xml: <Window>: attribute \"size\": missing"},
      {"<Window size=\"1,1\" sizebox=\"-2\"><Control/></Window>", "", "attribute \"sizebox\": bad number"},
      {"<Window size=\"1,1\" direction=\"up\"><Control/></Window>", "", "expected ltr or rtl"},
      {"<Window size=\"1,1\"><Font id=\"0\" name=\"A\" size=\"1\"/><Font id=\"0\" name=\"B\" size=\"2\"/><Control/></Window>",
       "", "font 0 is defined twice"},
      {"<Window size=\"1,1\"><Control>", "", "main.xml: XML error"},
      {"<Page/>", "", "the top element must be <Window>"},
      {Top("<TabLayout selected=\"3\"><Control/></TabLayout>"), "", "no page 3"},
      {Top("<Button imagedest=\"5,5,5,5\"/>"), "", "attribute \"imagedest\": empty rectangle"},
  };
  for (const Case& c : cases) {
    SkinWindow w;
    std::string err;
    EXPECT_FALSE(w.LoadSkin(Pack(c.main, c.page), "main.xml", &err)) << c.main;
    EXPECT_NE(err.find(c.expected), std::string::npos) << "got: " << err;
    // A failed load must leave no partly built window behind.
    EXPECT_FALSE(w.IsLoaded());
  }
}

// Controls nest at most 32 deep, includes counted; a deeper skin fails with a message instead of
// exhausting the stack (100 000 levels once did).
TEST(SkinLoaderTest, NestingDepthIsBounded) {
  // Every VerticalLayout is a control, so nest(n) inside the Window gives n levels of controls.
  auto nest = [](int levels) {
    std::string xml;
    for (int i = 0; i < levels; ++i) xml += "<VerticalLayout>";
    for (int i = 0; i < levels; ++i) xml += "</VerticalLayout>";
    return xml;
  };
  // In the include rows the outer VerticalLayout adds one level, so an included nest(31) totals 32
  // and loads, while nest(32) totals 33 and fails.
  struct Case {
    std::string main, page;
    bool loads;
    const char* why;  // part of the error when it does not load
  } cases[] = {
      {Top(nest(32)), "", true, ""},
      {Top(nest(33)), "", false, "controls nest deeper than 32 levels"},
      // Refused by the XML reader already, before a tree that deep is built.
      {Top(nest(100000)), "", false, "main.xml: elements nest deeper than 256 levels"},
      {Top("<VerticalLayout><Include source=\"page.xml\"/></VerticalLayout>"), nest(31), true, ""},
      {Top("<VerticalLayout><Include source=\"page.xml\"/></VerticalLayout>"), nest(32), false,
       "controls nest deeper than 32 levels"},
  };
  for (const Case& c : cases) {
    SkinWindow w;
    std::string err;
    // Only the sizes of the XML are printed, because the 100 000-level text would flood the
    // output.
    EXPECT_EQ(w.LoadSkin(Pack(c.main, c.page), "main.xml", &err), c.loads) << c.main.size() << " " << c.page.size();
    if (!c.loads) {
      EXPECT_NE(err.find(c.why), std::string::npos) << err;
    }
  }
}

}  // namespace
}  // namespace ui
}  // namespace zk
