// The taskbar progress over the shell's taskbar list. Wine's list accepts every call and shows
// nothing, so what is checked is that the list is reached and that the indicator's own rules hold
// on the way (a value switches "none" and "indeterminate" to normal; unknown states are ignored).
#include "system/TaskbarProgress.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <objbase.h>

#include <thread>

namespace {

struct Com {
  Com() { CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); }
  ~Com() { CoUninitialize(); }
};

TEST(TaskbarProgressOnWindows, ReachesTheTaskbarListAndKeepsItsRules) {
  Com com;
  // A message-only window stands for the program's window: the list takes any window handle.
  HWND window = CreateWindowExW(0, L"STATIC", L"zk-taskbar", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  ASSERT_NE(window, nullptr);
  std::unique_ptr<TaskbarProgress> progress = TaskbarProgress::Create();
  ASSERT_TRUE(progress);
  EXPECT_TRUE(progress->Connected());
  progress->Attach(window);
  EXPECT_EQ(progress->CurrentState(), TaskbarProgress::kIndeterminate);

  struct Step {
    const char* what;
    int state;                      // -1: SetValue(completed, total) instead
    std::uint64_t completed, total;
    int wantState;
    double wantProgress;
  } const steps[] = {
      {"a value leaves indeterminate", -1, 1, 4, TaskbarProgress::kNormal, 0.25},
      {"an unknown state is ignored", 3, 0, 0, TaskbarProgress::kNormal, 0.25},
      {"error keeps the value", TaskbarProgress::kError, 0, 0, TaskbarProgress::kError, 0.25},
      {"a value while in error stays in error", -1, 1, 2, TaskbarProgress::kError, 0.5},
      {"paused", TaskbarProgress::kPaused, 0, 0, TaskbarProgress::kPaused, 0.5},
      {"hidden", TaskbarProgress::kNoProgress, 0, 0, TaskbarProgress::kNoProgress, 0.5},
      {"a value shows it again", -1, 3, 4, TaskbarProgress::kNormal, 0.75},
      {"past the total is full", -1, 9, 4, TaskbarProgress::kNormal, 1.0},
      {"0 of 0 is empty", -1, 0, 0, TaskbarProgress::kNormal, 0.0},
  };
  for (const Step& s : steps) {
    if (s.state < 0)
      progress->SetValue(s.completed, s.total);
    else
      progress->SetState(s.state);
    EXPECT_EQ(progress->CurrentState(), s.wantState) << s.what;
    EXPECT_DOUBLE_EQ(progress->Progress(), s.wantProgress) << s.what;
  }
  progress.reset();
  DestroyWindow(window);
}

// Without COM on the thread the list cannot be made: the indicator stays silent and still records.
TEST(TaskbarProgressOnWindows, WithoutTheListEveryCallOnlyRecords) {
  std::thread([] {  // a thread of its own: nothing has initialised COM on it
    std::unique_ptr<TaskbarProgress> progress = TaskbarProgress::Create();
    ASSERT_TRUE(progress);
    EXPECT_FALSE(progress->Connected());
    progress->Attach(nullptr);
    progress->SetValue(1, 2);
    EXPECT_EQ(progress->CurrentState(), TaskbarProgress::kNormal);
    EXPECT_DOUBLE_EQ(progress->Progress(), 0.5);
  }).join();
}

}  // namespace
