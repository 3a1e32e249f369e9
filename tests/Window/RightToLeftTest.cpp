// The main window in Arabic, chosen the way the program chooses it (on Linux from the locale). The
// window then reads right to left: mirrored skin, a progress bar that fills from the right while the
// label keeps the plain percentage, and message boxes that read right to left.
#include "FrameFixture.h"

namespace zk::test {
namespace {

using ui::MsgButtons;
using ui::MsgResult;

class RightToLeftTest : public FrameTest {
 protected:
  void SetUp() override {
    FrameTest::SetUp();
    UseUiLanguage("ar_SA.UTF-8", L"1025");
  }
};

TEST_F(RightToLeftTest, ArabicLocaleOpensTheMirroredWindowInArabic) {
  Open();
  EXPECT_EQ(window_->Language().GetLanguageName(), L"Arabic");
  EXPECT_TRUE(window_->Language().IsRightToLeft());
  EXPECT_EQ(window_->GetSkinFile(), "main_rtl.xml");
  EXPECT_EQ(C("btn_install")->GetText(), "\u062A\u062B\u0628\u064A\u062A");  // "install"
  EXPECT_EQ(host_->Title(), "\u0625\u0639\u062F\u0627\u062F Zorkan Notes");  // "Zorkan Notes setup"
  EXPECT_NE(window_->Language().GetLicenceUrl().find(L"lang=arabic"), std::wstring::npos);

  // The path row of the open panel runs from the right: caption, path, then Browse at the left end.
  Click("chk_fold");
  window_->Layout();
  const ui::Rect label = C("label_path")->GetPos();
  const ui::Rect edit = C("edit_path")->GetPos();
  const ui::Rect browse = C("btn_browse")->GetPos();
  EXPECT_GT(label.left, edit.left);
  EXPECT_GT(edit.left, browse.left);
  EXPECT_GE(label.left, edit.right);
  EXPECT_GE(edit.left, browse.right);
}

TEST_F(RightToLeftTest, ProgressBarFillsFromTheRightLabelShowsThePercentage) {
  Open();
  struct Case {
    int p;
    int bar;
    const char* label;
  } cases[] = {{0, 100, "0 %"}, {45, 55, "45 %"}, {100, 0, "100 %"}};
  for (const auto& c : cases) {
    window_->SetProgress(c.p);
    EXPECT_EQ(C("progress_download")->Value(), c.bar) << c.p;
    EXPECT_EQ(C("label_progress")->GetText(), c.label);
  }
}

TEST_F(RightToLeftTest, MessageBoxesReadRightToLeft) {
  // The close question on the home page.
  Open();
  host_->QueueMessageBoxAnswer(MsgResult::kNo);
  Click("closebtn");
  ASSERT_EQ(host_->MessageBoxes().size(), 1u);
  EXPECT_TRUE(host_->MessageBoxes()[0].rtl);
  EXPECT_EQ(Utf8ToWide(host_->MessageBoxes()[0].text), window_->Language().GetText(L"STR_CLOSE_TIP1"));
  EXPECT_EQ(Utf8ToWide(host_->MessageBoxes()[0].caption), window_->GetWindowTitle());
  EXPECT_FALSE(host_->Destroyed());
  host_.reset();
  window_.reset();

  // The failed download's Abort / Retry / Ignore.
  world_ = World();
  world_.downloads.push_back({{0, 0}, {4, -4}});
  Open();
  ChoosePath(installFolder_);
  host_->QueueMessageBoxAnswer(MsgResult::kIgnore);
  Click("btn_install");
  ASSERT_EQ(host_->MessageBoxes().size(), 1u);
  EXPECT_EQ(host_->MessageBoxes()[0].buttons, MsgButtons::kAbortRetryIgnore);
  EXPECT_TRUE(host_->MessageBoxes()[0].rtl);
  EXPECT_EQ(Utf8ToWide(host_->MessageBoxes()[0].text),
            window_->Language().GetText(L"STR_NETWORK_ERROR") + L"\n\n" + window_->Language().GetText(L"STR_OPERATE_TIP"));
}

}  // namespace
}  // namespace zk::test
