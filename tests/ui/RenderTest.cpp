// Painting: pixel probes on small fixtures (state pictures, progress fill, colour markup, right-to-left
// placement, HiDPI pictures) and off-screen renders of every shipped page compared with reference
// images.
//
// The reference images in tests/ui/reference are made from resources/skin with
//     build-ui/bin/zkskin --render tests/ui/reference resources/skin
// Regenerate them only after a deliberate change of the skin or of the painter, and look at them
// before committing; never to make this test pass.
#include "ui/Painter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "SkinFixtures.h"
#include "ui/SkinRender.h"

namespace zk {
namespace ui {
namespace {

using SurfacePtr = std::shared_ptr<cairo_surface_t>;

// 0xAARRGGBB at device pixel (x, y).
unsigned PixelAt(cairo_surface_t* s, int x, int y) {
  cairo_surface_flush(s);
  const unsigned char* data = cairo_image_surface_get_data(s);
  int stride = cairo_image_surface_get_stride(s);
  return *reinterpret_cast<const std::uint32_t*>(data + y * stride + x * 4);
}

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
    SurfacePtr s(RenderWindow(w, 1.0), cairo_surface_destroy);
    EXPECT_EQ(PixelAt(s.get(), 20, 20), 0xFF000000u) << dir;  // normal picture
    EXPECT_EQ(PixelAt(s.get(), 50, 30), 0xFFFFFFFFu) << dir;  // outside the check box's picture rectangle
    EXPECT_EQ(PixelAt(s.get(), 70, 10), 0xFF000000u) << dir;  // inside it
    EXPECT_EQ(PixelAt(s.get(), 50, 50), 0xFFFFFF00u) << dir;  // filled half of the bar
    EXPECT_EQ(PixelAt(s.get(), 150, 50), 0xFF0000FFu) << dir;  // empty half
    EXPECT_EQ(PixelAt(s.get(), 100, 80), 0xFF00FFFFu) << dir;  // 1x picture at scale 1
    // The red markup text lies at the label's left edge in ltr and at its right edge in rtl.
    int leftRed = 0, rightRed = 0;
    for (int y = 0; y < 40; ++y) {
      for (int x = 80; x < 140; ++x) leftRed += IsReddish(PixelAt(s.get(), x, y));
      for (int x = 140; x < 200; ++x) rightRed += IsReddish(PixelAt(s.get(), x, y));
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
    s.reset(RenderWindow(w, 1.0), cairo_surface_destroy);
    EXPECT_EQ(PixelAt(s.get(), 20, 20), 0xFF00FF00u) << dir;
    EXPECT_EQ(PixelAt(s.get(), 70, 10), 0xFF00FF00u) << dir;
    EXPECT_EQ(PixelAt(s.get(), 5, 50), 0xFF0000FFu) << dir;
    w.FindControl("btn")->SetEnabled(false);
    s.reset(RenderWindow(w, 1.0), cairo_surface_destroy);
    EXPECT_EQ(PixelAt(s.get(), 20, 20), 0xFF808080u) << dir;

    // At scale 2 the @2x picture replaces the 1x one and the image has twice the pixels.
    s.reset(RenderWindow(w, 2.0), cairo_surface_destroy);
    EXPECT_EQ(cairo_image_surface_get_width(s.get()), 400);
    EXPECT_EQ(PixelAt(s.get(), 200, 160), 0xFFFF00FFu) << dir;
  }
}

// Pictures set by the program from disk (the banner's downloaded pictures) are read again when the
// file changes; a missing or broken file paints nothing and breaks nothing.
TEST(RenderTest, DiskPicturesFollowTheirFile) {
  SkinWindow w;
  std::string err;
  ASSERT_TRUE(w.LoadSkin(ProbeSkin("ltr"), "main.xml", &err)) << err;
  w.SetClientSize(200, 100);
  char path[] = "/tmp/zk_ui_banner_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  auto write = [&](const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
  };
  Control* pic = w.FindControl("pic");
  write(test::MakePng(4, 4, 0xFF102030));
  pic->SetBkImage(path);
  SurfacePtr s(RenderWindow(w, 1.0), cairo_surface_destroy);
  EXPECT_EQ(PixelAt(s.get(), 100, 80), 0xFF102030u);
  write(test::MakePng(6, 6, 0xFF405060));  // another size, so the file's stamp changes even within a second
  s.reset(RenderWindow(w, 1.0), cairo_surface_destroy);
  EXPECT_EQ(PixelAt(s.get(), 100, 80), 0xFF405060u);
  write("not a picture");
  s.reset(RenderWindow(w, 1.0), cairo_surface_destroy);
  EXPECT_EQ(PixelAt(s.get(), 100, 80), 0xFFFFFFFFu);  // the layout's white background shows through
  unlink(path);
  pic->SetBkImage(std::string(path) + ".gone");
  s.reset(RenderWindow(w, 1.0), cairo_surface_destroy);
  EXPECT_EQ(PixelAt(s.get(), 100, 80), 0xFFFFFFFFu);
}

// Fraction of pixels whose colour differs by more than `tolerance` in any channel.
double Mismatch(cairo_surface_t* a, cairo_surface_t* b, int tolerance) {
  int w = cairo_image_surface_get_width(a), h = cairo_image_surface_get_height(a);
  long bad = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      unsigned p = PixelAt(a, x, y), q = PixelAt(b, x, y);
      for (int shift = 0; shift < 32; shift += 8) {
        if (std::abs(static_cast<int>((p >> shift) & 0xFF) - static_cast<int>((q >> shift) & 0xFF)) > tolerance) {
          ++bad;
          break;
        }
      }
    }
  }
  return static_cast<double>(bad) / (static_cast<double>(w) * h);
}

