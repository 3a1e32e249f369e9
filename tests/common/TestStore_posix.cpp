#include "TestStore.h"

#include <filesystem>
#include <fstream>

#include "support/server/TestCerts.h"

namespace zktest {

TestStore::TestStore() : root_(zk::test::MakeTempFolder("zkstore") + "/registry") {}  // removed at exit
TestStore::~TestStore() = default;

std::string TestStore::Unusable() {
  // A regular file where the root folder should be: nothing can be created below it, even as root.
  std::string dir = zk::test::MakeTempFolder("zkstore");
  std::ofstream(dir + "/blocker") << "x";
  return dir + "/blocker/registry";
}

}  // namespace zktest
