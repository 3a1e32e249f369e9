// The skin's attribute value parsers and its text markup: any text parses or is refused, a parsed
// number reads back the same, and the markup's runs hold exactly the text StripMarkup gives.
#include "FuzzCheck.h"
#include "ui/Markup.h"
#include "ui/SkinValues.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::string text = zk::fuzz::Bytes(data, size);
  int n = 0;
  if (zk::ui::ParseInt(text, n)) {
    int again = 0;
    ZK_FUZZ_CHECK(zk::ui::ParseInt(std::to_string(n), again) && again == n);
  }
  bool b = false;
  if (zk::ui::ParseBool(text, b)) ZK_FUZZ_CHECK(text == (b ? "true" : "false"));
  zk::ui::Size s;
  zk::ui::ParseSize(text, s);
  zk::ui::Rect r;
  zk::ui::ParseRect(text, r);
  zk::ui::Color c = 0;
  if (zk::ui::ParseColor(text, c) && text.size() == 7) ZK_FUZZ_CHECK((c >> 24) == 0xFF);

  std::vector<zk::ui::TextRun> runs = zk::ui::ParseMarkup(text);
  std::string joined;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    ZK_FUZZ_CHECK(!runs[i].text.empty());
    if (i > 0) ZK_FUZZ_CHECK(!runs[i].SameStyle(runs[i - 1]));
    joined += runs[i].text;
  }
  ZK_FUZZ_CHECK(joined == zk::ui::StripMarkup(text));
  ZK_FUZZ_CHECK(joined.size() <= text.size());
  return 0;
}
