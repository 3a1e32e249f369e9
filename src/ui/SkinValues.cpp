/*
 * Turns skin attribute text into ints, bools, sizes, rectangles and ARGB colours. Sizes and
 * rectangles split on commas and parse each field with ParseInt, and each parser writes its output
 * only after the whole text has passed.
 */
#include "ui/SkinValues.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace zk {
namespace ui {

namespace {

// Every field must parse, and ParseInt rejects empty text: "1,2," fails on the trailing empty
// field, and "1,2,3" with count 2 fails on the count.
bool SplitInts(const std::string& text, std::size_t count, std::vector<int>& out) {
  std::vector<int> values;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = text.find(',', start);
    int v = 0;
    if (!ParseInt(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start), v)) return false;
    values.push_back(v);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (values.size() != count) return false;
  out = std::move(values);
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool ParseInt(const std::string& text, int& out) {
  // Eleven characters fit a '-' and ten digits; the range check below then limits the value to
  // ±1000000000, so the result always fits an int.
  if (text.empty() || text.size() > 11) return false;
  std::size_t i = text[0] == '-' ? 1 : 0;
  if (i == text.size()) return false;
  for (std::size_t k = i; k < text.size(); ++k) {
    if (text[k] < '0' || text[k] > '9') return false;
  }
  errno = 0;
  long v = std::strtol(text.c_str(), nullptr, 10);
  if (errno != 0 || v > 1000000000L || v < -1000000000L) return false;
  out = static_cast<int>(v);
  return true;
}

bool ParseBool(const std::string& text, bool& out) {
  if (text == "true") {
    out = true;
    return true;
  }
  if (text == "false") {
    out = false;
    return true;
  }
  return false;
}

bool ParseSize(const std::string& text, Size& out) {
  std::vector<int> v;
  if (!SplitInts(text, 2, v)) return false;
  out = Size{v[0], v[1]};
  return true;
}

bool ParseRect(const std::string& text, Rect& out) {
  std::vector<int> v;
  if (!SplitInts(text, 4, v)) return false;
  out = Rect{v[0], v[1], v[2], v[3]};
  return true;
}

bool ParseColor(const std::string& text, Color& out) {
  if (text.size() != 7 && text.size() != 9) return false;
  if (text[0] != '#') return false;
  Color c = 0;
  for (std::size_t i = 1; i < text.size(); ++i) {
    int d = HexDigit(text[i]);
    if (d < 0) return false;
    // Each digit shifts in four bits, so "#RRGGBB" gives 0x00RRGGBB and "#AARRGGBB" keeps its own
    // alpha.
    c = (c << 4) | static_cast<Color>(d);
  }
  // Six digits get opaque alpha: "#102030" becomes 0xFF102030.
  if (text.size() == 7) c |= 0xFF000000u;
  out = c;
  return true;
}

}  // namespace ui
}  // namespace zk
