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

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Sets the ready flag on every path out of the worker.
class ReadyOnExit {
 public:
  explicit ReadyOnExit(std::atomic<bool>* flag) : flag_(flag) {}
  ~ReadyOnExit() {
    if (flag_) flag_->exchange(true, std::memory_order_seq_cst);
  }

 private:
  std::atomic<bool>* flag_;
};

}  // namespace

std::string HttpGetString(const std::wstring& url) {
  CWinHttpRequest request;
  if (!request.RequestUrl(url)) return std::string();
  return request.ReadAll();
}

std::wstring BannerImagePath(const std::wstring& imageFolder, int n) {
  std::wstring path = imageFolder;
  if (!path.empty() && path.back() != L'/') path += L'/';
  return path + L"pr_" + std::to_wstring(n) + L".png";
}

bool Md5Matches(const std::string& actual, const std::string& expected) {
  if (actual.empty() || actual.size() != expected.size()) return false;
  for (std::size_t i = 0; i < actual.size(); ++i) {
    if (LowerAscii(actual[i]) != LowerAscii(expected[i])) return false;
  }
  return true;
}

namespace {

// Steps of the worker between the two log lines; may throw on exhaustion of memory.
void FetchImages(const BannerFeedTarget& target) {
  std::string text = HttpGetString(target.feedUrl);
  ImageConfigResult result;
  std::vector<ImageInfo> images;
  ParseImageConfig(result, images, text);
  if (result.code == 1) {
    if (target.bannerCount) target.bannerCount->store(static_cast<int32_t>(images.size()));
    if (!images.empty() && !target.imageFolder.empty()) CreateFolderTree(target.imageFolder);
    int n = 0;
    for (const ImageInfo& image : images) {
      std::wstring path = BannerImagePath(target.imageFolder, ++n);
      if (FileExists(path)) {
        if (Md5Matches(GetFileMd5(path), image.md5)) continue;
        std::remove(zk::WideToUtf8(path).c_str());
      }
      std::wstring url = zk::Utf8ToWide(image.url);
      CWinHttpRequest request;
      if (!request.RequestUrl(url) || !request.ReadToFile(path)) {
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
