/*
 * Looks up attributes by name and scans raw document bytes for the first "&" that is not one of
 * XML's five predefined references or a numeric character reference, skipping comments and CDATA
 * sections, where "&" is literal.
 */
#include "ui/XmlTree.h"

namespace zk {
namespace ui {

// A linear scan in document order; if a name appears twice, the first match wins.
const std::string* XmlNode::Attribute(const std::string& attr) const {
  for (const auto& a : attributes) {
    if (a.name == attr) return &a.value;
  }
  return nullptr;
}

std::size_t UndefinedReference(const std::string& b) {
  std::size_t i = 0;
  while ((i = b.find_first_of("&<", i)) != std::string::npos) {
    if (b[i] == '<') {
      // Both terminators are three characters long, which is why the scan resumes at close + 3;
      // any other "<" is stepped over.
      const char* end = b.compare(i, 4, "<!--") == 0 ? "-->" : b.compare(i, 9, "<![CDATA[") == 0 ? "]]>" : nullptr;
      if (!end) {
        ++i;
        continue;
      }
      std::size_t close = b.find(end, i);
      if (close == std::string::npos) return std::string::npos;  // the parser reports the open section
      i = close + 3;
      continue;
    }
    std::size_t semi = b.find(';', i);
    // An "&" with no ";" after it, or more than 12 bytes from "&" to ";", is reported at the "&".
    // For example, "&#x41;" gives the name "#x41" and the hex digits "41", so it is accepted.
    if (semi == std::string::npos || semi - i > 12) return i;
    const std::string name = b.substr(i + 1, semi - i - 1);
    bool ok = name == "lt" || name == "gt" || name == "amp" || name == "apos" || name == "quot";
    if (!ok && name.size() >= 2 && name[0] == '#') {
      const bool hex = name[1] == 'x';
      const std::string digits = name.substr(hex ? 2 : 1);
      ok = !digits.empty() &&
           digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") == std::string::npos;
    }
    if (!ok) return i;
    i = semi + 1;
  }
  return std::string::npos;
}

}  // namespace ui
}  // namespace zk
