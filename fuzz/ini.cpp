// The INI reader: any file gives sections and values within the profile functions' bounds; in
// narrow text without zero bytes, keys come trimmed of blanks and tabs (a zero byte splits a line
// the way the profile functions' zero-separated buffer does, on every system).
#include <map>

#include "FuzzCheck.h"
#include "MemFile.h"
#include "base/TextConvert.h"
#include "common/IniFile.h"

namespace {

bool Trimmed(const std::wstring& s) {
  return s.empty() || (s.front() != L' ' && s.front() != L'\t' && s.back() != L' ' && s.back() != L'\t');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  zk::fuzz::MemFile file(data, size);
  std::wstring path = zk::Utf8ToWide(file.Path());
  // The section asked for: the first "[name]" of the text when there is one.
  std::string text = zk::fuzz::Bytes(data, size);
  std::wstring section = L"Settings";
  std::size_t open = text.find('['), close = text.find(']', open == std::string::npos ? 0 : open);
  if (open != std::string::npos && close != std::string::npos) {
    section = zk::Utf8ToWide(text.substr(open + 1, close - open - 1));
  }
  std::map<std::wstring, std::wstring> values;
  ZK_FUZZ_CHECK(ReadIniSection(path, section, values));
  std::size_t chars = 0;
  const bool plain = text.find('\0') == std::string::npos;
  for (const auto& [key, value] : values) {
    if (plain) ZK_FUZZ_CHECK(Trimmed(key));
    chars += key.size() + value.size() + 2;
    std::wstring read = ReadIniValue(path, section, key);
    ZK_FUZZ_CHECK(read.size() < kIniValueChars);
  }
  ZK_FUZZ_CHECK(chars <= kIniSectionChars + 2);
  return 0;
}
