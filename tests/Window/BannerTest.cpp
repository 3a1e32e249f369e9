// The banner carousel: waiting for the feed, the dots, the rotation order and clicks on the dots.
#include "FrameFixture.h"

namespace zk::test {
namespace {

class BannerTest : public FrameTest {
 protected:
  // Opens the window, writes `files` pictures pr_1.png.. into the language folder, and runs the Install
  // click with a feed worker that reports `count`.
  void StartWithFeed(int count, int files) {
    world_.feedCount = count;
    // The download never ends, so the banner page stays.
    world_.downloads.push_back({{0, 0}, {3, 10}});
    Open();
    std::string folder = WideToUtf8(window_->WorkDir()) + "language/" + WideToUtf8(window_->Language().GetLanguageName());
    for (int n = 1; n <= files; ++n) std::ofstream(folder + "/pr_" + std::to_string(n) + ".png") << "picture";
    ChoosePath(installFolder_);
    Click("btn_install");
    ASSERT_TRUE(host_->HasTimer(kTimerFeedWait));
    EXPECT_EQ(host_->TimerPeriod(kTimerFeedWait), 1000u);
    host_->FireTimer(kTimerFeedWait);
  }

  // The picture numbers shown by the next `ticks` rotations.
  std::vector<int> Rotate(int ticks) {
    std::vector<int> shown;
    for (int i = 0; i < ticks; ++i) {
      host_->FireTimer(kTimerBannerRotate);
      shown.push_back(window_->BannerIndex());
    }
    return shown;
  }

  std::string Picture(int n) {
    return WideToUtf8(window_->WorkDir()) + "language/" + WideToUtf8(window_->Language().GetLanguageName()) +
           "/pr_" + std::to_string(n) + ".png";
  }

  int VisibleDots() {
    int n = 0;
    for (int i = 0; i < 10; ++i) {
      ui::Control* dot = C(("option_" + std::to_string(i)).c_str());
      if (dot && dot->IsShownInTree()) ++n;
    }
    return n;
  }
};

TEST_F(BannerTest, Sequences) {
  struct Case {
    const char* what;
    int count;
    int files;
    int first;                 // picture shown when the banner starts (0: the default picture stays)
    std::vector<int> rotation; // pictures of the next ticks
    int dots;
  } cases[] = {
      {"feed failed, old pictures", -1, 2, 1, {2, 1, 2}, 0},
      {"feed failed, no pictures", -1, 0, 0, {0, 0}, 0},
      {"empty feed", 0, 2, 0, {0, 0}, 0},
      {"one picture", 1, 1, 1, {1, 1}, 0},
      {"three pictures", 3, 3, 1, {2, 3, 1, 2}, 3},
      {"twelve pictures, ten dots", 12, 12, 1, {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 1}, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    world_ = World();
    StartWithFeed(c.count, c.files);
    EXPECT_FALSE(host_->HasTimer(kTimerFeedWait));
    ASSERT_TRUE(host_->HasTimer(kTimerBannerRotate));
    EXPECT_EQ(host_->TimerPeriod(kTimerBannerRotate), 4000u);
    EXPECT_EQ(window_->BannerIndex(), c.first);
    if (c.first > 0) {
      EXPECT_EQ(C("banner")->BkImage(), Picture(c.first));
    }
    EXPECT_EQ(Rotate(static_cast<int>(c.rotation.size())), c.rotation);
    EXPECT_EQ(VisibleDots(), c.dots);
    EXPECT_EQ(C("buttonLayout")->IsVisible(), c.dots > 0);
    host_.reset();
    window_.reset();
  }
}

TEST_F(BannerTest, DotsSelectAndClicksRestartTheRotation) {
  StartWithFeed(3, 3);
  EXPECT_TRUE(C("option_0")->IsSelected());
  EXPECT_EQ(C("option_2")->GetCustomAttribute("imageIndex"), "3");
  // A click on the dot on screen changes nothing.
  Click("option_0");
  EXPECT_EQ(window_->BannerIndex(), 1);
  // Another dot: its picture at once, the rotation goes on from there.
  Click("option_2");
  EXPECT_EQ(window_->BannerIndex(), 3);
  EXPECT_TRUE(C("option_2")->IsSelected());
  EXPECT_FALSE(C("option_0")->IsSelected());
  EXPECT_TRUE(host_->HasTimer(kTimerBannerRotate));
  EXPECT_EQ(Rotate(1), std::vector<int>{1});
}

TEST_F(BannerTest, MissingListedPictureIsReachedOnlyThroughItsDot) {
  StartWithFeed(3, 3);
  std::remove(Picture(2).c_str());
  EXPECT_EQ(Rotate(3), (std::vector<int>{1, 1, 1}));
  Click("option_2");
  EXPECT_EQ(window_->BannerIndex(), 3);
}

}  // namespace
}  // namespace zk::test
