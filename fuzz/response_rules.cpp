// The engine's rules for a server's answer (status, Content-Length, Content-Range): every size they
// accept is within the bound, and a ranged answer is accepted only for the exact range asked.
#include <cstdlib>
#include <string>

#include "FuzzCheck.h"
#include "download/ResponseRules.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::vector<std::string> p = zk::fuzz::Split(data, size, 4);
  const std::string& status = p[0];
  const std::string& length = p[1];
  const std::string& range = p[2];
  for (bool single : {false, true}) {
    FirstAnswer a = ReadFirstAnswer(status, length, range, single);
    ZK_FUZZ_CHECK(a.size >= -1 && a.size <= kMaxDownloadSize);
    if (a.ranges) ZK_FUZZ_CHECK(status == "206" && !single && a.size >= 0);
    if (a.tooLarge) ZK_FUZZ_CHECK(!a.ranges && a.size == -1);
  }

  int64_t start = 0, total = 0;
  std::size_t slash = p[3].find('/');
  if (!ParseByteCount(p[3].substr(0, slash), start) ||
      !ParseByteCount(slash == std::string::npos ? "" : p[3].substr(slash + 1), total)) {
    start = 0;
    total = 100;
  }
  int code = status.size() == 3 ? std::atoi(status.c_str()) : 206;
  if (RangeAnswerMatches(code, range, start, total)) {
    // Accepted only as "bytes <start>-<last>/<total>" with plain numbers and start <= last < total.
    ZK_FUZZ_CHECK(code == 206 && range.compare(0, 6, "bytes ") == 0);
    std::size_t dash = range.find('-', 6);
    std::size_t cut = range.find('/', 6);
    ZK_FUZZ_CHECK(dash != std::string::npos && cut != std::string::npos && dash < cut);
    int64_t first = -1, last = -1, whole = -1;
    ZK_FUZZ_CHECK(ParseByteCount(range.substr(6, dash - 6), first) && first == start);
    ZK_FUZZ_CHECK(ParseByteCount(range.substr(dash + 1, cut - dash - 1), last));
    ZK_FUZZ_CHECK(ParseByteCount(range.substr(cut + 1), whole) && whole == total);
    ZK_FUZZ_CHECK(start <= last && last < total);
  }
  // An answer judged as fitting is exactly one the range check accepts; any answer gets a verdict.
  const RangeAnswer verdict = JudgeRangeAnswer({code, range, length, p[0], p[1]}, start, total, p[1], p[0]);
  ZK_FUZZ_CHECK((verdict == RangeAnswer::kFits) == RangeAnswerMatches(code, range, start, total));
  return 0;
}
