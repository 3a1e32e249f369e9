/*
 * ParseMarkup scans the text once, gathering plain characters in a pending string. At each tag it
 * flushes that string as a run in the current style through Append, which merges it with an
 * equal-styled previous run. An opening tag pushes the style in force onto a stack and applies its
 * effect to a copy made by ParseTag. A closing tag restores the style saved by its matching
 * opening tag. Unparsable tags fall back to literal text, and StripMarkup joins the parsed runs'
 * texts.
 */
#include "ui/Markup.h"

#include "ui/SkinValues.h"

namespace zk {
namespace ui {

namespace {

// Only used to match a closing tag with its opening tag; the style itself is restored whole from
// the stack.
enum class Tag { kColor, kBold, kItalic, kUnderline, kLink };

struct Open {
  Tag tag;
  TextRun style;  // the style in force before the tag opened
};

// Empty text is dropped, so "{b}{/b}" yields no run; a run equal in style to the last one is
// merged into it.
void Append(std::vector<TextRun>& runs, const TextRun& style, const std::string& text) {
  if (text.empty()) return;
  if (!runs.empty() && runs.back().SameStyle(style)) {
    runs.back().text += text;
    return;
  }
  TextRun r = style;
  r.text = text;
  runs.push_back(std::move(r));
}

// Parses the inside of "{...}" into an opening tag (applied to `style`) or a closing tag.
bool ParseTag(const std::string& body, TextRun& style, bool& closing, Tag& tag) {
  // The name ends at the first space and everything after it is the argument, so "c #FF0000" gives
  // name "c" and argument "#FF0000"; an empty body matches no name and fails.
  closing = !body.empty() && body[0] == '/';
  std::string name = closing ? body.substr(1) : body;
  std::string arg;
  std::size_t space = name.find(' ');
  if (space != std::string::npos) {
    arg = name.substr(space + 1);
    name = name.substr(0, space);
  }
  // A closing tag takes no argument: "{/c x}" is refused and stays as text.
  if (closing && !arg.empty()) return false;
  if (name == "c") {
    tag = Tag::kColor;
    if (closing) return true;
    Color c = 0;
    if (!ParseColor(arg, c)) return false;
    style.color = c;
    return true;
  }
  // "{a}" without an argument gives an underlined link with an empty href.
  if (name == "a") {
    tag = Tag::kLink;
    if (closing) return true;
    style.link = true;
    style.underline = true;
    style.href = arg;
    return true;
  }
  // Bold, italic and underline take no argument; "{b x}" is refused.
  if (!arg.empty()) return false;
  if (name == "b") {
    tag = Tag::kBold;
    style.bold = true;
  } else if (name == "i") {
    tag = Tag::kItalic;
    style.italic = true;
  } else if (name == "u") {
    tag = Tag::kUnderline;
    style.underline = true;
  } else {
    return false;
  }
  return true;
}

}  // namespace

std::vector<TextRun> ParseMarkup(const std::string& text) {
  std::vector<TextRun> runs;
  std::vector<Open> stack;
  TextRun style;
  std::string pending;
  std::size_t i = 0;
  while (i < text.size()) {
    char ch = text[i];
    if (ch != '{') {
      pending += ch;
      ++i;
      continue;
    }
    // Only "{" has an escape; a lone "}" outside a tag is copied as plain text.
    if (i + 1 < text.size() && text[i + 1] == '{') {
      pending += '{';
      i += 2;
      continue;
    }
    std::size_t end = text.find('}', i + 1);
    // An unclosed "{" keeps the rest of the text literally and ends the scan.
    if (end == std::string::npos) {
      pending += text.substr(i);
      break;
    }
    std::string body = text.substr(i + 1, end - i - 1);
    TextRun next = style;
    bool closing = false;
    // Set only because ParseTag can return false before assigning it.
    Tag tag = Tag::kBold;
    bool ok = ParseTag(body, next, closing, tag);
    // The search runs from the innermost tag outwards. In "{b}{i}x{/b}y" the {/b} finds b at the
    // bottom, restores the style before it and drops the open {i} too, so "y" is plain.
    if (ok && closing) {
      // Close the innermost matching tag (and anything opened inside it).
      std::size_t k = stack.size();
      while (k > 0 && stack[k - 1].tag != tag) --k;
      if (k == 0) {
        ok = false;
      } else {
        Append(runs, style, pending);
        pending.clear();
        style = stack[k - 1].style;
        stack.resize(k - 1);
      }
    } else if (ok) {
      Append(runs, style, pending);
      pending.clear();
      // The saved style is the one before this tag, so closing it undoes exactly this tag and
      // anything nested inside.
      stack.push_back(Open{tag, style});
      style = next;
    }
    // A refused tag, braces included, becomes text in the current style.
    if (!ok) pending += text.substr(i, end - i + 1);
    i = end + 1;
  }
  // Tags still open just leave their style on this last flush.
  Append(runs, style, pending);
  return runs;
}

std::string StripMarkup(const std::string& text) {
  std::string out;
  for (const TextRun& r : ParseMarkup(text)) out += r.text;
  return out;
}

}  // namespace ui
}  // namespace zk