TEST(RenderTest, ShippedPagesMatchReferenceImages) {
  auto skin = test::ShippedSkin();
  ASSERT_TRUE(skin->Has("main.xml")) << "resources/skin is missing";
  std::vector<PageImage> pages;
  std::string err;
  ASSERT_TRUE(RenderSkinPages(skin, RenderPlan{}, pages, &err)) << err;
  ASSERT_EQ(pages.size(), 12u);  // two directions x three pages x panel closed/open
  for (const PageImage& page : pages) {
    const std::string ref = std::string(ZK_SOURCE_DIR) + "/tests/ui/reference/" + page.name + ".png";
    SurfacePtr expected(cairo_image_surface_create_from_png(ref.c_str()), cairo_surface_destroy);
    ASSERT_EQ(cairo_surface_status(expected.get()), CAIRO_STATUS_SUCCESS) << "missing reference " << ref;
    // Compare in the same pixel format.
    SurfacePtr actual(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, cairo_image_surface_get_width(page.image.get()),
                                                 cairo_image_surface_get_height(page.image.get())),
                      cairo_surface_destroy);
    cairo_t* cr = cairo_create(actual.get());
    cairo_set_source_surface(cr, page.image.get(), 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    ASSERT_EQ(cairo_image_surface_get_width(expected.get()), cairo_image_surface_get_width(actual.get())) << page.name;
    ASSERT_EQ(cairo_image_surface_get_height(expected.get()), cairo_image_surface_get_height(actual.get())) << page.name;
    // Glyph rasterising may differ a little between font library versions; layout faults move whole
    // controls and change far more than this.
    double m = Mismatch(expected.get(), actual.get(), 48);
    if (m > 0.003) {
      std::string out = page.name + ".actual.png";
      cairo_surface_write_to_png(actual.get(), out.c_str());
      ADD_FAILURE() << page.name << ": " << m * 100 << "% of the pixels differ; this render is in the test's folder as "
                    << out;
    }
  }
}

}  // namespace
}  // namespace ui
}  // namespace zk
