// The state and value rules of the taskbar progress, the same on every platform; each platform's file
// connects to its shell and publishes.
#include "system/TaskbarProgress.h"

void TaskbarProgress::Attach(void* window) {
  window_ = window;
  Connect();
  SetState(kIndeterminate);
}

void TaskbarProgress::SetState(int state) {
  if (state != kNoProgress && state != kIndeterminate && state != kNormal && state != kError && state != kPaused)
    return;
  state_ = state;
  Publish();
}

void TaskbarProgress::SetValue(std::uint64_t completed, std::uint64_t total) {
  double value = total == 0 ? 0.0 : static_cast<double>(completed) / static_cast<double>(total);
  progress_ = value < 0.0 ? 0.0 : (value > 1.0 ? 1.0 : value);
  if (state_ == kNoProgress || state_ == kIndeterminate) state_ = kNormal;
  Publish();
}
