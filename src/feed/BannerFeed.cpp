/*
 * Fetches the banner feed, parses its picture list and keeps one local PNG per listed picture,
 * numbered by its place in the list. A local file whose MD5 matches the feed is kept; otherwise it
 * is deleted and downloaded again. Each kept or fetched picture goes through the target's optional
 * checker, which deletes the ones it rejects. DownloadBannerImages sets the target's ready flag
 * however the work ends, even after an exception. The banner count is stored before any picture is
 * fetched.
 */
#include "feed/BannerFeed.h"

#include <cstdio>
#include <cwchar>
#include <exception>
#include <vector>

#include "base/FileUtil.h"
#include "base/TextConvert.h"
#include "feed/ImageConfig.h"
#include "log/Log.h"
#include "system/SystemInfo.h"
#include "tool/BaseRequest.h"

namespace {

// Only A to Z change, so the comparison never depends on the locale.
char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Sets the ready flag on every path out of the worker.
class ReadyOnExit {
 public:
  explicit ReadyOnExit(std::atomic<bool>* flag) : flag_(flag) {}
  // A null flag is accepted. The seq_cst exchange makes the worker's earlier writes, such as the
  // banner count, visible to a thread that sees the flag true.
  ~ReadyOnExit() {
    if (flag_) flag_->exchange(true, std::memory_order_seq_cst);
  }

 private:
  std::atomic<bool>* flag_;
};

}  // namespace

// Returns an empty string when the request cannot be made. An over-long body is only logged, and
// whatever ReadAll returned is passed on.
std::string HttpGetString(const std::wstring& url, std::size_t maxBytes) {
  CWinHttpRequest request;
  if (!request.RequestUrl(url)) return std::string();
  bool tooLarge = false;
  std::string body = request.ReadAll(maxBytes, &tooLarge);
  if (tooLarge) LOG_INFO_W(L"feed %ls is longer than %zu bytes: ignored.", url.c_str(), maxBytes);
  return body;
}

// Example: folder "img" and n 3 give "img/pr_3.png"; an empty folder gives "pr_3.png".
std::wstring BannerImagePath(const std::wstring& imageFolder, int n) {
  std::wstring path = imageFolder;
  if (!path.empty() && path.back() != L'/') path += L'/';
  return path + L"pr_" + std::to_wstring(n) + L".png";
}

// The comparison ignores ASCII case. An empty actual hash never matches, so an empty expected
// value cannot make an unreadable file count as current.
bool Md5Matches(const std::string& actual, const std::string& expected) {
  if (actual.empty() || actual.size() != expected.size()) return false;
  for (std::size_t i = 0; i < actual.size(); ++i) {
    if (LowerAscii(actual[i]) != LowerAscii(expected[i])) return false;
  }
  return true;
}

namespace {

// Fetches one picture into `path`: only a 200 answer of at most kMaxPictureBytes is kept.
bool FetchPicture(const std::wstring& url, const std::wstring& path) {
  CWinHttpRequest request;
  if (!request.RequestUrl(url)) return false;
  long status = request.StatusCode();
  if (status != 200) {
    LOG_INFO_W(L"picture %ls answered status %ld: not kept.", url.c_str(), status);
    return false;
  }
  bool tooLarge = false;
  // On failure the caller deletes whatever partial file is left.
  if (request.ReadToFile(path, kMaxPictureBytes, &tooLarge)) return true;
  if (tooLarge) {
    LOG_INFO_W(L"picture %ls is larger than %llu bytes: not kept.", url.c_str(),
               static_cast<unsigned long long>(kMaxPictureBytes));
  }
  return false;
}

void CheckPicture(const BannerFeedTarget& target, const std::wstring& path) {
  if (!target.checkPicture) return;
  std::string why;
  if (target.checkPicture(path, &why)) return;
  LOG_INFO_W(L"picture %ls unusable (%ls): deleted.", path.c_str(), zk::Utf8ToWide(why).c_str());
  std::remove(zk::WideToUtf8(path).c_str());
}

// Steps of the worker between the two log lines; may throw on exhaustion of memory.
void FetchImages(const BannerFeedTarget& target) {
  std::string text = HttpGetString(target.feedUrl, kMaxFeedBytes);
  ImageConfigResult result;
  std::vector<ImageInfo> images;
  std::string why;
  std::size_t dropped = 0;
  // An empty body is not logged as a refusal. What happens next depends on result.code, not on
  // this return value.
  if (!ParseImageConfig(result, images, text, &why, &dropped) && !text.empty()) {
    LOG_INFO_W(L"feed refused: %ls.", zk::Utf8ToWide(why).c_str());
  }
  if (dropped) LOG_INFO("feed lists %zu pictures more than the %zu shown: dropped.", dropped, kMaxFeedImages);
  // Only code 1 touches the pictures; any other code leaves the folder as it is.
  if (result.code == 1) {
    if (target.bannerCount) target.bannerCount->store(static_cast<int32_t>(images.size()));
    if (!images.empty() && !target.imageFolder.empty()) CreateFolderTree(target.imageFolder);
    int n = 0;
    for (const ImageInfo& image : images) {
      std::wstring path = BannerImagePath(target.imageFolder, ++n);
      if (FileExists(path) && Md5Matches(GetFileMd5(path), image.md5)) {
        CheckPicture(target, path);
        continue;
      }
      // The stale file is removed first, so a failed fetch leaves no old picture under this
      // number.
      std::remove(zk::WideToUtf8(path).c_str());
      std::wstring url = zk::Utf8ToWide(image.url);
      if (FetchPicture(url, path)) {
        CheckPicture(target, path);
      } else {
        std::remove(zk::WideToUtf8(path).c_str());
        LOG_INFO_W(L"download image failed, url[%ls], filePath[%ls].", url.c_str(), path.c_str());
      }
    }
  }
}

}  // namespace

void DownloadBannerImages(const BannerFeedTarget& target) {
  LOG_INFO_W(L"get image start.");
  {
    ReadyOnExit ready(target.imagesReady);
    try {
      FetchImages(target);
    } catch (const std::exception& e) {
      // Out of memory or a failing file system call; the window still gets the flag.
      LOG_INFO_W(L"get image error: %ls", zk::Utf8ToWide(e.what()).c_str());
    }
  }
  LOG_INFO_W(L"get image finished.");
}
