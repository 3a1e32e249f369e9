// Painting: pixel probes on small fixtures (state pictures, progress fill, colour markup, right-to-left
// placement, HiDPI pictures) and off-screen renders of every shipped page compared with reference
// images.
//
// Both platforms' painters run the same cases (RenderProbe.h); the reference images come from the
// Linux painter, and the Windows one is held to them within what its fonts need (kReferenceTolerance).
//
// The reference images in tests/ui/reference are made from resources/skin with
//     build-ui/bin/zkskin --render tests/ui/reference resources/skin
// Regenerate them only after a deliberate change of the skin or of the painter, and look at them
// before committing; never to make this test pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "RenderProbe.h"
#include "SkinFixtures.h"
#include "support/server/TestCerts.h"

namespace zk {
namespace ui {
namespace {

using test::Pixels;
using test::RenderPixels;

// 0xAARRGGBB at device pixel (x, y).
unsigned PixelAt(const Pixels& p, int x, int y) { return p.At(x, y); }

bool IsReddish(unsigned p) {
  int r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
  return r > 150 && g < 110 && b < 110;
}

std::shared_ptr<SkinArchive> ProbeSkin(const std::string& direction) {
  auto a = std::make_shared<SkinArchive>();
  a->Add("main.xml",
         "<Window size=\"200,100\" direction=\"" + direction +
             "\"><Font id=\"0\" name=\"Segoe UI\" size=\"20\" default=\"true\"/>"
             "<VerticalLayout bkcolor=\"#FFFFFFFF\">"
             "<HorizontalLayout height=\"40\">"
             "  <Button name=\"btn\" width=\"40\" normalimage=\"img/n.png\" hotimage=\"img/h.png\" disabledimage=\"img/d.png\"/>"
             "  <CheckBox name=\"chk\" width=\"40\" normalimage=\"img/n.png\" selectedimage=\"img/h.png\" imagedest=\"20,0,40,20\"/>"
             "  <Label name=\"lbl\" text=\"{c #FF0000}WWW{/c}\" showhtml=\"true\" bkcolor=\"#FFFFFFFF\"/></HorizontalLayout>"
             "<Progress name=\"bar\" height=\"20\" bkcolor=\"#FF0000FF\" foreimage=\"img/f.png\" value=\"50\"/>"
             "<Control name=\"pic\" height=\"40\" bkimage=\"img/p.png\"/>"
             "</VerticalLayout></Window>");
  a->Add("img/n.png", test::MakePng(4, 4, 0xFF000000));
  a->Add("img/h.png", test::MakePng(4, 4, 0xFF00FF00));
  a->Add("img/d.png", test::MakePng(4, 4, 0xFF808080));
  a->Add("img/f.png", test::MakePng(4, 4, 0xFFFFFF00));
  a->Add("img/p.png", test::MakePng(4, 4, 0xFF00FFFF));
  a->Add("img/p@2x.png", test::MakePng(8, 8, 0xFFFF00FF));
  return a;
}

TEST(RenderTest, PixelProbesOfStatesProgressMarkupAndDirection) {
  for (const char* dir : {"ltr", "rtl"}) {
    SkinWindow w;
    std::string err;
    ASSERT_TRUE(w.LoadSkin(ProbeSkin(dir), "main.xml", &err)) << err;
    w.SetClientSize(200, 100);
    Pixels s = RenderPixels(w, 1.0);
    ASSERT_GT(s.width, 0);
    EXPECT_EQ(PixelAt(s, 20, 20), 0xFF000000u) << dir;  // normal picture
    EXPECT_EQ(PixelAt(s, 50, 30), 0xFFFFFFFFu) << dir;  // outside the check box's picture rectangle
    EXPECT_EQ(PixelAt(s, 70, 10), 0xFF000000u) << dir;  // inside it
    EXPECT_EQ(PixelAt(s, 50, 50), 0xFFFFFF00u) << dir;  // filled half of the bar
    EXPECT_EQ(PixelAt(s, 150, 50), 0xFF0000FFu) << dir;  // empty half
    EXPECT_EQ(PixelAt(s, 100, 80), 0xFF00FFFFu) << dir;  // 1x picture at scale 1
    // The red markup text lies at the label's left edge in ltr and at its right edge in rtl.
    int leftRed = 0, rightRed = 0;
    for (int y = 0; y < 40; ++y) {
      for (int x = 80; x < 140; ++x) leftRed += IsReddish(PixelAt(s, x, y));
      for (int x = 140; x < 200; ++x) rightRed += IsReddish(PixelAt(s, x, y));
    }
    if (std::string(dir) == "ltr") {
      EXPECT_GT(leftRed, 20);
      EXPECT_EQ(rightRed, 0);
    } else {
      EXPECT_EQ(leftRed, 0);
      EXPECT_GT(rightRed, 20);
    }

    // Hover, selection and disabling change the pictures.
    w.MouseMove(20, 20);
    w.FindControl("chk")->Selected(true, false);
    w.FindControl("bar")->SetValue(0);
    s = RenderPixels(w, 1.0);
    EXPECT_EQ(PixelAt(s, 20, 20), 0xFF00FF00u) << dir;
    EXPECT_EQ(PixelAt(s, 70, 10), 0xFF00FF00u) << dir;
    EXPECT_EQ(PixelAt(s, 5, 50), 0xFF0000FFu) << dir;
    w.FindControl("btn")->SetEnabled(false);
    s = RenderPixels(w, 1.0);
    EXPECT_EQ(PixelAt(s, 20, 20), 0xFF808080u) << dir;

    // At scale 2 the @2x picture replaces the 1x one and the image has twice the pixels.
    s = RenderPixels(w, 2.0);
    EXPECT_EQ(s.width, 400);
    EXPECT_EQ(PixelAt(s, 200, 160), 0xFFFF00FFu) << dir;
  }
}

// Pictures set by the program from disk (the banner's downloaded pictures) are read again when the
// file changes; a missing or broken file paints nothing and breaks nothing.
TEST(RenderTest, DiskPicturesFollowTheirFile) {
  SkinWindow w;
  std::string err;
  ASSERT_TRUE(w.LoadSkin(ProbeSkin("ltr"), "main.xml", &err)) << err;
  w.SetClientSize(200, 100);
  const std::string folder = zk::test::MakeTempFolder("zk-ui-banner");
  ASSERT_FALSE(folder.empty());
  const std::string path = folder + "/banner.png";
  auto write = [&](const std::string& bytes) {
    std::ofstream out(std::filesystem::u8path(path), std::ios::binary | std::ios::trunc);
    out << bytes;
  };
  Control* pic = w.FindControl("pic");
  write(test::MakePng(4, 4, 0xFF102030));
  pic->SetBkImage(path);
  Pixels s = RenderPixels(w, 1.0);
    ASSERT_GT(s.width, 0);
  EXPECT_EQ(PixelAt(s, 100, 80), 0xFF102030u);
  write(test::MakePng(6, 6, 0xFF405060));  // another size, so the file's stamp changes even within a second
  s = RenderPixels(w, 1.0);
  EXPECT_EQ(PixelAt(s, 100, 80), 0xFF405060u);
  write("not a picture");
  s = RenderPixels(w, 1.0);
  EXPECT_EQ(PixelAt(s, 100, 80), 0xFFFFFFFFu);  // the layout's white background shows through
  std::filesystem::remove(std::filesystem::u8path(path));
  pic->SetBkImage(path + ".gone");
  s = RenderPixels(w, 1.0);
  EXPECT_EQ(PixelAt(s, 100, 80), 0xFFFFFFFFu);
}

// A window of one label (black on white unless the markup says otherwise).
std::shared_ptr<SkinArchive> LabelSkin(const std::string& direction, const std::string& family, const std::string& text) {
  auto a = std::make_shared<SkinArchive>();
  a->Add("main.xml", "<Window size=\"400,60\" direction=\"" + direction + "\"><Font id=\"0\" name=\"" + family +
                         "\" size=\"24\" default=\"true\"/><VerticalLayout bkcolor=\"#FFFFFFFF\">"
                         "<Label name=\"l\" align=\"center\" textcolor=\"#FF000000\" showhtml=\"true\" text=\"" +
                         text + "\"/></VerticalLayout></Window>");
  return a;
}

// The ink of one colour in a render: how many pixels and their mean x.
struct Ink {
  int count = 0;
  double x = 0;
};
Ink InkOf(const Pixels& p, bool (*match)(unsigned)) {
  Ink ink;
  for (int y = 0; y < p.height; ++y) {
    for (int x = 0; x < p.width; ++x) {
      if (!match(p.At(x, y))) continue;
      ink.x += x;
      ++ink.count;
    }
  }
  if (ink.count) ink.x /= ink.count;
  return ink;
}
bool IsDark(unsigned p) { return ((p >> 16) & 0xFF) < 100 && ((p >> 8) & 0xFF) < 100 && (p & 0xFF) < 100; }
bool IsBluish(unsigned p) {
  int r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
  return b > 150 && r < 110 && g < 110;
}

Pixels RenderLabel(const std::string& direction, const std::string& family, const std::string& text) {
  SkinWindow w;
  std::string err;
  EXPECT_TRUE(w.LoadSkin(LabelSkin(direction, family, text), "main.xml", &err)) << err;
  w.SetClientSize(400, 60);
  return RenderPixels(w, 1.0);
}

// A family the system does not have (the skins name Windows' own, which Linux and Wine lack), or
// one without the script of the text, still draws every caption: a fallback family is chosen.
TEST(RenderTest, ACaptionIsNeverEmpty) {
  struct Case {
    const char* family;
    const char* text;
  } cases[] = {
      {"Segoe UI", "Install"},
      {"Segoe UI Semibold", "Install"},
      {"No Such Family 7", "Install"},
      {"Tahoma", "\xD8\xAA\xD8\xAB\xD8\xA8\xD9\x8A\xD8\xAA"},              // Arabic
      {"Microsoft YaHei", "\xE5\xAE\x89\xE8\xA3\x85"},                          // Chinese
      {"Arial", "Setup \xE5\xAE\x89\xE8\xA3\x85 \xD8\xAA\xD8\xAB\xD8\xA8\xD9\x8A\xD8\xAA"},  // all three
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.family) + ": " + c.text);
    Pixels p = RenderLabel("ltr", c.family, c.text);
    ASSERT_GT(p.width, 0);
    // Each glyph of 24 pixels leaves dozens of dark pixels; a missing family left none.
    EXPECT_GT(InkOf(p, IsDark).count, 40 * static_cast<int>(std::string(c.text).size() / 3));
  }
}

// Right to left, an Arabic word and a number: the number follows the word in reading order (to its
// left) and its digits keep their own order ("18", whose "1" holds less ink than its "8", never
// "81"). Arabic letters join: the joined word is narrower than its letters kept apart by zero-width
// non-joiners.
TEST(RenderTest, RightToLeftTextKeepsDigitsInPlaceAndJoinsArabic) {
  const std::string word = "\xD8\xB3\xD9\x84\xD8\xA7\xD9\x85";  // four letters that join
  Pixels p = RenderLabel("rtl", "Segoe UI", "{c #FFFF0000}" + word + "{/c} {c #FF0000FF}18{/c}");
  ASSERT_GT(p.width, 0);
  Ink red = InkOf(p, IsReddish), number = InkOf(p, IsBluish);
  ASSERT_GT(red.count, 20);
  ASSERT_GT(number.count, 20);
  EXPECT_LT(number.x, red.x);
  int left = p.width, right = -1;
  for (int y = 0; y < p.height; ++y) {
    for (int x = 0; x < p.width; ++x) {
      if (IsBluish(p.At(x, y))) left = std::min(left, x), right = std::max(right, x);
    }
  }
  int firstHalf = 0, secondHalf = 0;
  for (int y = 0; y < p.height; ++y) {
    for (int x = left; x <= right; ++x) {
      if (IsBluish(p.At(x, y))) (x <= (left + right) / 2 ? firstHalf : secondHalf)++;
    }
  }
  EXPECT_LT(firstHalf, secondHalf) << "the digits are drawn as \"81\"";

  const std::string zwnj = "\xE2\x80\x8C";
  const std::string apart = word.substr(0, 2) + zwnj + word.substr(2, 2) + zwnj + word.substr(4, 2) + zwnj + word.substr(6, 2);
  auto width = [](const Pixels& p) {
    int left = p.width, right = -1;
    for (int y = 0; y < p.height; ++y) {
      for (int x = 0; x < p.width; ++x) {
        if (IsDark(p.At(x, y))) left = std::min(left, x), right = std::max(right, x);
      }
    }
    return right - left;
  };
  const int joined = width(RenderLabel("rtl", "Segoe UI", word));
  const int separate = width(RenderLabel("rtl", "Segoe UI", apart));
  EXPECT_GT(joined, 20);
  EXPECT_LT(joined, separate);
}

// Keyboard focus shows: a button without a focus colour of its own gets a dotted grey frame one pixel
// inside its edge, and a focused edit field a caret after its text (at its right end right to left).
TEST(RenderTest, FocusFrameAndCaret) {
  for (const char* dir : {"ltr", "rtl"}) {
    SCOPED_TRACE(dir);
    auto a = std::make_shared<SkinArchive>();
    a->Add("main.xml", std::string("<Window size=\"200,100\" direction=\"") + dir +
                           "\"><Font id=\"0\" name=\"Segoe UI\" size=\"14\" default=\"true\"/>"
                           "<VerticalLayout bkcolor=\"#FFFFFFFF\"><Button name=\"btn\" height=\"40\" bkcolor=\"#FFFFFFFF\"/>"
                           "<Edit name=\"edit\" height=\"40\" textcolor=\"#FF000000\"/></VerticalLayout></Window>");
    SkinWindow w;
    std::string err;
    ASSERT_TRUE(w.LoadSkin(a, "main.xml", &err)) << err;
    w.SetClientSize(200, 100);
    // The dots are one pixel long with one-pixel gaps, half a pixel off the grid: they blend into
    // a grey line between white and the dots' grey.
    auto grey = [](unsigned p) {
      const int r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
      return r < 0xE8 && r > 0x40 && std::abs(r - g) < 8 && std::abs(g - b) < 8;
    };
    auto dotsOnRow = [&](const Pixels& p, int y) {
      int n = 0;
      for (int x = 4; x < 196; ++x) n += grey(p.At(x, y));
      return n;
    };
    Pixels before = RenderPixels(w, 1.0);
    ASSERT_GT(before.width, 0);
    EXPECT_EQ(dotsOnRow(before, 1), 0);
    w.SetFocus(w.FindControl("btn"));
    Pixels focused = RenderPixels(w, 1.0);
    // The frame's top and bottom rows, nothing in the middle.
    for (int y : {1, 38}) EXPECT_GT(dotsOnRow(focused, y), 180) << y;
    EXPECT_EQ(dotsOnRow(focused, 20), 0);

    // The caret: a dark column of at least half the line's height in an otherwise empty field.
    w.SetFocus(w.FindControl("edit"));
    Pixels caret = RenderPixels(w, 1.0);
    int column = -1, height = 0;
    for (int x = 0; x < 200; ++x) {
      int n = 0;
      for (int y = 40; y < 80; ++y) n += IsDark(caret.At(x, y));
      if (n > height) column = x, height = n;
    }
    EXPECT_GE(height, 10);
    if (std::string(dir) == "ltr") {
      EXPECT_LT(column, 10);
    } else {
      EXPECT_GT(column, 190);
    }
  }
}

// How two images differ: the fraction of pixels of `a` whose colour differs by more than
// `tolerance` in any channel from every pixel within `reach` pixels of the same place in `b`, and the
// most such pixels in one block of 16x16 (a caption or picture missing shows as a dense block, glyph
// edges placed differently spread thinly).
struct Difference {
  double fraction = 0;
  int worstBlock = 0;
};
Difference Compare(const Pixels& a, const Pixels& b, int tolerance, int reach) {
  auto near = [&](unsigned p, unsigned q) {
    for (int shift = 0; shift < 32; shift += 8) {
      if (std::abs(static_cast<int>((p >> shift) & 0xFF) - static_cast<int>((q >> shift) & 0xFF)) > tolerance) return false;
    }
    return true;
  };
  const int blocksX = (a.width + 15) / 16;
  std::vector<int> blocks(static_cast<std::size_t>(blocksX) * ((a.height + 15) / 16), 0);
  long bad = 0;
  for (int y = 0; y < a.height; ++y) {
    for (int x = 0; x < a.width; ++x) {
      bool matched = false;
      for (int dy = -reach; dy <= reach && !matched; ++dy) {
        for (int dx = -reach; dx <= reach && !matched; ++dx) {
          int bx = x + dx, by = y + dy;
          if (bx >= 0 && by >= 0 && bx < b.width && by < b.height) matched = near(a.At(x, y), b.At(bx, by));
        }
      }
      if (!matched) {
        ++bad;
        ++blocks[static_cast<std::size_t>(y / 16) * blocksX + x / 16];
      }
    }
  }
  Difference d;
  d.fraction = static_cast<double>(bad) / (static_cast<double>(a.width) * a.height);
  for (int n : blocks) d.worstBlock = std::max(d.worstBlock, n);
  return d;
}

// The text boxes of the captions a page shows.
void CollectCaptions(const Control& c, std::vector<Rect>& out) {
  if (!c.IsVisible()) return;
  if (c.HasText() && !c.GetText().empty()) {
    Rect box = c.GetPos().Deflate(c.Inset());
    if (!box.Empty()) out.push_back(box);
  }
  for (const auto& child : c.Children()) CollectCaptions(*child, out);
}

// The pixels of `box` that stand out from its background (the commonest colour of `background`
// there) by more than `tolerance` in a channel: a caption's ink, however its glyphs are placed.
int InkIn(const Pixels& p, const Pixels& background, const Rect& box, int tolerance) {
  std::map<unsigned, int> counts;
  for (int y = box.top; y < box.bottom && y < background.height; ++y) {
    for (int x = box.left; x < box.right && x < background.width; ++x) ++counts[background.At(x, y)];
  }
  unsigned bg = 0;
  int most = -1;
  for (const auto& [colour, n] : counts) {
    if (n > most) bg = colour, most = n;
  }
  int ink = 0;
  for (int y = box.top; y < box.bottom && y < p.height; ++y) {
    for (int x = box.left; x < box.right && x < p.width; ++x) {
      const unsigned q = p.At(x, y);
      for (int shift = 0; shift < 24; shift += 8) {
        if (std::abs(static_cast<int>((q >> shift) & 0xFF) - static_cast<int>((bg >> shift) & 0xFF)) > tolerance) {
          ++ink;
          break;
        }
      }
    }
  }
  return ink;
}

struct Page {
  std::string name;
  Pixels pixels;
  std::vector<Rect> captions;
};

TEST(RenderTest, ShippedPagesMatchReferenceImages) {
  auto skin = test::ShippedSkin();
  ASSERT_TRUE(skin->Has("main.xml")) << "resources/skin is missing";
  std::vector<Page> pages;
  std::string err;
  ASSERT_TRUE(ForEachSkinPage(skin, RenderPlan{}, [&](const std::string& name, SkinWindow& w, std::string* why) {
    Page page{name, RenderPixels(w, 1.0), {}};
    if (page.pixels.width == 0) {
      *why = "render failed";
      return false;
    }
    if (w.Root()) CollectCaptions(*w.Root(), page.captions);
    pages.push_back(std::move(page));
    return true;
  }, &err)) << err;
  ASSERT_EQ(pages.size(), 12u);  // two directions x three pages x panel closed/open
  const test::RenderTolerance& tolerance = test::kReferenceTolerance;
  for (const Page& page : pages) {
    const std::string& name = page.name;
    const Pixels& actual = page.pixels;
    const std::string ref = std::string(ZK_SOURCE_DIR) + "/tests/ui/reference/" + name + ".png";
    Pixels expected;
    ASSERT_TRUE(test::ReadPngPixels(ref, expected)) << "missing reference " << ref;
    ASSERT_EQ(expected.width, actual.width) << name;
    ASSERT_EQ(expected.height, actual.height) << name;
    bool failed = false;
    // Both ways: a control drawn in only one of the images shows either way.
    const Difference one = Compare(expected, actual, tolerance.channel, tolerance.reach);
    const Difference other = Compare(actual, expected, tolerance.channel, tolerance.reach);
    const double fraction = std::max(one.fraction, other.fraction);
    const int block = std::max(one.worstBlock, other.worstBlock);
    if (fraction > tolerance.fraction || block > tolerance.block) {
      ADD_FAILURE() << name << ": " << fraction * 100 << "% of the pixels differ, " << block
                    << " in the worst 16x16 block";
      failed = true;
    }
    // Each caption leaves about as much ink as in the reference: none missing, cut or doubled.
    for (const Rect& box : page.captions) {
      const int want = InkIn(expected, expected, box, tolerance.channel);
      const int got = InkIn(actual, expected, box, tolerance.channel);
      if (got < want * tolerance.inkLow || got > want * tolerance.inkHigh) {
        ADD_FAILURE() << name << ": the caption at " << box.left << "," << box.top << " has " << got
                      << " pixels of ink, the reference " << want;
        failed = true;
      }
    }
    if (failed) {
      std::string out = name + ".actual.png";
      test::WritePngPixels(actual, out);
      ADD_FAILURE() << "this render of " << name << " is in the test's folder as " << out;
    }
  }
}

}  // namespace
}  // namespace ui
}  // namespace zk
