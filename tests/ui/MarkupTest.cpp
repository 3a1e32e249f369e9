#include "ui/Markup.h"

#include <gtest/gtest.h>

namespace zk {
namespace ui {
namespace {

// Compact form of a run list: "text|colour|flags" per run, flags b,i,u,a.
std::string Describe(const std::vector<TextRun>& runs) {
  std::string out;
  for (const TextRun& r : runs) {
    char buf[16];
    snprintf(buf, sizeof buf, "%08X", r.color);
    out += "[" + r.text + "|" + (r.color ? std::string(buf) : std::string()) + "|";
    if (r.bold) out += "b";
    if (r.italic) out += "i";
    if (r.underline) out += "u";
    if (r.link) out += "a:" + r.href;
    out += "]";
  }
  return out;
}

TEST(MarkupTest, ParsesRunsAndKeepsBadTagsAsText) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"plain", "[plain||]"},
      {"", ""},
      {"I agree to {c #2663bf}the licence{/c}.", "[I agree to ||][the licence|FF2663BF|][.||]"},
      {"{c #80FF0000}half{/c}", "[half|80FF0000|]"},
      // nesting, and closing an outer tag closes the inner one too
      {"{b}x{c #000001}y{/c}z{/b}", "[x||b][y|FF000001|b][z||b]"},
      {"{b}x{i}y{/b}z", "[x||b][y||bi][z||]"},
      {"{a http://127.0.0.1/l}link{/a}", "[link||ua:http://127.0.0.1/l]"},
      {"{u}open to the end", "[open to the end||u]"},
      // malformed and unknown tags, stray closers and lone braces stay as they are
      {"{c red}x{/c}", "[{c red}x{/c}||]"},
      {"{q}x{/q}", "[{q}x{/q}||]"},
      {"x{/b}y", "[x{/b}y||]"},
      {"a{b", "[a{b||]"},
      {"{{c #FF0000}", "[{c #FF0000}||]"},
      {"{b x}y", "[{b x}y||]"},
      {"\xD9\x85{c #112233}\xD8\xB1{/c}", "[\xD9\x85||][\xD8\xB1|FF112233|]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Describe(ParseMarkup(c.in)), c.out) << c.in;
  }
  EXPECT_EQ(StripMarkup("I agree to {c #2663bf}the {b}licence{/b}{/c}{{"), "I agree to the licence{");
}

}  // namespace
}  // namespace ui
}  // namespace zk
