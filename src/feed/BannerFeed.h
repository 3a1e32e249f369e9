// The carousel feed worker: fetches the feed and the banner pictures it names into the language
// folder, named "pr_1.png", "pr_2.png", ... in list order (the name is kept whatever the picture's
// format: a PNG or a JPEG file, told apart by its bytes when it is decoded). Everything it reads comes from a server
// and is bounded: the feed text by ImageConfig's limits (kMaxFeedBytes, kMaxFeedDepth, at most
// kMaxFeedImages pictures), each picture by kMaxPictureBytes and a 200 answer; a picture that passes
// a bound is not kept, and each refusal is logged. A picture already there whose MD5 matches
// the feed's (letter case ignored) is kept, so a second run with an unchanged feed fetches only the
// feed text. A picture whose MD5 differs is deleted before it is fetched again; a downloaded picture's
// MD5 is not checked until the next run.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "feed/ImageConfig.h"

// The largest banner picture file accepted.
constexpr std::uint64_t kMaxPictureBytes = 2u << 20;

// What the worker reports to the window. The window owns both flags and outlives the worker.
struct BannerFeedTarget {
  std::wstring feedUrl;      // the feed address (the language manager's feed URL)
  std::wstring imageFolder;  // work folder + "language/" + language name + "/" (created when missing)
  // Set to the number of list elements taken (at most kMaxFeedImages) when the feed's code is 1; left
  // unchanged otherwise. Written before imagesReady is set.
  std::atomic<int32_t>* bannerCount = nullptr;
  // Set to true (sequentially consistent exchange) when the worker ends, whatever happened.
  std::atomic<bool>* imagesReady = nullptr;
  // Optional: called on the worker's thread for every picture file present once it is fetched or
  // kept (the window decodes it there, so that it never decodes a banner itself). False, with a
  // reason, deletes the file and logs it.
  std::function<bool(const std::wstring& path, std::string* why)> checkPicture;
};

// GET `url` through CWinHttpRequest (TLS on 443, then plain HTTP on 80) and return the body; empty
// when the request fails or the body is longer than `maxBytes` (logged). The status code is not
// examined.
std::string HttpGetString(const std::wstring& url, std::size_t maxBytes = kMaxFeedBytes);

// The worker. Runs on a thread of its own, started by the install session; blocks for the whole
// feed and picture transfers. Logs "get image start." and "get image finished." around its work and
// "download image failed, url[...], filePath[...]." for each picture that could not be fetched
// (after a line saying why, when a bound refused it).
void DownloadBannerImages(const BannerFeedTarget& target);

// The path of picture number n (counted from 1) in `imageFolder`.
std::wstring BannerImagePath(const std::wstring& imageFolder, int n);
// True when `expected` names the same MD5 as `actual` (equal length, equal after lower-casing ASCII).
bool Md5Matches(const std::string& actual, const std::string& expected);
