#include "common/ClientId.h"

#include <cstdio>

#include "base/TextConvert.h"
#include "system/Digest.h"
#include "system/ValueStore.h"

namespace zk {

std::string FormatClientId(const std::array<std::uint8_t, 16>& g) {
  std::uint32_t data1 = g[0] | (g[1] << 8) | (g[2] << 16) | (static_cast<std::uint32_t>(g[3]) << 24);
  unsigned data2 = g[4] | (g[5] << 8);
  unsigned data3 = g[6] | (g[7] << 8);
  char text[64] = {};
  std::snprintf(text, sizeof(text), "%08X-%04X-%04x-%02X%02X-%02X%02X%02X%02X%02X%02X", data1, data2, data3, g[8],
                g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
  return text;
}

std::string NewClientId() {
  std::array<std::uint8_t, 16> g{};
  if (!RandomBytes(g.data(), g.size())) return std::string();
  // Version 4 in the top nibble of the third field, the RFC 4122 variant in the first of the eight bytes.
  g[7] = static_cast<std::uint8_t>((g[7] & 0x0F) | 0x40);
  g[8] = static_cast<std::uint8_t>((g[8] & 0x3F) | 0x80);
  return FormatClientId(g);
}

bool IsValidClientId(const std::string& text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::wstring ReadOrCreateClientId(const ValueStore& store) {
  if (store.CreateKey(kClientIdParentKey) == ValueStore::KeyDisposition::kFailed) return std::wstring();
  ValueStore::KeyDisposition key = store.CreateKey(kClientIdKey);
  if (key == ValueStore::KeyDisposition::kFailed) return std::wstring();
  if (key == ValueStore::KeyDisposition::kOpenedExisting) {
    if (!store.KeyExists(kClientIdKey)) return std::wstring();
    std::string stored;
    if (store.ReadString(kClientIdKey, kClientIdValueName, stored) && IsValidClientId(stored)) {
      return Utf8ToWide(stored);
    }
  }
  std::string id = NewClientId();
  if (id.empty()) return std::wstring();
  // As with the registry, the outcome of the write does not change the id of this run.
  store.WriteString(kClientIdKey, kClientIdValueName, id);
  return Utf8ToWide(id);
}

}  // namespace zk
