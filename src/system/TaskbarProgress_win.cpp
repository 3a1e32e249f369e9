// The taskbar button's progress through the shell's ITaskbarList3 (see TaskbarProgress.h).
#include "system/TaskbarProgress.h"

#include <windows.h>
#include <shobjidl.h>

#include "log/Log.h"

namespace {

ITaskbarList3* List(void* connection) { return static_cast<ITaskbarList3*>(connection); }

TBPFLAG FlagOf(int state) {
  switch (state) {
    case TaskbarProgress::kIndeterminate: return TBPF_INDETERMINATE;
    case TaskbarProgress::kNormal: return TBPF_NORMAL;
    case TaskbarProgress::kError: return TBPF_ERROR;
    case TaskbarProgress::kPaused: return TBPF_PAUSED;
    default: return TBPF_NOPROGRESS;
  }
}

}  // namespace

std::unique_ptr<TaskbarProgress> TaskbarProgress::Create(const std::string&) {
  std::unique_ptr<TaskbarProgress> progress(new TaskbarProgress(std::string()));
  progress->Connect();
  return progress;
}

TaskbarProgress::TaskbarProgress(std::string appUri) : appUri_(std::move(appUri)) {}

TaskbarProgress::~TaskbarProgress() {
  if (connection_) List(connection_)->Release();
}

void TaskbarProgress::Connect() {
  if (connection_) return;
  ITaskbarList3* list = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_TaskbarList, nullptr, CLSCTX_INPROC_SERVER, __uuidof(ITaskbarList3),
                                reinterpret_cast<void**>(&list));
  if (FAILED(hr) || !list) {
    LOG_INFO("no taskbar list (0x%08lx): taskbar progress stays off", static_cast<unsigned long>(hr));
    return;
  }
  hr = list->HrInit();
  if (FAILED(hr)) {
    LOG_INFO("taskbar list refuses to start (0x%08lx): taskbar progress stays off", static_cast<unsigned long>(hr));
    list->Release();
    return;
  }
  connection_ = list;
}

void TaskbarProgress::Publish() {
  if (!connection_ || !window_) return;
  HWND hwnd = static_cast<HWND>(window_);
  // The state first: a value set afterwards would switch "indeterminate" and "none" to normal on the
  // shell's side as well. Error and paused keep the value the bar had, so it is sent with them.
  HRESULT hr = List(connection_)->SetProgressState(hwnd, FlagOf(state_));
  if (SUCCEEDED(hr) && state_ != kNoProgress && state_ != kIndeterminate)
    hr = List(connection_)->SetProgressValue(hwnd, static_cast<ULONGLONG>(progress_ * 10000.0 + 0.5), 10000);
  // Before the shell has made the window's button the calls fail; the next change tries again. One
  // line says so, not one per change.
  static bool logged = false;
  if (FAILED(hr) && !logged) {
    logged = true;
    LOG_INFO("taskbar progress not shown (0x%08lx)", static_cast<unsigned long>(hr));
  }
}
