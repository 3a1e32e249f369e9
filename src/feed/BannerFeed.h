// The carousel feed worker: fetches the feed and the banner pictures it names into the language
// folder, named "pr_1.png", "pr_2.png", ... in list order. A picture already there whose MD5 matches
// the feed's (letter case ignored) is kept, so a second run with an unchanged feed fetches only the
// feed text. A picture whose MD5 differs is deleted before it is fetched again; a downloaded picture
// is not checked until the next run.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

// What the worker reports to the window. The window owns both flags and outlives the worker.
struct BannerFeedTarget {
  std::wstring feedUrl;      // the feed address (the language manager's feed URL)
  std::wstring imageFolder;  // work folder + "language/" + language name + "/" (created when missing)
  // Set to the number of list elements when the feed's code is 1; left unchanged otherwise. Written
  // before imagesReady is set.
  std::atomic<int32_t>* bannerCount = nullptr;
  // Set to true (sequentially consistent exchange) when the worker ends, whatever happened.
  std::atomic<bool>* imagesReady = nullptr;
};

// GET `url` through CWinHttpRequest (TLS on 443, then plain HTTP on 80) and return the body; empty
// when the request fails. The status code is not examined.
std::string HttpGetString(const std::wstring& url);

// The worker. Runs on a thread of its own, started by the install session; blocks for the whole
// feed and picture transfers. Logs "get image start." and "get image finished." around its work and
// "download image failed, url[...], filePath[...]." for each picture that could not be fetched.
void DownloadBannerImages(const BannerFeedTarget& target);

// The path of picture number n (counted from 1) in `imageFolder`.
std::wstring BannerImagePath(const std::wstring& imageFolder, int n);
// True when `expected` names the same MD5 as `actual` (equal length, equal after lower-casing ASCII).
bool Md5Matches(const std::string& actual, const std::string& expected);
