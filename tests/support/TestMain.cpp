// The test main of every test program: UTF-8 narrow text as in the program, then GoogleTest.
#include <gtest/gtest.h>

#include <clocale>

#include "support/TestExit.h"

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "C.UTF-8");
  ::testing::InitGoogleTest(&argc, argv);
  return zk::test::EndTestProgram(RUN_ALL_TESTS());
}
