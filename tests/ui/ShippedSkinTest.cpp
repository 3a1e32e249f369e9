// The shipped skin (resources/skin) against what it has to hold:
// - the shipped translations: every text the program puts on a control must fit that control's text
//   box on one line in every language of the configuration package; otherwise the user sees a caption
//   cut off with an ellipsis or running out of its button. The texts come from resources/config in the
//   source tree, read by the program's own LanguageManager (PRODUCT/COLOR/BRAND filled in), and are
//   measured with the painter's fonts and markup;
// - its pictures: each is drawn for the rectangle it is stretched over, so its size must equal that
//   rectangle (else it is blurred or distorted), and its "@2x" twin must be exactly twice as large.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "RenderProbe.h"
#include "SkinFixtures.h"
#include "base/TextConvert.h"
#include "common/LanguageManager.h"
#include "ui/Markup.h"
#include "ui/SkinWindow.h"

namespace zk {
namespace ui {
namespace {

struct Language {
  const wchar_t* code;  // interface language id, as language.ini keys it
  const wchar_t* name;  // folder name it must select
};

const Language kLanguages[] = {
    {L"1033", L"English"}, {L"2052", L"Chinese"}, {L"1028", L"ChineseTW"}, {L"1043", L"Dutch"},
    {L"1036", L"French"},  {L"1031", L"German"},  {L"1040", L"Italian"},   {L"1041", L"Japanese"},
    {L"3082", L"Spanish"}, {L"2070", L"Portuguese"}, {L"1025", L"Arabic"},
};

struct Placement {
  const char* control;
  const wchar_t* key;  // text key, or null for `literal`
  const char* literal;
  int page;            // page of "switch" laid out when measuring (the panel is below both pages)
};

// What ApplyTexts, ShowPathTip, SetProgress and the failure page put on the controls.
const Placement kPlacements[] = {
    {"btn_install", L"STR_INSTALL", nullptr, 0},
    {"btn_start", L"STR_START", nullptr, 0},
    {"btn_lisence", L"STR_LISENCE", nullptr, 0},
    {"chk_fold", L"STR_CUSTOMIZE_INSTALL", nullptr, 0},
    {"label_path", L"STR_INSTALL_PATH", nullptr, 0},
    {"btn_browse", L"STR_BROWSE", nullptr, 0},
    {"label_tip", L"STR_PATH_INVALID", nullptr, 0},
    {"label_install", L"STR_INSTALLING", nullptr, 1},
    {"btn_hide", L"STR_HIDE", nullptr, 1},
    {"label_progress", nullptr, "100 %", 1},
    {"label_failed", L"STR_INSTALL_FAILED", nullptr, 2},
    {"label_failed", L"STR_INSTALLER_UNTRUSTED", nullptr, 2},
    {"label_failed", L"STR_INSTALLER_NOT_STARTED", nullptr, 2},
    {"label_failed_tip", L"STR_INSTALL_FAILED_TIP", nullptr, 2},
    {"btn_retry_install", L"STR_RETRY_INSTALL", nullptr, 2},
    {"btn_download_manual", L"STR_DOWNLOAD_BY_HAND", nullptr, 2},
};

void PrintTo(const Language& lang, std::ostream* os) { *os << WideToUtf8(lang.name); }

class ShippedSkinTextFit : public ::testing::TestWithParam<Language> {};

TEST_P(ShippedSkinTextFit, EveryTextFitsItsControl) {
  const Language& lang = GetParam();
  LanguageManager texts;
  texts.LoadPackageFolder(Utf8ToWide(std::string(ZK_SOURCE_DIR) + "/resources/config/"), lang.code);
  // A broken language table would quietly measure English every time.
  ASSERT_EQ(WideToUtf8(texts.GetLanguageName()), WideToUtf8(lang.name));
  // The skin set the program picks for the language.
  const char* top = texts.IsRightToLeft() ? "main_rtl.xml" : "main.xml";

  auto archive = test::ShippedSkin();
  for (int page = 0; page < 3; ++page) {
    SkinWindow w;
    std::string err;
    ASSERT_TRUE(w.LoadSkin(archive, top, &err)) << err;
    // The window as it is with the customise panel open and every text control shown.
    w.SetClientSize(w.Attrs().size.cx, w.Attrs().size.cy + 75);
    for (const char* name : {"bottomLayout", "btn_start", "label_tip"}) {
      Control* c = w.FindControl(name);
      ASSERT_NE(c, nullptr) << name;
      c->SetVisible(true);
    }
    Control* tabs = w.FindControl("switch");
    ASSERT_NE(tabs, nullptr);
    ASSERT_TRUE(tabs->SelectItem(page));

    for (const Placement& p : kPlacements) {
      if (p.page != page) continue;
      Control* c = w.FindControl(p.control);
      ASSERT_NE(c, nullptr) << p.control;
      const std::string text = p.key ? WideToUtf8(texts.GetText(p.key)) : p.literal;
      ASSERT_FALSE(text.empty()) << p.control;
      c->SetText(text);
      w.Layout();
      const Rect& r = c->GetPos();
      const int room = r.Width() - c->Inset().left - c->Inset().right;
      const Size need = test::MeasureWithPainter(w, *c, text);
      EXPECT_LE(need.cx, room) << WideToUtf8(lang.name) << " (" << top << "): \"" << text << "\" on " << p.control
                               << " needs " << need.cx << " px of " << room;
      const int height = r.Height() - c->Inset().top - c->Inset().bottom;
      EXPECT_LE(need.cy, height) << WideToUtf8(lang.name) << " (" << top << "): \"" << text << "\" on " << p.control
                                 << " needs " << need.cy << " px of " << height;
    }
  }
}

// The licence line is the only text with markup: the brand's agreement must come out as one run in
// the product colour, naming the brand, with no tag left over as visible text.
TEST_P(ShippedSkinTextFit, LicenceLinkCarriesTheProductColour) {
  const Language& lang = GetParam();
  LanguageManager texts;
  texts.LoadPackageFolder(Utf8ToWide(std::string(ZK_SOURCE_DIR) + "/resources/config/"), lang.code);
  ASSERT_EQ(WideToUtf8(texts.GetLanguageName()), WideToUtf8(lang.name));
  const std::string colour = WideToUtf8(texts.GetLicenceColor());
  ASSERT_EQ(colour.size(), 7u) << colour;
  const Color expected = 0xFF000000u | static_cast<Color>(std::stoul(colour.substr(1), nullptr, 16));

  const std::string licence = WideToUtf8(texts.GetText(L"STR_LISENCE"));
  int coloured = 0;
  for (const TextRun& run : ParseMarkup(licence)) {
    EXPECT_EQ(run.text.find('{'), std::string::npos) << "tag shown as text in \"" << licence << "\"";
    if (run.color == 0) continue;
    ++coloured;
    EXPECT_EQ(run.color, expected) << licence;
    EXPECT_NE(run.text.find(WideToUtf8(texts.GetBrandName())), std::string::npos) << licence;
  }
  EXPECT_EQ(coloured, 1) << licence;
}

INSTANTIATE_TEST_SUITE_P(Languages, ShippedSkinTextFit, ::testing::ValuesIn(kLanguages),
                         [](const ::testing::TestParamInfo<Language>& info) {
                           return WideToUtf8(info.param.name);
                         });

// Width and height from a PNG's IHDR chunk; {0,0} when `png` is not a PNG.
Size PngSize(const std::string& png) {
  static const char kSignature[] = "\x89PNG\r\n\x1a\n";
  if (png.size() < 24 || png.compare(0, 8, kSignature, 8) != 0 || png.compare(12, 4, "IHDR") != 0) return {};
  auto be32 = [&](std::size_t at) {
    return static_cast<int>((std::uint32_t(std::uint8_t(png[at])) << 24) | (std::uint32_t(std::uint8_t(png[at + 1])) << 16) |
                            (std::uint32_t(std::uint8_t(png[at + 2])) << 8) | std::uint32_t(std::uint8_t(png[at + 3])));
  };
  return Size{be32(16), be32(20)};
}

std::string SizeText(Size s) { return std::to_string(s.cx) + "x" + std::to_string(s.cy); }

// Every picture a control stretches, with the rectangle it is stretched over. The progress bar's fill
// is left out: it is stretched over a part that changes with the value.
void CollectPictures(const Control& c, std::multimap<std::string, std::pair<std::string, Size>>& out) {
  const Rect& r = c.GetPos();
  const Size whole{r.Width(), r.Height()};
  const std::string label = c.Name().empty() ? std::string("<") + KindName(c.Kind()) + ">" : c.Name();
  if (!c.BkImage().empty()) out.emplace(SkinArchive::Normalise(c.BkImage()), std::make_pair(label, whole));
  const Rect& dest = c.ImageDest();
  const Size stateSize = dest.Width() > 0 ? Size{dest.Width(), dest.Height()} : whole;
  for (auto state : {Control::ImageState::kNormal, Control::ImageState::kHot, Control::ImageState::kPushed,
                     Control::ImageState::kDisabled, Control::ImageState::kSelected, Control::ImageState::kSelectedHot}) {
    if (!c.StateImage(state).empty()) {
      out.emplace(SkinArchive::Normalise(c.StateImage(state)), std::make_pair(label, stateSize));
    }
  }
  for (const auto& child : c.Children()) CollectPictures(*child, out);
}

TEST(ShippedSkinPictures, EachPictureHasTheSizeOfItsRectangleAndATwiceAsLargeTwin) {
  auto archive = test::ShippedSkin();
  int checked = 0;
  for (const char* top : {"main.xml", "main_rtl.xml"}) {
    for (int page = 0; page < 3; ++page) {
      SkinWindow w;
      std::string err;
      ASSERT_TRUE(w.LoadSkin(archive, top, &err)) << err;
      w.SetClientSize(w.Attrs().size.cx, w.Attrs().size.cy + 75);
      for (const char* name : {"bottomLayout", "btn_start", "buttonLayout"}) {
        Control* c = w.FindControl(name);
        ASSERT_NE(c, nullptr) << top << " " << name;
        c->SetVisible(true);
      }
      ASSERT_TRUE(w.FindControl("switch")->SelectItem(page));
      w.Layout();

      std::multimap<std::string, std::pair<std::string, Size>> pictures;
      CollectPictures(*w.Root(), pictures);
      for (const auto& [file, use] : pictures) {
        if (use.second.cx == 0) continue;  // on the page not shown
        const std::string* png = archive->Find(file);
        ASSERT_NE(png, nullptr) << file;
        const Size size = PngSize(*png);
        EXPECT_EQ(SizeText(size), SizeText(use.second)) << top << ": " << file << " on " << use.first;

        const std::string twinName = file.substr(0, file.size() - 4) + "@2x.png";
        const std::string* twin = archive->Find(twinName);
        ASSERT_NE(twin, nullptr) << twinName;
        EXPECT_EQ(SizeText(PngSize(*twin)), SizeText(Size{size.cx * 2, size.cy * 2})) << twinName;
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, 0);
}

}  // namespace
}  // namespace ui
}  // namespace zk
