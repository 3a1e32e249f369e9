// The inline markup of skin texts: {c #RRGGBB}..{/c}, {b}, {i}, {u}, {a}/{a URL}, and "{{" for a
// literal "{". Tags nest; a tag that is malformed or unknown, or a closing tag without its opening
// tag, is kept as plain text; a tag left open lasts to the end of the text.
#pragma once

#include <string>
#include <vector>

#include "ui/Geometry.h"

namespace zk {
namespace ui {

struct TextRun {
  std::string text;      // UTF-8
  Color color = 0;       // 0: the control's text colour
  bool bold = false;
  bool italic = false;
  bool underline = false;
  bool link = false;
  std::string href;      // the URL of {a URL}, empty otherwise

  bool SameStyle(const TextRun& o) const {
    return color == o.color && bold == o.bold && italic == o.italic && underline == o.underline &&
           link == o.link && href == o.href;
  }
};

// Splits `text` into runs of equal style; neighbouring runs of equal style are merged and empty runs
// are dropped. Never fails.
std::vector<TextRun> ParseMarkup(const std::string& text);

// The text without its markup.
std::string StripMarkup(const std::string& text);

}  // namespace ui
}  // namespace zk
