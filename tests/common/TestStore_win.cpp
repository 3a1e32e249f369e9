/*
 * Each TestStore gets its own key under HKEY_CURRENT_USER\Software, named from the process id and
 * a per-process counter; the destructor deletes that key's subtree and then the key itself.
 */
#include "TestStore.h"

#include <windows.h>

namespace zktest {
namespace {
int counter = 0;
}

TestStore::TestStore() {
  cleanup_ = "Software\\ZkCommonTest-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(++counter);
  root_ = "HKEY_CURRENT_USER\\" + cleanup_;
}

TestStore::~TestStore() {
  std::wstring wide(cleanup_.begin(), cleanup_.end());
  ::RegDeleteTreeW(HKEY_CURRENT_USER, wide.c_str());
  ::RegDeleteKeyExW(HKEY_CURRENT_USER, wide.c_str(), KEY_WOW64_64KEY, 0);
}

std::string TestStore::Unusable() { return "HKEY_NO_SUCH_HIVE\\Software"; }

}  // namespace zktest
