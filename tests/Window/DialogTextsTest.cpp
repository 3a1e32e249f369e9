// The dialogs speak the window's language: the buttons of the message boxes and of the folder
// chooser come from the configuration package's texts of the user's interface language, and
// a right-to-left language mirrors the folder chooser as well.
#include "FrameFixture.h"

namespace zk::test {
namespace {

using DialogTextsTest = FrameTest;

TEST_F(DialogTextsTest, ButtonsInTheWindowsLanguage) {
  struct Case {
    const char* locale;
    const wchar_t* windowsId;
    const char* yes;
    const char* cancel;
    const char* retry;
    const char* select;
    bool rtl;
  } const cases[] = {
      {"en_US.UTF-8", L"1033", "_Yes", "_Cancel", "_Retry", "_Select", false},
      {"de_DE.UTF-8", L"1031", "_Ja", "_Abbrechen", "_Wiederholen", "_Auswählen", false},
      {"ja_JP.UTF-8", L"1041", "はい(_Y)", "キャンセル(_C)", "再試行(_R)", "選択(_S)", false},
      {"zh_TW.UTF-8", L"1028", "是(_Y)", "取消(_C)", "重試(_R)", "選取(_S)", false},
      {"ar_SA.UTF-8", L"1025", "نعم", "إلغاء", "إعادة المحاولة", "تحديد", true},
  };
  for (const Case& c : cases) {
    UseUiLanguage(c.locale, c.windowsId);
    host_.reset();  // the host goes before its window
    window_.reset();
    Open();
    const ui::DialogTexts& t = host_->GetDialogTexts();
    EXPECT_EQ(t.yes, c.yes) << c.locale;
    EXPECT_EQ(t.cancel, c.cancel) << c.locale;
    EXPECT_EQ(t.retry, c.retry) << c.locale;
    EXPECT_EQ(t.select, c.select) << c.locale;
    EXPECT_EQ(t.rtl, c.rtl) << c.locale;
    for (const std::string* s : {&t.ok, &t.no, &t.abort, &t.ignore}) EXPECT_FALSE(s->empty()) << c.locale;
  }
}

}  // namespace
}  // namespace zk::test
