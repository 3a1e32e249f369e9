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

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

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

// Fraction of pixels whose colour differs by more than `tolerance` in any channel from every pixel
// within `reach` pixels of the same place in the other image.
double Mismatch(const Pixels& a, const Pixels& b, int tolerance, int reach) {
  auto near = [&](unsigned p, unsigned q) {
    for (int shift = 0; shift < 32; shift += 8) {
      if (std::abs(static_cast<int>((p >> shift) & 0xFF) - static_cast<int>((q >> shift) & 0xFF)) > tolerance) return false;
    }
    return true;
  };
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
      bad += !matched;
    }
  }
  return static_cast<double>(bad) / (static_cast<double>(a.width) * a.height);
}

TEST(RenderTest, ShippedPagesMatchReferenceImages) {
  auto skin = test::ShippedSkin();
  ASSERT_TRUE(skin->Has("main.xml")) << "resources/skin is missing";
  std::vector<std::pair<std::string, Pixels>> pages;
  std::string err;
  ASSERT_TRUE(test::RenderPagePixels(skin, RenderPlan{}, pages, &err)) << err;
  ASSERT_EQ(pages.size(), 12u);  // two directions x three pages x panel closed/open
  const test::RenderTolerance& tolerance = test::kReferenceTolerance;
  for (const auto& [name, actual] : pages) {
    const std::string ref = std::string(ZK_SOURCE_DIR) + "/tests/ui/reference/" + name + ".png";
    Pixels expected;
    ASSERT_TRUE(test::ReadPngPixels(ref, expected)) << "missing reference " << ref;
    ASSERT_EQ(expected.width, actual.width) << name;
    ASSERT_EQ(expected.height, actual.height) << name;
    // Both ways: a control drawn in only one of the images shows either way.
    double m = std::max(Mismatch(expected, actual, tolerance.channel, tolerance.reach),
                        Mismatch(actual, expected, tolerance.channel, tolerance.reach));
    if (m > tolerance.fraction) {
      std::string out = name + ".actual.png";
      test::WritePngPixels(actual, out);
      ADD_FAILURE() << name << ": " << m * 100 << "% of the pixels differ; this render is in the test's folder as "
                    << out;
    }
  }
}

}  // namespace
}  // namespace ui
}  // namespace zk
