// The machine's analytics client id: a GUID in text form created once and kept in the value store
// under the maker's key, shared by every run of this program and by the maker's other programs.
//
// Contract with those programs: key "SOFTWARE\WOW6432Node\Zorkan\ZorkanDown", value "GUID", text of
// the form "%08X-%04X-%04x-%02X%02X-%02X%02X%02X%02X%02X%02X" (the third group in lower case). A stored
// text is kept when it is one or more ASCII letters, digits and hyphens, whatever its length.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace zk {
class ValueStore;

inline constexpr const char* kClientIdKey = "SOFTWARE\\WOW6432Node\\Zorkan\\ZorkanDown";
inline constexpr const char* kClientIdParentKey = "SOFTWARE\\WOW6432Node\\Zorkan";
inline constexpr const char* kClientIdValueName = "GUID";

// The id text of 16 GUID bytes laid out as a Windows GUID in memory: a little-endian 32-bit field,
// two little-endian 16-bit fields and eight bytes. 36 characters.
std::string FormatClientId(const std::array<std::uint8_t, 16>& guid);
// A fresh random (version 4) GUID formatted as above; empty when no random bytes are available.
std::string NewClientId();
// True when the whole text is one or more of [a-zA-Z0-9-].
bool IsValidClientId(const std::string& text);

// Reads the id from the store, replacing a missing or invalid value by a new id. Returns an empty
// text when the key cannot be created or opened for writing. When the new value cannot be written
// the new id is returned all the same (it is then valid for this run only). Never logs or throws.
// Runs once per process, from the analytics sender's construction.
std::wstring ReadOrCreateClientId(const ValueStore& store);

}  // namespace zk
