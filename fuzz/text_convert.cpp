// The text conversions: strict conversions round trip; the lenient ones never fail and give valid
// text; UTF-16LE read and written back is unchanged for valid text.
#include "FuzzCheck.h"
#include "base/TextConvert.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::string bytes = zk::fuzz::Bytes(data, size);
  std::wstring wide;
  if (zk::TryUtf8ToWide(bytes, wide)) {
    std::string back;
    ZK_FUZZ_CHECK(zk::TryWideToUtf8(wide, back) && back == bytes);
    ZK_FUZZ_CHECK(zk::Utf8ToWide(bytes) == wide);
  }
  std::wstring lenient = zk::Utf8ToWide(bytes);
  std::string narrow;
  ZK_FUZZ_CHECK(zk::TryWideToUtf8(lenient, narrow));
  std::wstring again;
  ZK_FUZZ_CHECK(zk::TryUtf8ToWide(narrow, again) && again == lenient);

  std::wstring fromUtf16 = zk::Utf16LeToWide(data, size);
  ZK_FUZZ_CHECK(zk::TryWideToUtf8(fromUtf16, narrow));
  ZK_FUZZ_CHECK(zk::Utf16LeToWide(zk::WideToUtf16Le(fromUtf16).data(), zk::WideToUtf16Le(fromUtf16).size()) ==
                fromUtf16 || (!fromUtf16.empty() && fromUtf16[0] == 0xFEFF));

  // Wide text made of the raw bytes as 32-bit units: invalid code points become U+FFFD.
  std::wstring units;
  for (std::size_t i = 0; i + 4 <= size; i += 4) {
    std::uint32_t u = data[i] | data[i + 1] << 8 | data[i + 2] << 16 | static_cast<std::uint32_t>(data[i + 3]) << 24;
    units.push_back(static_cast<wchar_t>(u));
  }
  std::string fromUnits = zk::WideToUtf8(units);
  ZK_FUZZ_CHECK(zk::TryUtf8ToWide(fromUnits, again));
  return 0;
}
