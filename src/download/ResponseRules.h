// The download engine's rules for reading a server's answer: pure functions of the status and the
// header values, with no stream or state, so that they can be checked on any bytes a server sends.
//
// Numbers in Content-Length and Content-Range are plain decimal digits: no sign, no blanks, no
// suffix, and at most kMaxDownloadSize (1 TiB: a larger size would size the engine's books beyond
// any real installer, so the download fails instead); any other text counts as absent.
#pragma once

#include <cstdint>
#include <string>

#include "download/ResumeData.h"  // kMaxDownloadSize

// What the answer to the first "bytes=0-" request says.
struct FirstAnswer {
  bool ranges = false;    // a 206 that names the file's size: the file is fetched over ranges
  int64_t size = -1;      // the file's size, -1 when the answer names none
  bool tooLarge = false;  // the answer names a size above kMaxDownloadSize (ranges false, size -1)
};

// `statusText` is the status as sent ("206"); a header that is absent is passed as "".
// A 206 takes the total after "/" of Content-Range (a 206 whose total is "*" falls back to
// Content-Length); any other status takes Content-Length, or the total of Content-Range when that is
// missing. Ranges need a 206, a usable size and `singleConnectionOnly` false.
FirstAnswer ReadFirstAnswer(const std::string& statusText, const std::string& contentLength,
                            const std::string& contentRange, bool singleConnectionOnly);

// A ranged answer must carry exactly the bytes asked for: status 206 and Content-Range
// "bytes <start>-<last>/<fileSize>" with start <= last < fileSize. Anything else (a 200 with the
// whole file, another offset, a changed total) would be written at the wrong place.
bool RangeAnswerMatches(int status, const std::string& contentRange, int64_t start, int64_t fileSize);

// What a ranged answer that does not carry the bytes asked for means. kChanged: it names another
// file than the first answer did (other validators where both answers carry one, or another size:
// the total of a 206, the Content-Length of a 200), so asking again cannot help. kRefused: the same
// file, but the range was ignored (a 200 with the whole file, as proxies and gateways do) or
// answered with other bytes; asking again may well get the right ones.
enum class RangeAnswer { kFits, kRefused, kChanged };
struct AnswerHeaders {
  int status = 0;
  std::string contentRange, contentLength, etag, lastModified;
};
RangeAnswer JudgeRangeAnswer(const AnswerHeaders& answer, int64_t start, int64_t fileSize, const std::string& etag,
                             const std::string& lastModified);

// Parses `text` as a plain decimal number of at most kMaxDownloadSize. False for anything else.
bool ParseByteCount(const std::string& text, int64_t& out);
