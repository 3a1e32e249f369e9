// A value store of its own for one test: a folder under the temporary folder on Linux, a branch of
// HKEY_CURRENT_USER on Windows; removed when the object goes.
#pragma once

#include <string>

namespace zktest {

class TestStore {
 public:
  TestStore();
  ~TestStore();
  TestStore(const TestStore&) = delete;
  TestStore& operator=(const TestStore&) = delete;
  // The root to give zk::ValueStore.
  const std::string& Root() const { return root_; }
  // A root under which no key can ever be made.
  static std::string Unusable();

 private:
  std::string root_;
  std::string cleanup_;
};

}  // namespace zktest
