/*
 * Implements the in-memory host. Construction sizes the SkinWindow to its skin and attaches it;
 * after that every host request is recorded instead of acting on a display. Timers are kept as
 * id-to-period entries that fire only when the caller calls FireTimer. Queued calls wait in the
 * CallQueue until RunPending. Dialogs log their parameters and answer from the queues of prepared
 * answers, front first.
 */
#include "ui/HeadlessHost.h"

#include "ui/ImageCache.h"

namespace zk {
namespace ui {

HeadlessHost::HeadlessHost(SkinWindow& window)
    : window_(window), calls_(CallQueue::Create()) {
  client_ = window_.Attrs().size;
  // The client size is set before Attach, so the window already has the skin's size when it is
  // attached.
  window_.SetClientSize(client_.cx, client_.cy);
  window_.Attach(this);
}

HeadlessHost::~HeadlessHost() {
  calls_->Close();
  // Detaches only while the window still names this host as its host.
  if (window_.Host() == this) window_.Detach();
}

void HeadlessHost::ResizeClient(int width, int height) {
  client_ = Size{width, height};
  window_.SetClientSize(width, height);
}

bool HeadlessHost::SetIcon(const std::string& png) {
  // Decoding only checks the bytes; the picture is released at once and only the flag is kept.
  PictureHandle s = ImageCache::DecodePng(png, nullptr);
  if (!s) return false;
  ImageCache::Release(s);
  hasIcon_ = true;
  return true;
}

void HeadlessHost::Destroy() {
  // Repeat calls return here, so OnDestroyed runs once.
  if (destroyed_) return;
  destroyed_ = true;
  calls_->Close();
  timers_.clear();
  window_.OnDestroyed();
}

bool HeadlessHost::SetTimer(int id, unsigned periodMs) {
  if (destroyed_ || periodMs == 0) return false;
  // Setting an existing id replaces its period, for example 500 then 100 leaves 100.
  timers_[id] = periodMs;
  return true;
}

bool HeadlessHost::KillTimer(int id) { return timers_.erase(id) != 0; }

unsigned HeadlessHost::TimerPeriod(int id) const {
  auto it = timers_.find(id);
  return it == timers_.end() ? 0 : it->second;
}

bool HeadlessHost::FireTimer(int id) {
  if (!timers_.count(id)) return false;
  window_.OnTimer(id);
  return true;
}

void HeadlessHost::Post(std::function<void()> fn) { calls_->Post(std::move(fn)); }

bool HeadlessHost::Invoke(std::function<void()> fn) { return calls_->Invoke(std::move(fn)); }

int HeadlessHost::PendingCalls() const { return static_cast<int>(calls_->Pending()); }

int HeadlessHost::RunPending() { return calls_->RunAll(); }

MsgResult HeadlessHost::MessageBox(const MessageBoxParams& params) {
  boxes_.push_back(params);
  // Parameters are recorded even when no answer is queued.
  if (boxAnswers_.empty()) return MsgResult::kNone;
  MsgResult r = boxAnswers_.front();
  boxAnswers_.pop_front();
  return r;
}

bool HeadlessHost::ChooseFolder(const std::string& title, std::string& path) {
  folderTitles_.push_back(title);
  if (folderAnswers_.empty()) return false;
  auto a = folderAnswers_.front();
  folderAnswers_.pop_front();
  // On a cancelled answer `path` is left unchanged.
  if (a.first) path = a.second;
  return a.first;
}

}  // namespace ui
}  // namespace zk
