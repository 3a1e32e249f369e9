#include "download/ResponseRules.h"

namespace {

// Reads digits at `pos` up to a character that is not one; false when there are none or the number
// passes kMaxDownloadSize.
bool ReadNumber(const std::string& text, std::size_t& pos, int64_t& out) {
  std::size_t start = pos;
  int64_t v = 0;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
    v = v * 10 + (text[pos] - '0');
    if (v > kMaxDownloadSize) return false;
    ++pos;
  }
  if (pos == start) return false;
  out = v;
  return true;
}

// The digits of `text` are all there is and pass the bound; `tooLarge` tells a long number apart.
bool ParseWhole(const std::string& text, int64_t& out, bool& tooLarge) {
  std::size_t pos = 0;
  if (ReadNumber(text, pos, out)) return pos == text.size();
  // Digits only, but too many for the bound: an honest but refused size.
  tooLarge = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
  return false;
}

}  // namespace

bool ParseByteCount(const std::string& text, int64_t& out) {
  bool tooLarge = false;
  return ParseWhole(text, out, tooLarge);
}

FirstAnswer ReadFirstAnswer(const std::string& statusText, const std::string& contentLength,
                            const std::string& contentRange, bool singleConnectionOnly) {
  FirstAnswer a;
  // A 206 is a part of the file whatever the connections: its length is not the file's size.
  const bool partial = statusText == "206";
  bool ranges = partial && !singleConnectionOnly;
  std::size_t slash = contentRange.find('/');
  std::string total = slash == std::string::npos ? std::string() : contentRange.substr(slash + 1);
  std::string lengthText = contentLength;
  if (partial && slash != std::string::npos && total != "*") lengthText = total;
  if (lengthText.empty()) {
    lengthText = total;
    if (lengthText.empty()) ranges = false;
  }
  if (lengthText.empty()) {
    a.ranges = ranges;
    return a;
  }
  int64_t size = 0;
  if (!ParseWhole(lengthText, size, a.tooLarge)) return a;
  a.ranges = ranges;
  a.size = size;
  return a;
}

RangeAnswer JudgeRangeAnswer(const AnswerHeaders& answer, int64_t start, int64_t fileSize, const std::string& etag,
                             const std::string& lastModified) {
  if (RangeAnswerMatches(answer.status, answer.contentRange, start, fileSize)) return RangeAnswer::kFits;
  if ((!etag.empty() && !answer.etag.empty() && answer.etag != etag) ||
      (!lastModified.empty() && !answer.lastModified.empty() && answer.lastModified != lastModified))
    return RangeAnswer::kChanged;
  // The size the answer names: a 206's total, a 200's length. One that names none proves nothing.
  std::string named;
  if (answer.status == 206) {
    const std::size_t slash = answer.contentRange.find('/');
    if (answer.contentRange.compare(0, 6, "bytes ") == 0 && slash != std::string::npos)
      named = answer.contentRange.substr(slash + 1);
  } else if (answer.status == 200) {
    named = answer.contentLength;
  }
  int64_t size = 0;
  bool tooLarge = false;
  if (!named.empty() && named != "*" && (!ParseWhole(named, size, tooLarge) || size != fileSize))
    return RangeAnswer::kChanged;
  return RangeAnswer::kRefused;
}

bool RangeAnswerMatches(int status, const std::string& contentRange, int64_t start, int64_t fileSize) {
  if (status != 206) return false;
  static const std::string kUnit = "bytes ";
  if (contentRange.compare(0, kUnit.size(), kUnit) != 0) return false;
  std::size_t pos = kUnit.size();
  int64_t first = 0, last = 0, total = 0;
  if (!ReadNumber(contentRange, pos, first) || pos >= contentRange.size() || contentRange[pos++] != '-') return false;
  if (!ReadNumber(contentRange, pos, last) || pos >= contentRange.size() || contentRange[pos++] != '/') return false;
  if (!ReadNumber(contentRange, pos, total) || pos != contentRange.size()) return false;
  return first == start && total == fileSize && first <= last && last < total;
}
