// The single-instance name of a program whose version record has no FileDescription (or that has no
// version record at all): the base name of its file, without what follows the file name's last dot.
#include <gtest/gtest.h>

#include "base/TextConvert.h"
#include "Window/DuiFrameWnd.h"

namespace {

std::string InstanceNameOf(const char* program) {
  CDuiFrameWnd::Options options;
  options.programPath = zk::Utf8ToWide(program);
  CDuiFrameWnd window(std::move(options));
  return zk::WideToUtf8(window.GetInstanceName());
}

TEST(InstanceName, BaseNameOfTheProgramFile) {
  struct Case {
    const char* program;
    const char* name;
  } const cases[] = {
      {"/home/u/Downloads/ZorkanNotesSetup.exe", "ZorkanNotesSetup"},
      {"/home/u/Downloads/setup.v2.exe", "setup.v2"},
      {"/home/u/x.y/setup", "setup"},  // a dot in a folder's name is not the file's
      {"setup.exe", "setup"},
      {"setup", "setup"},
  };
  for (const auto& c : cases) EXPECT_EQ(InstanceNameOf(c.program), c.name) << c.program;
}

}  // namespace
