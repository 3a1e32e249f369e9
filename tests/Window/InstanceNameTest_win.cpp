// The single-instance name on Windows, where a program's path comes with "\" between its parts
// (GetModuleFileNameW), and "/" is a separator too.
#include <gtest/gtest.h>

#include "base/TextConvert.h"
#include "Window/DuiFrameWnd.h"

namespace {

TEST(InstanceNameOnWindows, BaseNameAfterEitherSeparator) {
  struct Case {
    const char* program;
    const char* name;
  } const cases[] = {
      {"C:\\Users\\u\\Downloads\\ZorkanNotesSetup.exe", "ZorkanNotesSetup"},
      {"C:\\Users\\u\\x.y\\setup", "setup"},
      {"C:\\Users\\u/Downloads\\setup.v2.exe", "setup.v2"},
      {"\\\\server\\share\\setup.exe", "setup"},
  };
  for (const auto& c : cases) {
    CDuiFrameWnd::Options options;
    options.programPath = zk::Utf8ToWide(c.program);
    CDuiFrameWnd window(std::move(options));
    EXPECT_EQ(zk::WideToUtf8(window.GetInstanceName()), c.name) << c.program;
  }
}

}  // namespace
