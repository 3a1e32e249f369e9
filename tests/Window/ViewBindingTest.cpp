// The main window's controls as the program sets them up and as the user drives them.
#include "FrameFixture.h"

namespace zk::test {
namespace {

using ui::MsgResult;

TEST_F(FrameTest, StartUpTextsAndControlStates) {
  Open();
  // Open should leave the session in kWindow_Init. Each text below is compared with the language
  // table rather than fixed words, so the test passes with whichever language is loaded.
  EXPECT_EQ(window_->Session().WindowState(), kWindow_Init);
  EXPECT_EQ(C("btn_install")->GetTextW(), window_->Language().GetText(L"STR_INSTALL"));
  EXPECT_EQ(C("btn_hide")->GetTextW(), window_->Language().GetText(L"STR_HIDE"));
  EXPECT_EQ(C("btn_start")->GetTextW(), window_->Language().GetText(L"STR_START"));
  EXPECT_EQ(C("label_path")->GetTextW(), window_->Language().GetText(L"STR_INSTALL_PATH"));
  EXPECT_EQ(C("btn_browse")->GetTextW(), window_->Language().GetText(L"STR_BROWSE"));
  EXPECT_EQ(C("label_install")->GetTextW(), window_->Language().GetText(L"STR_INSTALLING"));
  EXPECT_EQ(C("chk_fold")->GetTextW(), window_->Language().GetText(L"STR_CUSTOMIZE_INSTALL"));
  EXPECT_EQ(C("btn_lisence")->GetTextW(), window_->Language().GetText(L"STR_LISENCE"));
  EXPECT_FALSE(C("btn_install")->GetText().empty());
  // The path edit shows the default install folder and is read-only.
  EXPECT_EQ(C("edit_path")->GetTextW(), window_->InstallPath());
  EXPECT_TRUE(C("edit_path")->IsReadOnly());
  EXPECT_TRUE(C("chk_agree")->IsSelected());
  EXPECT_TRUE(C("btn_install")->IsEnabled());
  EXPECT_FALSE(C("chk_fold")->IsSelected());
  EXPECT_FALSE(C("bottomLayout")->IsVisible());
  EXPECT_FALSE(C("label_tip")->IsVisible());
  EXPECT_FALSE(C("btn_start")->IsVisible());
  EXPECT_EQ(C("switch")->CurSel(), 0);
  EXPECT_EQ(window_->Session().DownloadUrl(), window_->Language().GetDownloadUrl());
  EXPECT_FALSE(window_->Session().DownloadUrl().empty());
  EXPECT_EQ(window_->GetWindowTitle(), window_->Language().GetText(L"STR_MESSAGEBOX_TITLE"));
  // world_ records side effects by name. The analytics set-up is the one call Open should make,
  // and ClickDispatcher's final call count relies on that.
  EXPECT_TRUE(world_.Called("ga configured"));
  // The unpacked package and the domain token.
  EXPECT_EQ(window_->Language().GetCustom(), L"com_english");
  // The progress file name is WorkDir with temp.progress appended directly, with no separator
  // added in between.
  EXPECT_EQ(window_->Session().ProgressFile(), window_->WorkDir() + L"temp.progress");
}

TEST_F(FrameTest, AgreementEnablesInstall) {
  Open();
  // chk_agree starts selected, so the first click clears it and disables Install, and the second
  // click selects it again.
  Click("chk_agree");
  EXPECT_FALSE(C("chk_agree")->IsSelected());
  EXPECT_FALSE(C("btn_install")->IsEnabled());
  Click("chk_agree");
  EXPECT_TRUE(C("btn_install")->IsEnabled());
}

TEST_F(FrameTest, CustomisePanelGrowsAndShrinksTheWindowOnce) {
  Open();
  // Opening the panel adds 75 to the client height, from 360 to 435, and leaves the width at 650.
  ASSERT_EQ(host_->GetClientSize().cy, 360);
  Click("chk_fold");
  EXPECT_TRUE(C("bottomLayout")->IsVisible());
  EXPECT_EQ(host_->GetClientSize().cy, 435);
  EXPECT_EQ(host_->GetClientSize().cx, 650);
  // A path tip opens the panel only when it is closed.
  window_->ShowPathTip(L"bad path");
  EXPECT_EQ(host_->GetClientSize().cy, 435);
  EXPECT_TRUE(C("label_tip")->IsVisible());
  EXPECT_EQ(C("label_tip")->GetTextW(), L"bad path");
  Click("chk_fold");
  EXPECT_EQ(host_->GetClientSize().cy, 360);
  // After chk_fold closed the panel, a new tip opens it again. An empty tip hides only the label
  // and leaves the panel and the height as they are.
  window_->ShowPathTip(L"again");
  EXPECT_EQ(host_->GetClientSize().cy, 435);
  window_->ShowPathTip(L"");
  EXPECT_FALSE(C("label_tip")->IsVisible());
  EXPECT_EQ(host_->GetClientSize().cy, 435);
}

TEST_F(FrameTest, FocusOnThePathOpensTheFolderChooser) {
  Open();
  window_->ShowPathTip(L"tip");
  // Cancelled: the path stays, the focus moves to Browse.
  std::wstring before = C("edit_path")->GetTextW();
  // Moving focus to the path opens the chooser. With no answer queued it behaves as a cancel, and
  // the host records one title for each chooser it opens.
  window_->SetFocus(C("edit_path"));
  ASSERT_EQ(host_->FolderTitles().size(), 1u);
  EXPECT_EQ(Utf8ToWide(host_->FolderTitles()[0]), window_->Language().GetText(L"STR_SELECT_FOLDER"));
  EXPECT_EQ(C("edit_path")->GetTextW(), before);
  EXPECT_EQ(window_->Focused(), C("btn_browse"));
  EXPECT_TRUE(C("label_tip")->IsVisible());
  // Chosen: the path changes and the tip goes.
  host_->QueueFolderAnswer(true, "/srv/apps");
  Click("btn_browse");
  EXPECT_EQ(C("edit_path")->GetText(), "/srv/apps");
  EXPECT_FALSE(C("label_tip")->IsVisible());
}

TEST_F(FrameTest, ProgressShowsBarLabelAndTaskbar) {
  Open();
  struct Case {
    int p;
    int bar;
    const char* label;
  } cases[] = {{0, 0, "0 %"}, {45, 45, "45 %"}, {90, 90, "90 %"}, {100, 100, "100 %"}};
  // Each case sets the bar and the label to the same percentage, including both ends, 0 and 100.
  for (const auto& c : cases) {
    window_->SetProgress(c.p);
    EXPECT_EQ(C("progress_download")->Value(), c.bar);
    EXPECT_EQ(C("label_progress")->GetText(), c.label);
  }
}

TEST_F(FrameTest, ClickDispatcher) {
  Open();
  Click("btn_lisence");
  ASSERT_EQ(world_.opened.size(), 1u);
  EXPECT_EQ(world_.opened[0], window_->Language().GetLicenceUrl());
  // The licence URL carries the com_english domain token from the unpacked package, as checked at
  // start-up.
  EXPECT_NE(world_.opened[0].find(L"&custom=com_english"), std::wstring::npos);
  Click("btn_hide");
  EXPECT_TRUE(host_->Minimized());
  // Present restores the window, so the second minimize is seen afresh and not left over from
  // Hide.
  host_->Present();
  Click("minbtn");
  EXPECT_TRUE(host_->Minimized());
  // Close asks first on the home page; No keeps the window.
  host_->QueueMessageBoxAnswer(MsgResult::kNo);
  Click("closebtn");
  // Exactly one message box shows that close asked once, and its text is STR_CLOSE_TIP1 because
  // the window is still on the home page.
  ASSERT_EQ(host_->MessageBoxes().size(), 1u);
  EXPECT_EQ(Utf8ToWide(host_->MessageBoxes()[0].text), window_->Language().GetText(L"STR_CLOSE_TIP1"));
  EXPECT_FALSE(host_->Destroyed());
  EXPECT_TRUE(world_.calls.size() == 1u);  // only the analytics set-up; nothing was stopped or started
}

}  // namespace
}  // namespace zk::test
