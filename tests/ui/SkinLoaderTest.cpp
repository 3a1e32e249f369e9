#include "ui/SkinLoader.h"

#include <gtest/gtest.h>

#include <vector>

#include "SkinFixtures.h"
#include "common/ConfigTestUtil.h"

namespace zk {
namespace ui {
namespace {

std::shared_ptr<SkinArchive> Pack(const std::string& main, const std::string& page = "") {
  auto a = std::make_shared<SkinArchive>();
  a->Add("main.xml", main);
  if (!page.empty()) a->Add("page.xml", page);
  a->Add("img/a.png", test::MakePng(4, 4, 0xFF0000FF));
  a->Add("img/bad.png", "GIF89a not a png");
  return a;
}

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
  EXPECT_EQ(tab->CurSel(), 1);
  EXPECT_FALSE(w.FindControl("p0")->IsVisible());
  EXPECT_TRUE(w.FindControl("p1")->IsVisible());
  Control* o = w.FindControl("o");
  EXPECT_EQ(o->Kind(), ControlKind::kOption);
  EXPECT_TRUE(o->IsSelected());
  EXPECT_EQ(o->GetCustomAttribute("imageIndex"), "7");
  EXPECT_EQ(o->StateImage(Control::ImageState::kNormal), "img\\a.png");
  Control* bar = w.FindControl("bar");
  EXPECT_EQ(bar->Value(), 20);  // clamped into the range
  EXPECT_EQ(bar->BkColor(), 0xFFC3DBFFu);
  EXPECT_EQ(w.FindControl("e")->MaxChar(), 9);
  EXPECT_EQ(w.Attrs().size, (Size{200, 100}));
  EXPECT_EQ(w.FindControl("nothing"), nullptr);
}

TEST(SkinLoaderTest, StrictErrorsNameFileElementAndAttribute) {
  struct Case {
    std::string main, page, expected;
  };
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
    EXPECT_FALSE(w.IsLoaded());
  }
}

// Controls nest at most 32 deep, includes counted; a deeper skin fails with a message instead of
// exhausting the stack (100 000 levels once did).
TEST(SkinLoaderTest, NestingDepthIsBounded) {
  auto nest = [](int levels) {
    std::string xml;
    for (int i = 0; i < levels; ++i) xml += "<VerticalLayout>";
    for (int i = 0; i < levels; ++i) xml += "</VerticalLayout>";
    return xml;
  };
  struct Case {
    std::string main, page;
    bool loads;
  } cases[] = {
      {Top(nest(32)), "", true},
      {Top(nest(33)), "", false},
      {Top(nest(100000)), "", false},
      {Top("<VerticalLayout><Include source=\"page.xml\"/></VerticalLayout>"), nest(31), true},
      {Top("<VerticalLayout><Include source=\"page.xml\"/></VerticalLayout>"), nest(32), false},
  };
  for (const Case& c : cases) {
    SkinWindow w;
    std::string err;
    EXPECT_EQ(w.LoadSkin(Pack(c.main, c.page), "main.xml", &err), c.loads) << c.main.size() << " " << c.page.size();
    if (!c.loads) {
      EXPECT_NE(err.find("controls nest deeper than 32 levels"), std::string::npos) << err;
    }
  }
}

// A zip written entry by entry (tests/common/ZipFixture.h), read back from memory: names are normalised, CRC damage and
// non-zip input are refused.
TEST(SkinArchiveTest, ReadsZipFromMemoryAndRefusesDamage) {
  zktest::TempFolder scratch;
  ASSERT_FALSE(scratch.path().empty());
  const std::string xml = Top("<Control name=\"only\"/>");
  const std::string png = test::MakePng(2, 2, 0xFF00FF00);
  // A name longer than any fixed buffer is read whole.
  const std::string longName = "deep/" + std::string(5000, 'n') + ".txt";
  const std::string bytes = zktest::MakeZip({{"main.xml", xml}, {"img\\p.png", png}, {longName, "long"}}, scratch.path());

  SkinArchive a;
  std::string err;
  ASSERT_TRUE(SkinArchive::FromZip(bytes, a, &err)) << err;
  ASSERT_NE(a.Find("main.xml"), nullptr);
  EXPECT_EQ(*a.Find("main.xml"), xml);
  ASSERT_NE(a.Find("img/p.png"), nullptr);
  EXPECT_EQ(*a.Find("img\\p.png"), png);
  ASSERT_NE(a.Find(longName), nullptr);
  EXPECT_EQ(*a.Find(longName), "long");
  EXPECT_EQ(a.Files().size(), 3u);

  // Flip a byte inside the stored XML: the CRC check at the end of the entry refuses it.
  std::string damaged = bytes;
  std::size_t at = damaged.find("main.xml") + 8 + 5;
  damaged[at] = static_cast<char>(damaged[at] ^ 0x5A);
  SkinArchive b;
  EXPECT_FALSE(SkinArchive::FromZip(damaged, b, &err));
  EXPECT_FALSE(SkinArchive::FromZip("not a zip at all", b, &err));
  EXPECT_FALSE(SkinArchive::FromZip(std::string(), b, &err));
  EXPECT_FALSE(SkinArchive::FromZip(bytes.substr(0, bytes.size() / 2), b, &err));
}

// Entry names longer than the reader's old 1024-byte buffer were read past its end (ASan:
// stack-buffer-overflow); they are read whole now, up to the format's 65535 bytes.
TEST(SkinArchiveTest, LongEntryNamesAreReadWhole) {
  zktest::TempFolder scratch;
  ASSERT_FALSE(scratch.path().empty());
  const std::string names[] = {std::string(1023, 'a'), std::string(1024, 'b'), "img/" + std::string(5000, 'c') + ".png",
                               std::string(65535, 'd')};
  std::vector<zktest::ZipItem> items;
  for (const std::string& name : names) items.push_back({name, name.substr(0, 10)});
  const std::string bytes = zktest::MakeZip(items, scratch.path());
  SkinArchive a;
  std::string err;
  ASSERT_TRUE(SkinArchive::FromZip(bytes, a, &err)) << err;
  ASSERT_EQ(a.Files().size(), 4u);
  for (const std::string& name : names) {
    ASSERT_NE(a.Find(name), nullptr) << name.size();
    EXPECT_EQ(*a.Find(name), name.substr(0, 10));
  }
}

}  // namespace
}  // namespace ui
}  // namespace zk
