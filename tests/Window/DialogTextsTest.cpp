// The dialogs speak the window's language: the buttons of the message boxes and of the folder
// chooser come from the configuration package's texts of the language chosen from the locale, and
// a right-to-left language mirrors the folder chooser as well.
#include <cstdlib>
#include <optional>

#include "FrameFixture.h"

namespace zk::test {
namespace {

class DialogTextsTest : public FrameTest {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("LC_ALL")) savedLocale_ = old;
    FrameTest::SetUp();
  }
  void TearDown() override {
    FrameTest::TearDown();
    if (savedLocale_)
      ::setenv("LC_ALL", savedLocale_->c_str(), 1);
    else
      ::unsetenv("LC_ALL");
  }
  std::optional<std::string> savedLocale_;
};

TEST_F(DialogTextsTest, ButtonsInTheWindowsLanguage) {
  struct Case {
    const char* locale;
    const char* yes;
    const char* cancel;
    const char* retry;
    const char* select;
    bool rtl;
  } const cases[] = {
      {"en_US.UTF-8", "_Yes", "_Cancel", "_Retry", "_Select", false},
      {"de_DE.UTF-8", "_Ja", "_Abbrechen", "_Wiederholen", "_Auswählen", false},
      {"ja_JP.UTF-8", "はい(_Y)", "キャンセル(_C)", "再試行(_R)", "選択(_S)", false},
      {"zh_TW.UTF-8", "是(_Y)", "取消(_C)", "重試(_R)", "選取(_S)", false},
      {"ar_SA.UTF-8", "نعم", "إلغاء", "إعادة المحاولة", "تحديد", true},
  };
  for (const Case& c : cases) {
    ::setenv("LC_ALL", c.locale, 1);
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
