/*
 * Checks names and joins key paths onto a store root.
 */
#include "system/ValueStore.h"

namespace zk {

bool ValueStore::ValidName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos && name.find('\0') == std::string::npos;
}

std::string ValueStore::JoinKeyPath(const std::string& root, const std::string& keyPath, char separator) {
  if (root.empty() || keyPath.empty()) return std::string();
  std::string location = root;
  std::string part;
  // The loop runs one past the end with a virtual separator, so the last component is checked too:
  // "A\B" under "/r" gives "/r/A/B", while "A//B" or "A/" gives empty.
  for (std::size_t i = 0; i <= keyPath.size(); ++i) {
    char c = i < keyPath.size() ? keyPath[i] : '\\';
    if (c == '\\' || c == '/') {
      if (!ValidName(part)) return std::string();
      location += separator;
      location += part;
      part.clear();
    } else {
      part += c;
    }
  }
  return location;
}

}  // namespace zk
