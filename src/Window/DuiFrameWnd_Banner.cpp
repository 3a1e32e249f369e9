// The banner carousel of the download page: waiting for the feed worker, the dots, the rotation and
// clicks on the dots. Window thread only.
#include <cstdlib>
#include <string>

#include "base/TextConvert.h"
#include "feed/BannerFeed.h"
#include "system/SystemInfo.h"
#include "Window/DuiFrameWnd.h"

using zk::ui::Control;
using zk::ui::ControlKind;

namespace {

// The rotation period in milliseconds: while the rotate timer runs, each tick calls
// ShowNextBanner, so every image stays up for 4 seconds unless a dot click restarts the timer.
constexpr unsigned kRotatePeriodMs = 4000;
// Upper bound on the dots scanned in "buttonLayout"; the loop ends earlier at the first missing
// "option_i", so a skin with 5 dots is scanned 5 times.
constexpr int kMaxDots = 20;

}  // namespace

std::wstring CDuiFrameWnd::LanguageFolder() const {
  return m_strWorkDir + L"language/" + m_language->GetLanguageName() + L"/";
}

std::wstring CDuiFrameWnd::BannerImageFile(int n) const { return BannerImagePath(LanguageFolder(), n); }

// Image numbers start at 1 while dot names start at 0, so image n selects "option_{n-1}". Returns
// false without touching the index when there is no banner control, when n exceeds a known count,
// or when the image file is missing; a count of -1 (no session) leaves only the file check.
bool CDuiFrameWnd::ShowBannerImage(int n) {
  Control* banner = FindControl("banner");
  if (!banner) return false;
  int count = m_session ? m_session->BannerCount() : -1;
  if (count != -1 && count < n) return false;
  std::wstring file = BannerImageFile(n);
  if (!FileExists(file)) return false;
  Control* dot = FindSubControl(Root(), "option_" + std::to_string(n - 1), ControlKind::kOption);
  if (dot && dot->IsVisible()) dot->Selected(true, false);
  m_nBannerIndex = n;
  banner->SetBkImage(zk::WideToUtf8(file));
  return true;
}

void CDuiFrameWnd::StartBanner() {
  // Called on each feed-wait tick; it returns until the feed worker reports the images ready, and
  // only then stops that timer.
  if (!m_session || !m_session->ImagesReady()) return;
  StopTimer(kTimerFeedWait);
  int count = m_session ? m_session->BannerCount() : -1;
  Control* dots = FindControl("buttonLayout");
  if (count > 1 && dots) {
    dots->SetVisible(true);
    for (int i = 0; i < kMaxDots; ++i) {
      Control* dot = FindSubControl(dots, "option_" + std::to_string(i), ControlKind::kOption);
      if (!dot) break;
      // Dots past the count are hidden: with 3 images, option_0 to option_2 show and the rest
      // hide.
      dot->SetVisible(i < count);
      // The 1-based number is what OnBannerDotClick reads back, and the attribute is also how
      // OnClick tells a dot from other senders; a value already given by the skin is kept.
      if (!dot->HasCustomAttribute("imageIndex")) dot->SetCustomAttribute("imageIndex", std::to_string(i + 1));
    }
  }
  // Continues after the last image shown (0 on the first start, so image 1), falling back to image
  // 1 when the next one is missing.
  if (!ShowBannerImage(m_nBannerIndex + 1)) ShowBannerImage(1);
  StartTimer(kTimerBannerRotate, kRotatePeriodMs);
}

void CDuiFrameWnd::ShowNextBanner() {
  // Wraps around: with 3 images and index 3, image 4 fails and image 1 is shown.
  if (!ShowBannerImage(m_nBannerIndex + 1)) ShowBannerImage(1);
}

void CDuiFrameWnd::OnBannerDotClick(Control* dot) {
  int n = std::atoi(dot->GetCustomAttribute("imageIndex").c_str());
  // A click on the dot already shown leaves the rotation untouched.
  if (n == m_nBannerIndex) return;
  // The timer is restarted so the chosen image gets a full period before the next rotation.
  StopTimer(kTimerBannerRotate);
  ShowBannerImage(n);
  StartTimer(kTimerBannerRotate, kRotatePeriodMs);
}
